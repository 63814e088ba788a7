/*
 * Shows the kept alerts in a table and lets the user mark them as seen or go to what they are
 * about. reload() asks the core for the list, and fill() turns the answer into rows, counts and a
 * note, emits the counts, then asks for the sending settings, which sendingText() adds to the
 * note. Rows and m_alerts share one order, so a row number is the key by which the actions find
 * their alert. Marking ends in another reload() instead of changing rows in place. The constructor
 * asks for nothing, so the table stays empty until reload() is called.
 */
#include "gui/alerts_panel.hpp"

#include "gui/alert_dialogs.hpp"
#include "gui/connection_list.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/page_host.hpp"
#include "gui/requests.hpp"

#include <QAction>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QSet>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace stallwick::gui {

namespace {

// More than this after now (20 years of 365 days) counts as no end at all.
constexpr double k_quietForever = 630720000.0;

// Any other severity, or none at all, counts as a warning in both the text and the icon of the
// row.
bool isCritical(const QJsonObject& alert)
{
    return alert.value(QStringLiteral("severity")).toString() == QLatin1String("critical");
}

} // namespace

bool alertIsOpen(const QJsonObject& alert)
{
    return alert.value(QStringLiteral("resolved")).isNull();
}

bool alertIsSeen(const QJsonObject& alert)
{
    // An object with neither key is therefore not open and already seen: fill() lists it as ended
    // and markSeen() passes it by.
    return !alert.value(QStringLiteral("acknowledged")).isNull();
}

AlertsPanel::AlertsPanel(PageHost& host, const ConnectionList& connections, Core* core, QWidget* parent)
    : QWidget(parent)
    , m_host(host)
    , m_connections(connections)
    , m_core(core)
{
    list = new QTableWidget;
    list->setAccessibleName(tr("Alerts"));
    setUpTable(list);
    letTableGoLow(list);

    markSeenAction = makeAction(this, QStringLiteral("seen"), tr("Mark as &Seen"),
        tr("Say you have seen this alert. It stays on the list until what it is about is over."));
    openAction = makeAction(this, QStringLiteral("info"), tr("&Open What It Is About"),
        tr("Open the guest, host or storage this alert is about"));
    showEndedAction = new QAction(tr("Show &Ended"), this);
    showEndedAction->setCheckable(true);
    showEndedAction->setToolTip(tr("List alerts that are over as well"));
    showEndedAction->setStatusTip(showEndedAction->toolTip());
    levelsAction
        = makeAction(this, QStringLiteral("edit"), tr("Alert &Levels\u2026"), tr("Choose what raises an alert"));
    sendingAction = makeAction(
        this, QStringLiteral("connect"), tr("&Sending\u2026"), tr("Send alerts on by email or to a web address"));

    auto* toolbar = new QToolBar;
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    toolbar->addActions({ markSeenAction, openAction, showEndedAction, levelsAction, sendingAction });

    note = new QLabel;
    note->setMargin(4);
    note->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(note);
    layout->addWidget(list, 1);

    // The default way to open a page, by the kind of subject. Which fields are filled depends on
    // that kind: a guest carries its whole record, a storage its host and name, a node just its
    // host.
    opener = [this](const Subject& subject) {
        if (subject.what == QLatin1String("guest"))
            m_host.openGuest(subject.connection, subject.guest);
        else if (subject.what == QLatin1String("node"))
            m_host.openHost(subject.connection, subject.host);
        else if (subject.what == QLatin1String("storage"))
            m_host.openStorage(subject.connection, subject.host, subject.storage);
        else
            m_host.selectTreeItem(subject.connection, {});
    };

    connect(markSeenAction, &QAction::triggered, this, [this] { markSeen(); });
    connect(openAction, &QAction::triggered, this, [this] { openSubject(); });
    // Activating a cell takes the same path as the action but does not look at whether the action
    // is enabled, so openSubject() does its own checks of the row and the connection.
    connect(list, &QTableWidget::cellActivated, this, [this] { openSubject(); });
    // The tick is read when the request is built, so a change of it needs a new list from the
    // core; the rows at hand may lack the ended alerts.
    connect(showEndedAction, &QAction::toggled, this, [this] { reload(); });
    connect(levelsAction, &QAction::triggered, this, [this] {
        LevelsDialog dialog(m_core, this->window());
        dialog.exec();
    });
    // The inner braces destroy the dialog before the list is read again. The reload is wanted for
    // the note: fill() asks for the sending settings each time it gets a good list, and so picks
    // up what was changed here.
    connect(sendingAction, &QAction::triggered, this, [this] {
        {
            SendingDialog dialog(m_core, this->window());
            dialog.exec();
        }
        reload();
    });
    connect(list, &QTableWidget::itemSelectionChanged, this, [this] { updateActions(); });
    // Nothing is selected yet, so this starts both row actions disabled, with the hint to select
    // an alert first.
    updateActions();
}

