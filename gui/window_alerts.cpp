// The main window's alerts: the Alerts dock with its panel, each alert event in
// the status bar and on the desktop, the Alerts button's count, quiet times and
// the report dialog.

#include "gui/alerts_panel.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/report_dialog.hpp"
#include "gui/requests.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QDockWidget>
#include <QMenu>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QToolButton>

#include <tuple>

namespace stallwick::gui {

namespace {

// A quiet time without end, as the core keeps it (a time in the year 3270).
constexpr qint64 k_quietWithoutEnd = 41024448000;

} // namespace

// tasksTable and tasksDock have to exist before this runs. The panel's counted signal is connected
// before the first reload, so a count that comes with that load already reaches the button.
void Window::createAlertsDock()
{
    alertsPanel = new AlertsPanel(*this, m_connectionList, m_core, this);
    alertsDock = new QDockWidget(tr("Alerts"), this);
    alertsDock->setObjectName(QStringLiteral("alerts"));
    // Its toolbar and note would hold the bottom docks higher than the window gives them on
    // a small screen; below that the panel scrolls.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(alertsPanel);
    // The least height is borrowed from the task table, so this tab follows that table if its
    // minimum changes.
    scroll->setMinimumHeight(tasksTable->minimumHeight());
    alertsDock->setWidget(scroll);
    addDockWidget(Qt::BottomDockWidgetArea, alertsDock);
    tabifyDockWidget(tasksDock, alertsDock);
    // Tabifying lays the new dock over the Tasks dock, so the Tasks tab is brought back to the
    // front.
    tasksDock->raise();

    // A dock that the user has closed must be shown again before raise() can bring its tab
    // forward.
    connect(alertsButton, &QToolButton::clicked, this, [this] {
        alertsDock->show();
        alertsDock->raise();
        alertsPanel->list->setFocus(Qt::OtherFocusReason);
    });
    connect(alertsPanel, &AlertsPanel::counted, this, &Window::showAlertCount);
    connect(m_core, &Core::alertEvent, this, &Window::onAlert);
    alertsPanel->reload();
}

// Two of the lengths in the table are not durations: -1 stands for a quiet time without end and 0
// ends one. setQuiet tells them apart by their sign.
void Window::createAlertActions()
{
    const QString quietTip = tr("For planned work: this connection's alerts are still listed, but nothing is sent on "
                                "and no notification is shown");
    const std::tuple<QString, qint64, QString> entries[]
        = { { tr("For 1 &Hour"), 3600, quietTip }, { tr("For &4 Hours"), 14400, quietTip },
              { tr("For 1 &Day"), 86400, quietTip }, { tr("&Until I Switch It Off"), -1, quietTip },
              { tr("&End the Quiet Time"), 0, tr("Alerts of this connection are sent on and notified again") } };
    for (const auto& [text, seconds, tip] : entries) {
        QAction* entry = quietMenu->addAction(text);
        entry->setToolTip(tip);
        // A lambda cannot capture a structured binding before C++20, so the length is copied into
        // a plain variable first.
        const qint64 length = seconds;
        // The selection is read when the entry is triggered, so the length applies to the
        // connection chosen at that moment.
        connect(entry, &QAction::triggered, this, [this, length] { setQuiet(selection().connection, length); });
    }
    connect(reportAction, &QAction::triggered, this, &Window::showReports);
}

// A null record means that no connection is selected, and that test has to come before
// isSignedIn(). The report needs a connection that is signed in, while the quiet menu opens for
// any selected one.
void Window::updateAlertActions(const Connection* record)
{
    QString reason;
    if (!record)
        reason = tr("Select a connection first.");
    else if (!record->isSignedIn())
        reason = tr("Connect first.");
    setActionState(
        reportAction, reason, tr("Write out what this connection holds: inventory, backups, snapshots, alerts"));
    quietMenu->menuAction()->setEnabled(record != nullptr);
    quietMenu->menuAction()->setStatusTip(QString());
}

// The early returns decide how far an event travels. A "not_sent" event leaves only a status line,
// a quiet or resolved alert also reloads the panel, and what remains goes on to attention() and
// the notifier.
void Window::onAlert(const QString& what, const QJsonObject& alert)
{
    const QString text = alert.value(QStringLiteral("text")).toString();
    if (what == QLatin1String("not_sent")) {
        say(text);
        return;
    }
    if (alertsPanel)
        alertsPanel->reload();
    // Quiet is tested before "resolved", so an alert that ends during a quiet time gets the quiet
    // wording.
    if (alert.value(QStringLiteral("quiet")).toBool()) {
        say(tr("%1 (quiet time: not notified or sent on)").arg(text));
        return;
    }
    if (what == QLatin1String("resolved")) {
        say(tr("Alert over: %1").arg(text));
        return;
    }
    const bool critical = alert.value(QStringLiteral("severity")).toString() == QLatin1String("critical");
    const QString connection = alert.value(QStringLiteral("connection")).toString();
    // The word "worse" decides the heading whatever the severity says, but the flag given to the
    // notifier still comes from the severity alone.
    const QString head = what == QLatin1String("worse") ? tr("Now critical on %1").arg(connection)
        : critical                                      ? tr("Critical on %1").arg(connection)
                                                        : tr("Warning on %1").arg(connection);
    say(tr("%1: %2").arg(head, text));
    // Either hook may be unset, hence the tests. Switching notifications off silences the notifier
    // but not attention().
    if (attention)
        attention();
    if (notifyAction->isChecked() && notifier)
        notifier(head, text, critical);
}

void Window::notify(const QString& title, const QString& text, bool critical)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // The tray icon is made at the first notification and reused for later ones; the window owns
    // it as its parent.
    if (!m_tray)
        m_tray = new QSystemTrayIcon(windowIcon(), this);
    m_tray->setVisible(true);
    m_tray->showMessage(title, text, critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Warning, 10000);
}

