// The desktop program: the application, its style and theme, Core, then the
// main window. The window goes before Core, so no page can ask a freed bridge.

#include "gui/core.hpp"
#include "gui/theme.hpp"
#include "gui/window.hpp"
#include "platform/regular_file.hpp"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QStandardPaths>
#include <QStyleFactory>

namespace {

// The settings files QSettings reads (the program's and the organisation's, in the user's
// and the system's configuration folders) must be regular files or missing: it would open a
// FIFO in their place and wait on it for ever. Gives the first one's problem, or nothing.
QString settingsFileProblem()
{
    const QString organisation = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation)) {
        for (const QString& name : { organisation + QLatin1Char('/') + application + QStringLiteral(".conf"),
                 organisation + QStringLiteral(".conf") }) {
            const std::filesystem::path path(QFile::encodeName(folder + QLatin1Char('/') + name).toStdString());
            if (auto checked = stallwick::platform::check_regular_file(path); !checked)
                return QString::fromStdString(checked.error().text(path));
        }
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    using namespace stallwick::gui;
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Stallwick"));
    QApplication::setApplicationName(QStringLiteral("stallwick"));
    QApplication::setApplicationDisplayName(QStringLiteral("Stallwick"));
    QApplication::setApplicationVersion(QStringLiteral(STALLWICK_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.stallwick.Stallwick"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app.svg")));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (const QString problem = settingsFileProblem(); !problem.isEmpty())
        qFatal("Stallwick could not start: %s", qPrintable(problem));
    Theme::instance()->load();

    Core core;
    Window window(&core);
    window.show();
    return QApplication::exec();
}