void AlertsPanel::reload()
{
    // One list under way at a time: the reloads asked for meanwhile are one more after it,
    // which reads everything they would have.
    if (m_reloading) {
        // Ten calls during one request set this flag ten times but lead to one more request. It
        // reads the "Show Ended" tick when it starts, so a tick changed in the meantime is
        // honoured.
        m_reloadAgain = true;
        return;
    }
    m_reloading = true;
    m_core->ask(
        requests::alerts(!showEndedAction->isChecked()), this, [this](const QJsonValue& ok, const QJsonObject& error) {
            // This must be cleared before the reload() below, which would otherwise take the
            // request for one still under way, set the flag again and return without asking.
            // std::exchange clears the second flag for the same reason: left set, it would make
            // every answer start another request.
            m_reloading = false;
            fill(ok, error);
            if (std::exchange(m_reloadAgain, false))
                reload();
        });
}

void AlertsPanel::fill(const QJsonValue& answer, const QJsonObject& error)
{
    // Counted before the error check, so a failed answer also gets a number. A sending answer
    // still on its way from an earlier list then no longer matches and cannot overwrite the error
    // text.
    ++m_listRound;
    // On failure the old rows, m_alerts and the open count all stay as they were, and counted() is
    // not emitted, so listeners keep the last known numbers.
    if (!error.isEmpty()) {
        m_listNote = tr("Alerts are not being kept: %1").arg(error.value(QStringLiteral("text")).toString());
        note->setText(m_listNote);
        return;
    }
    m_alerts = answer.toArray();
    m_openCount = 0;
    int unseen = 0;
    bool critical = false;
    QList<QStringList> rows;
    for (const auto& entry : std::as_const(m_alerts)) {
        const QJsonObject alert = entry.toObject();
        const bool open = alertIsOpen(alert);
        const bool seen = alertIsSeen(alert);
        // Ended alerts are listed but not counted. An open alert that has been seen still counts
        // as open and can still make the whole list critical. With one open critical alert already
        // seen, one open warning not seen and one ended alert, the result is 2 open, 1 unseen,
        // critical true.
        if (open) {
            ++m_openCount;
            if (!seen)
                ++unseen;
            if (!critical)
                critical = isCritical(alert);
        }
        // Ended wins over seen: an alert that was seen and is now over shows the time it ended.
        QString state;
        if (!open)
            state = tr("ended %1").arg(formatTime(alert.value(QStringLiteral("resolved"))));
        else if (seen)
            state = tr("seen %1").arg(formatTime(alert.value(QStringLiteral("acknowledged"))));
        else
            state = tr("open");
        // One row is appended for each alert, none skipped, which keeps row r equal to
        // m_alerts.at(r). Filtering or sorting here alone would make the icons below and the row
        // actions pick the wrong alert.
        rows.append({ isCritical(alert) ? tr("Critical") : tr("Warning"),
            alert.value(QStringLiteral("connection")).toString(), alert.value(QStringLiteral("label")).toString(),
            alert.value(QStringLiteral("text")).toString(), formatTime(alert.value(QStringLiteral("raised"))), state });
    }
    fillTable(list, { tr("Severity"), tr("Connection"), tr("About"), tr("What"), tr("Raised"), tr("State") }, rows);
    for (int r = 0; r < list->rowCount(); ++r) {
        const bool rowCritical = isCritical(m_alerts.at(r).toObject());
        list->item(r, 0)->setIcon(iconFor(rowCritical ? QStringLiteral("critical") : QStringLiteral("warning")));
    }
    list->resizeColumnToContents(0);

    const QString noticed = tr("Alerts are noticed while Stallwick is open and connected.");
    // An empty list means different things by the tick: with it, nothing is on record at all;
    // without it, there may still be ended alerts that were not asked for.
    if (!rows.isEmpty())
        m_listNote = noticed;
    else if (showEndedAction->isChecked())
        m_listNote = tr("No alerts are on record. %1").arg(noticed);
    else
        m_listNote = tr("No open alerts. %1").arg(noticed);
    note->setText(m_listNote);

    // The round is captured by value, so the answer knows which list it was asked for. The plain
    // note is already on show by now and stands alone if this request fails.
    m_core->ask(
        requests::alertSending(), this, [this, round = m_listRound](const QJsonValue& ok, const QJsonObject& problem) {
            sendingText(ok, problem, round);
        });
    // The rows were just replaced, so the action states are worked out anew from whatever row is
    // current now.
    updateActions();
    emit counted(m_openCount, unseen, critical);
}

