// Waiting, bounded, for processes to reach a state on their own time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vrax::testing {

// Polls `done` every 100 ms until it holds (true) or `bound` has passed
// (then one last look). For a network converging, never for timing a thing.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

}  // namespace vrax::testing
