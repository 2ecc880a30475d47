#include "app/desktop.h"

#include "app/vrax_app.h"

#include <QApplication>

namespace vrax::app {

int run_desktop(int& argc, char** argv) {
    QApplication qt(argc, argv);
    VRAXApp window;
    return window.run();
}

}  // namespace vrax::app
