// The desktop program: the application, its style and theme, Core, then the
// main window. The window goes before Core, so no page can ask a freed bridge.

#include "gui/core.hpp"
#include "gui/file_check.hpp"
#include "gui/start_failure.hpp"
#include "gui/theme.hpp"
#include "gui/window.hpp"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

int main(int argc, char** argv)
{
    using namespace stallwick::gui;
    letWritesPastTheSizeLimitFail();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Stallwick"));
    QApplication::setApplicationName(QStringLiteral("stallwick"));
    QApplication::setApplicationDisplayName(QStringLiteral("Stallwick"));
    QApplication::setApplicationVersion(QStringLiteral(STALLWICK_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.stallwick.Stallwick"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app.svg")));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (!checkSettingsFiles())
        return k_startRefusedStatus;
    Theme::instance()->load();

    Core core;
    Window window(&core);
    window.show();
    return QApplication::exec();
}
