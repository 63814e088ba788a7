// The desktop program: the application, its style and theme, Core, then the
// main window. The window goes before Core, so no page can ask a freed bridge.
// Ended by SIGTERM or SIGHUP it quits as its Quit does, and then dies by that
// signal, so that whoever sent it sees it was obeyed.

#include "gui/core.hpp"
#include "gui/file_check.hpp"
#include "gui/quit_on_signal.hpp"
#include "gui/start_failure.hpp"
#include "gui/theme.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

// Runs the program; `endedBy` is the signal that made it quit, or 0.
int run(int argc, char** argv, int& endedBy)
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
    // Quit's own path (the window saves the session as it closes), then every event loop
    // ends, also that of a dialog that is open. The bridge is freed with Core after it.
    const QuitOnSignal quitter([&window] {
        window.parts().quitAction->trigger();
        QCoreApplication::quit();
    });
    window.show();
    int status = QApplication::exec();
    endedBy = quitter.received();
    // Said where a user who quit, or a script that ended the program, sees it.
    if (const QString problem = window.settingsProblem(); !problem.isEmpty()) {
        std::fprintf(stderr, "stallwick: %s\n", problem.toLocal8Bit().constData());
        status = std::max(status, 1);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    int endedBy = 0;
    const int status = run(argc, argv, endedBy);
    if (endedBy != 0) {
        std::signal(endedBy, SIG_DFL);
        std::raise(endedBy);
    }
    return status;
}