void AlertsPanel::sendingText(const QJsonValue& answer, const QJsonObject& error, quint64 round)
{
    // An error is dropped in silence because the note is complete without this part. A differing
    // round means that a newer list has set the note since, and that list has asked for its own
    // sending line.
    if (!error.isEmpty() || round != m_listRound)
        return;
    const QJsonObject sending = answer.toObject().value(QStringLiteral("sending")).toObject();
    const double now = answer.toObject().value(QStringLiteral("now")).toDouble();
    const QJsonObject email = sending.value(QStringLiteral("email")).toObject();
    QStringList sentences;
    if (email.value(QStringLiteral("on")).toBool())
        sentences.append(tr("Sent on by email to %1.").arg(email.value(QStringLiteral("to")).toString()));
    if (sending.value(QStringLiteral("webhook")).toObject().value(QStringLiteral("on")).toBool())
        sentences.append(tr("Sent on to a web address."));
    const QJsonObject quiet = sending.value(QStringLiteral("quiet")).toObject();
    for (auto it = quiet.begin(); it != quiet.end(); ++it) {
        // The largest 64-bit number arrives as a double; compare it as one.
        const double end = it.value().toDouble();
        // An end that equals the server answer's own "now" is already over. The comparison uses
        // that value and not this machine's clock, so a difference between the two clocks does not
        // matter.
        if (end <= now)
            continue;
        // With now at 1000000, an end of 1003600 is 3600 ahead and is shown as a time. An end near
        // 9.2e18 is far beyond the limit and reads as "until switched off", since formatting it as
        // a date would tell the user nothing.
        if (end - now > k_quietForever)
            sentences.append(tr("Quiet: %1, until switched off.").arg(it.key()));
        else
            sentences.append(tr("Quiet: %1, until %2.").arg(it.key(), formatTime(it.value())));
    }
    // Built from m_listNote and not from the label's present text, so the sentences cannot pile
    // up. With no sentence the label is left alone.
    if (!sentences.isEmpty())
        note->setText(m_listNote + QLatin1Char(' ') + sentences.join(QLatin1Char(' ')));
}

// Copies the alert into the caller's holder and returns its address, since the array hands out
// values and not references. The pointer is good only as long as that holder lives.
const QJsonObject* AlertsPanel::currentAlert(QJsonObject& holder) const
{
    const int r = list->currentRow();
    // A table can keep a current row after its selection is cleared, so the selection is checked
    // too. The upper bound guards against a row that has no alert behind it.
    if (r < 0 || r >= m_alerts.size() || list->selectedItems().isEmpty())
        return nullptr;
    holder = m_alerts.at(r).toObject();
    return &holder;
}