void Window::showAlertCount(int open, int unseen, bool critical)
{
    alertsButton->setVisible(open > 0);
    alertsButton->setIcon(iconFor(critical ? QStringLiteral("critical") : QStringLiteral("warning")));
    const QString count = open == 1 ? tr("1 open alert") : tr("%1 open alerts").arg(open);
    // The unseen number is added only when it says something new: 5 open with 2 unseen gives both
    // numbers, while 5 open with 5 or 0 unseen gives just "5 open alerts".
    alertsButton->setText(unseen > 0 && unseen < open ? tr("%1, %2 not yet seen").arg(count).arg(unseen) : count);
    alertsDock->setWindowTitle(open <= 0 ? tr("Alerts") : tr("Alerts (%1)").arg(open));
}

void Window::setQuiet(const QString& connection, qint64 seconds)
{
    if (connection.isEmpty())
        return;
    // Two requests follow each other: the first fetches the core's time, the second sets the end
    // of the quiet time. An error in either one ends the chain with its text in the status bar.
    m_core->ask(
        requests::alertSending(), this, [this, connection, seconds](const QJsonValue& ok, const QJsonObject& error) {
            if (!error.isEmpty()) {
                say(error.value(QStringLiteral("text")).toString());
                return;
            }
            // The core takes an end time, not a length, and it is counted from the core's clock
            // instead of this computer's. With now at 1000000 and a length of 3600 the end is
            // 1003600; a length of 0 leaves 0, which lifts the quiet time.
            qint64 until = 0;
            if (seconds < 0)
                until = k_quietWithoutEnd;
            else if (seconds > 0)
                until = static_cast<qint64>(ok.toObject().value(QStringLiteral("now")).toDouble(0)) + seconds;
            m_core->ask(requests::quietAlerts(connection, until), this,
                [this, connection, seconds](const QJsonValue&, const QJsonObject& problem) {
                    if (!problem.isEmpty()) {
                        say(problem.value(QStringLiteral("text")).toString());
                        return;
                    }
                    say(seconds != 0 ? tr("%1 is quiet: its alerts are listed, but nothing is sent on or notified.")
                                           .arg(connection)
                                     : tr("%1 is no longer quiet.").arg(connection));
                    if (alertsPanel)
                        alertsPanel->reload();
                });
        });
}

void Window::showReports()
{
    ReportDialog dialog(*this, m_core, selection().connection, this);
    dialog.exec();
}

} // namespace stallwick::gui
