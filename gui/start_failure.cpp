/*
 * Decides whether the program may start with the settings files it finds, and reports a refusal.
 * checkSettingsFiles takes the first problem from settingsFileProblem and hands it to refuseStart,
 * which prints it and may show the box from startFailureBox. The organisation and application
 * names must be set before the check, as the paths are built from them.
 */
#include "gui/start_failure.hpp"

#include "gui/file_check.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>

#include <cstdio>

namespace stallwick::gui {

QString settingsFileProblem()
{
    const QString organisation = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation)) {
        // With organisation O and application A, the folder /etc/xdg gives /etc/xdg/O/A.conf, then
        // /etc/xdg/O.conf.
        for (const QString& name : { organisation + QLatin1Char('/') + application + QStringLiteral(".conf"),
                 organisation + QStringLiteral(".conf") }) {
            if (QString problem = regularFileProblem(folder + QLatin1Char('/') + name); !problem.isEmpty())
                return problem;
        }
    }
    return {};
}

bool checkSettingsFiles()
{
    const QString problem = settingsFileProblem();
    if (problem.isEmpty())
        return true;
    refuseStart(QStringLiteral("Stallwick could not start: %1").arg(problem));
    return false;
}

std::unique_ptr<QMessageBox> startFailureBox(const QString& reason)
{
    auto box
        = std::make_unique<QMessageBox>(QMessageBox::Critical, QStringLiteral("Stallwick"), reason, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText); // the reason names files, whatever they are called
    return box;
}

int refuseStart(const QString& reason)
{
    std::fprintf(stderr, "%s\n", reason.toLocal8Bit().constData());
    // Flushed before exec blocks, so the reason is out while the window is still open.
    std::fflush(stderr);
    // A QCoreApplication alone (a tool, a test's child) has no windows to show.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        startFailureBox(reason)->exec();
    return k_startRefusedStatus;
}

} // namespace stallwick::gui
