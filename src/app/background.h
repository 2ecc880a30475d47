// Where the window's slow work runs: network requests, key derivations and
// the chain's download go to worker threads, never the GUI thread, which
// only starts work and applies its results (VRAXApp::in_background).
//
// Thread-safety: run_in_background may be called from any thread.
#pragma once

#include <functional>

namespace vrax::app {

// The most tasks that run at once; later ones wait for a free thread.
inline constexpr int BACKGROUND_THREADS = 8;

// Runs task on a worker thread of one process-wide pool, in the order given.
// The task must not touch widgets. The pool lives until the process ends: a
// normal exit waits for the tasks still queued or running (each is bounded by
// its time limit), while the desktop program ends with quick_exit and waits
// for none. Tasks pass to their workers under a std::mutex, so that
// ThreadSanitizer sees every hand-over.
void run_in_background(std::function<void()> task);

}  // namespace vrax::app