// Works from the current row alone, and the status tip says why marking is not possible: nothing
// is selected, or the alert has been seen or is over.
void AlertsPanel::updateActions()
{
    QJsonObject holder;
    const QJsonObject* alert = currentAlert(holder);
    const bool canMark = alert && alertIsOpen(*alert) && !alertIsSeen(*alert);
    markSeenAction->setEnabled(canMark);
    if (!alert)
        markSeenAction->setStatusTip(tr("Select an alert first."));
    else if (canMark)
        markSeenAction->setStatusTip(markSeenAction->toolTip());
    else
        markSeenAction->setStatusTip(tr("This alert has been seen already, or is over."));
    // An alert about the connection itself has no page of its own to open.
    openAction->setEnabled(alert && alert->value(QStringLiteral("resource")).toString() != QLatin1String("connection"));
}

void AlertsPanel::markSeen()
{
    // selectedItems() gives one item for each cell, so a selected row of six columns turns up six
    // times. The set reduces it to one request for the alert, and the sort sends the requests in
    // list order.
    QSet<int> rows;
    for (const QTableWidgetItem* item : list->selectedItems())
        rows.insert(item->row());
    QList<int> ordered(rows.begin(), rows.end());
    std::sort(ordered.begin(), ordered.end());
    QJsonArray ids;
    for (const int r : ordered) {
        if (r < 0 || r >= m_alerts.size())
            continue;
        const QJsonObject alert = m_alerts.at(r).toObject();
        // Alerts that are over or already seen are skipped, so a mixed selection marks just the
        // rest.
        if (alertIsOpen(alert) && !alertIsSeen(alert))
            ids.append(alert.value(QStringLiteral("id")));
    }
    // The list is read again once, after the last answer.
    auto waiting = std::make_shared<qsizetype>(ids.size());
    for (const auto& id : std::as_const(ids)) {
        m_core->ask(requests::acknowledgeAlert(id), this, [this, waiting](const QJsonValue&, const QJsonObject&) {
            if (--*waiting == 0)
                reload();
        });
    }
}

void AlertsPanel::openSubject()
{
    const int r = list->currentRow();
    if (r < 0 || r >= m_alerts.size())
        return;
    const QJsonObject alert = m_alerts.at(r).toObject();
    const QString connection = alert.value(QStringLiteral("connection")).toString();
    // The resource is a path whose first part names the kind: "node/a", "storage/a/b" or
    // "guest/kind/id". Splitting an empty string still gives one empty part, so parts.first()
    // below is valid even then, and no branch matches it.
    const QStringList parts = alert.value(QStringLiteral("resource")).toString().split(QLatin1Char('/'));
    const Connection* record = m_connections.record(connection);
    // The pages need a signed-in connection, so an alert that outlived its connection gets a
    // message instead.
    if (!record || !record->isSignedIn()) {
        m_host.say(tr("%1 is not connected.").arg(connection));
        return;
    }
    const auto part = [&parts](qsizetype i) { return i < parts.size() ? parts.at(i) : QString(); };
    const QString& first = parts.first();
    if (first == QLatin1String("node")) {
        opener({ first, connection, part(1), {}, {} });
    } else if (first == QLatin1String("storage")) {
        // A storage name may itself hold slashes, so everything after the host is joined again:
        // "storage/a/b/c" opens storage "b/c" on host "a".
        opener({ first, connection, part(1), parts.size() > 2 ? parts.mid(2).join(QLatin1Char('/')) : QString(), {} });
    } else if (first == QLatin1String("guest")) {
        // The alert carries just a kind and an id, while the opener wants the guest's full record,
        // so it is looked up in the present inventory. Both must match. A guest removed since the
        // alert was raised is not found, and the loop falls through to the message.
        for (const auto& entry : record->guests) {
            const QJsonObject guest = entry.toObject();
            const QJsonObject ref = guest.value(QStringLiteral("guest")).toObject();
            if (ref.value(QStringLiteral("id")).toString() == part(2)
                && ref.value(QStringLiteral("kind")).toString() == part(1)) {
                opener({ first, connection, {}, {}, guest });
                return;
            }
        }
        m_host.say(tr("That guest is no longer on %1.").arg(connection));
    }
}

} // namespace stallwick::gui
