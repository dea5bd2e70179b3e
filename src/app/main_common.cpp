#include "app/main_common.h"

#include "config/environment.h"

#include <QApplication>
#include <QWidget>

namespace tavlin {

int mainCommon(int argc, char **argv)
{
    QApplication app(argc, argv);
    Environment::initialize();
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tavlin Workspaces"));
    window.resize(1280, 800);
    window.setMinimumSize(600, 500);
    window.show();
    return app.exec();
}

} // namespace tavlin
