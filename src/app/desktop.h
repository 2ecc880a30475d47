// The desktop program's window loop, behind a header free of Qt so that the
// entry point stays outside the GUI toolkit.
#pragma once

namespace vrax::app {

// Makes the QApplication and the VRAXApp window with their defaults, shows
// the window and runs the event loop until it is closed; gives the loop's
// exit code. argc and argv must live as long as the call (Qt keeps them).
// GUI thread: the calling thread becomes it.
int run_desktop(int& argc, char** argv);

}  // namespace vrax::app
