// The Settings tab: the node the application talks to and the local node.
// Its controls come with the local node; the tab is in place for them.
#include "app/vrax_app.h"

#include <QVBoxLayout>

namespace vrax::app {

void VRAXApp::build_settings(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
}

}  // namespace vrax::app
