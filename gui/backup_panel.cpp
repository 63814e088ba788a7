/*
 * Lists the backups of a connection, or of one guest, and starts the changes made to them.
 * reload() reads the list, fill() puts it in the table, and updateActions() works out which
 * actions can be used and what the text above the table says. The state shared by these is what
 * was read (backups, unread, error), readFor, the connection it was read for, and reading, set
 * while a request is under way. The actions build a request and pass it to change(), which hands
 * it to the page host and reads the list again afterwards.
 */
#include "gui/backup_panel.hpp"

#include "gui/backup_dialogs.hpp"
#include "gui/connection_list.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/guest_checks.hpp"
#include "gui/guest_text.hpp"
#include "gui/page_host.hpp"
#include "gui/requests.hpp"
#include "gui/words.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace stallwick::gui {

namespace {

// Seconds the core follows a backup task before it answers.
constexpr int k_longWait = 7200;
// Seconds, sent under the same "wait" key as the longer time above.
constexpr int k_deleteWait = 600;

// The part of a backup's record that names it to the core. It is sent back unchanged in requests
// and compared whole to recognise the same backup in a new list.
QJsonObject referenceOf(const QJsonObject& backup)
{
    return backup.value(QLatin1String("backup")).toObject();
}

QJsonObject guestRef(const QJsonObject& guest)
{
    return guest.value(QLatin1String("guest")).toObject();
}

// The guest's name, else the id of its reference.
QString guestName(const QJsonObject& guest)
{
    const QString name = textOf(guest, "name");
    return name.isEmpty() ? textOf(guestRef(guest), "id") : name;
}

// The tool tip is the tip alone while the action can be used.
void setBackupActionState(QAction* action, const QString& tip, const QString& reason)
{
    action->setEnabled(reason.isEmpty());
    action->setToolTip(reason.isEmpty() ? tip : tip + QLatin1Char('\n') + reason);
}

// True when the array under the key contains the word. A missing key, or a value that is no array,
// reads as an empty array and gives false.
bool holds(const QJsonObject& object, const char* key, const QString& word)
{
    const QJsonArray words = object.value(QLatin1String(key)).toArray();
    return std::any_of(words.begin(), words.end(), [&](const QJsonValue& value) { return value.toString() == word; });
}

} // namespace

QString yesNoText(const QJsonValue& value)
{
    // A missing or null value means that nothing is known, so it gets the dash and not a "no" that
    // nobody reported.
    if (!value.isBool())
        return k_dash;
    return value.toBool() ? QCoreApplication::translate("QObject", "yes")
                          : QCoreApplication::translate("QObject", "no");
}

QString backupGuestText(const QJsonObject& backup)
{
    const QJsonValue guestName = backup.value(QLatin1String("guest_name"));
    const QJsonValue guestId = backup.value(QLatin1String("guest_id"));
    // The name is preferred, then the id. A virtual machine called web gives "virtual machine
    // web"; a backup of unknown kind gives the bare name, or the dash when it has neither.
    const QString name = guestName.isString() ? guestName.toString()
        : guestId.isString()                  ? guestId.toString()
                                              : QString();
    switch (guestKindFrom(textOf(backup, "guest_kind"))) {
    case GuestKind::vm:
        return QCoreApplication::translate("QObject", "virtual machine %1").arg(name);
    case GuestKind::container:
        return QCoreApplication::translate("QObject", "container %1").arg(name);
    case GuestKind::unknown:
        break;
    }
    return name.isEmpty() ? k_dash : name;
}

// Whether the panel is for one guest is settled here, by the guest being non-empty, and the code
// below does not change it later. The closing fill() shows the empty state; no list is read yet.
BackupPanel::BackupPanel(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
    const QJsonObject& guest, QWidget* parent)
    : QWidget(parent)
    , connection(connection)
    , core(core)
    , guest(guest)
    , forGuest(!guest.isEmpty())
    , m_host(host)
    , m_connections(connections)
{
    table = new QTableWidget;
    table->setAccessibleName(tr("Backups"));
    setUpTable(table);
    table->setSelectionMode(QAbstractItemView::SingleSelection);

    info = makeTextLabel({}, 4);

    const auto action = [this](const char* icon, const QString& text) {
        return new QAction(iconFor(QLatin1String(icon)), text, this);
    };
    backUpNowAction = action("backup", tr("&Back Up Now\u2026"));
    restoreAction = action("restore", tr("&Restore as New\u2026"));
    checkAction = action("verify", tr("Chec&k"));
    protectAction = action("protect", tr("&Protect"));
    deleteAction = action("delete", tr("&Delete\u2026"));
    readAgainAction = action("refresh", tr("Re&ad Again"));

    auto* toolbar = new QToolBar;
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    // The whole-connection panel has no guest to back up, so there the action exists, and is kept
    // up to date, without being on the toolbar.
    if (forGuest)
        toolbar->addAction(backUpNowAction);
    toolbar->addActions({ restoreAction, checkAction, protectAction, deleteAction });
    toolbar->addSeparator();
    toolbar->addAction(readAgainAction);
    // The very same action objects as on the toolbar, so one call to updateActions() serves both
    // places.
    table->addActions({ restoreAction, checkAction, protectAction, deleteAction });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(info);
    layout->addWidget(table, 1);

    connect(readAgainAction, &QAction::triggered, this, &BackupPanel::reload);
    connect(table, &QTableWidget::itemSelectionChanged, this, &BackupPanel::updateActions);
    connect(backUpNowAction, &QAction::triggered, this, &BackupPanel::backUpNow);
    connect(restoreAction, &QAction::triggered, this, &BackupPanel::restoreAsNew);
    connect(checkAction, &QAction::triggered, this, &BackupPanel::checkSelected);
    connect(protectAction, &QAction::triggered, this, &BackupPanel::toggleProtection);
    connect(deleteAction, &QAction::triggered, this, &BackupPanel::deleteSelected);
    connect(&m_connections, &ConnectionList::inventoryChanged, this, &BackupPanel::onInventoryChanged);

    fill();
}

void BackupPanel::fill()
{
    // The selection is read before fillTable() replaces the cells that hold it. It is kept as a
    // reference because the rest of the record may differ in the new list, for example after its
    // protection was changed.
    const QJsonObject remembered = referenceOf(selectedBackup());
    const QJsonObject reference = guestRef(guest);
    const QString guestId = textOf(reference, "id");
    const QString guestKind = textOf(reference, "kind");

    const QStringList headers = { tr("Of"), tr("Taken"), tr("Size"), tr("Kept in"), tr("Checked"), tr("Protected"),
        tr("Encrypted"), tr("Notes"), tr("Name on the server") };
    QList<QJsonObject> shown;
    QList<QStringList> rows;
    for (const auto& element : std::as_const(backups)) {
        const QJsonObject backup = element.toObject();
        // The guest panel filters the connection's full list here. Id and kind must both match, so
        // a container's backup is not shown for a virtual machine with the same number.
        if (forGuest && (textOf(backup, "guest_id") != guestId || textOf(backup, "guest_kind") != guestKind))
            continue;
        const QJsonObject ref = referenceOf(backup);
        const QString verified = textOf(backup, "verified");
        // Just the two known words count as a result; anything else, a missing value included, is
        // "not checked".
        const QString checked = verified == QLatin1String("ok") ? tr("good")
            : verified == QLatin1String("failed")               ? tr("FAILED")
                                                                : tr("not checked");
        rows.append({ backupGuestText(backup), formatTime(backup.value(QLatin1String("time"))),
            formatSize(backup.value(QLatin1String("size"))), textOf(ref, "store"), checked,
            yesNoText(backup.value(QLatin1String("protected"))), yesNoText(backup.value(QLatin1String("encrypted"))),
            textOf(backup, "notes"), textOf(ref, "id") });
        shown.append(backup);
    }
    fillTable(table, headers, rows);
    for (int row = 0; row < shown.size(); ++row) {
        QTableWidgetItem* first = table->item(row, 0);
        // Each row carries its own record, because filtering makes row numbers differ from
        // positions in backups. If the second of three backups belongs to another guest, row 1 is
        // the backup at position 2.
        first->setData(Qt::UserRole, shown[row]);
        if (!remembered.isEmpty() && referenceOf(shown[row]) == remembered)
            table->setCurrentCell(row, 0);
    }
    updateActions();
}

// Gives the record stored in the current row, or an empty object when there is no row. Callers
// test for the empty object instead of looking at the table.
QJsonObject BackupPanel::selectedBackup() const
{
    const int row = table->currentRow();
    const QTableWidgetItem* first = row >= 0 ? table->item(row, 0) : nullptr;
    return first ? first->data(Qt::UserRole).toJsonObject() : QJsonObject();
}

// Works out everything that depends on the connection, the selection and the state of reading, so
// it is called after each change of these. It reads the table's row count, and fill() therefore
// calls it after the rows are in.
void BackupPanel::updateActions()
{
    const Connection* record = m_connections.record(connection);
    const bool connected = record && record->isSignedIn();
    const Provider provider = providerOf(m_connections, connection);
    const bool backupServer = provider == Provider::backupServer;
    const bool hyperv = provider == Provider::hyperv;
    const QString support = m_connections.supportText(connection, QStringLiteral("backup"));
    const QJsonObject selected = selectedBackup();
    const bool chosen = !selected.isEmpty();
    const bool isProtected = selected.value(QLatin1String("protected")).toBool();
    const QJsonValue kind = selected.value(QLatin1String("guest_kind"));
    const QString selectFirst = tr("Select a backup first.");

    // Returns the first text whose condition holds, or an empty string, which enables the action.
    // The order decides what the user is told: on a Backup Server with nothing selected, restoring
    // names the wrong kind of connection, since selecting a backup would not help.
    const auto first = [](std::initializer_list<std::pair<bool, QString>> reasons) {
        for (const auto& [applies, text] : reasons) {
            if (applies)
                return text;
        }
        return QString();
    };

    setBackupActionState(backUpNowAction, tr("Back this guest up now"),
        first({ { !support.isEmpty(), support },
            { backupServer, tr("A backup is started on the Proxmox VE connection, not on the Backup Server.") },
            { guest.value(QLatin1String("is_template")).toBool(), tr("A template is not backed up from here.") } }));
    setBackupActionState(restoreAction, tr("Bring this backup back as a new guest; no existing guest is touched"),
        first({ { !support.isEmpty(), support },
            { backupServer, tr("Restoring is done on the Proxmox VE connection that uses this Backup Server.") },
            { !chosen, selectFirst },
            { kind.isNull() || kind.isUndefined(), tr("This is not a backup of a virtual machine or container.") } }));
    setBackupActionState(checkAction,
        hyperv ? tr("Read this backup through and compare every file with the sums taken when it was made")
               : tr("Have the Backup Server read this backup through and check every part"),
        first({ { !support.isEmpty(), support },
            { !hyperv && !backupServer,
                tr("Checking is done on the Backup Server itself. Add a connection to it to check its backups.") },
            { !chosen, selectFirst } }));
    // One action serves both directions; its text, tip and effect follow the "protected" value of
    // the selected backup, just as toggleProtection() does.
    protectAction->setText(isProtected ? tr("Un&protect") : tr("&Protect"));
    setBackupActionState(protectAction,
        isProtected ? tr("Let this backup be deleted again") : tr("Keep this backup from being deleted or pruned"),
        first({ { !support.isEmpty(), support }, { !chosen, selectFirst } }));
    setBackupActionState(deleteAction, tr("Delete this backup for good"),
        first({ { !support.isEmpty(), support }, { !chosen, selectFirst },
            { isProtected, tr("This backup is protected. Take the protection off first.") } }));
    setBackupActionState(readAgainAction, tr("Read the list of backups from the server again"),
        connected ? QString() : tr("Connect first."));

    // The lines are joined as rich text, so texts from the server, such as error messages and
    // storage names, are escaped before they go between the tags.
    QStringList lines;
    if (!connected)
        lines.append(
            connection.isEmpty() ? tr("Select a connection to see its backups.") : tr("Connect to see the backups."));
    else if (reading)
        lines.append(tr("Reading the backups\u2026"));
    else if (readFor != connection)
        lines.append(tr("Not read yet."));
    // A failed read keeps the list from before, so this warns that the rows may be old.
    if (!error.isEmpty())
        lines.append(tr("<b>The backups could not be read again: %1</b> What is shown may be out of date.")
                         .arg(error.toHtmlEscaped()));
    // Places that failed on their own while the rest of the list was read. Each gets a line, so
    // that a missing backup is not taken for one that does not exist.
    for (const auto& element : std::as_const(unread)) {
        const QJsonObject entry = element.toObject();
        const QString node = textOf(entry, "node");
        const QString place
            = node.isEmpty() ? textOf(entry, "store") : tr("%1 on %2").arg(textOf(entry, "store"), node);
        lines.append(tr("<b>%1 could not be read: %2</b> Its backups are not shown.")
                         .arg(place.toHtmlEscaped(), textOf(entry, "problem").toHtmlEscaped()));
    }
    if (connected) {
        // "None found" is claimed only after a read for this very connection has ended without an
        // error. During a read, or after a failure, an empty table proves nothing.
        if (!reading && readFor == connection && error.isEmpty() && table->rowCount() == 0)
            lines.append(forGuest ? tr("No backups of this guest were found in the places this connection can read.")
                                  : tr("No backups were found."));
        // The reason may carry a server's words.
        lines.append(support.isEmpty() ? tr("A restore always makes a new guest. It never replaces one.")
                                       : support.toHtmlEscaped());
    }
    info->setText(lines.join(QStringLiteral("<br>")));
}

// Drops all that was read, readFor included, so that refreshIfNeeded() sees the connection as not
// read. It leaves reading alone; callers that give up on a running request clear that themselves.
void BackupPanel::forget()
{
    backups = {};
    unread = {};
    error.clear();
    readFor.clear();
}

void BackupPanel::reload()
{
    const Connection* record = m_connections.record(connection);
    // Without a signed-in connection there is nothing to ask, and the old list is taken off the
    // screen instead of being left to look current.
    if (!record || !record->isSignedIn()) {
        forget();
        fill();
        return;
    }
    reading = true;
    updateActions();
    const QString asked = connection;
    core->ask(
        requests::backups(asked), this,
        [this, asked](const QJsonValue& ok, const QJsonObject& failure) {
            // The user may have moved to another connection while this was under way. Such an
            // answer is dropped whole, before it can touch the flags or the list of the new
            // connection.
            if (connection != asked)
                return;
            reading = false;
            // Set on failure too. Otherwise refreshIfNeeded() would repeat a failing read each
            // time it is called; as it is, another try comes from "Read Again" or from a change.
            readFor = asked;
            if (failure.isEmpty()) {
                error.clear();
                const QJsonObject answer = ok.toObject();
                backups = answer.value(QLatin1String("backups")).toArray();
                // Both arrays are replaced together, so the list and its gaps come from the same
                // answer. On failure neither is touched and only the error text changes.
                unread = answer.value(QLatin1String("unread")).toArray();
            } else {
                error = textOf(failure, "text");
            }
            fill();
        },
        Core::ContextGone::stops);
}

// Reads just once for each connection: not when its list is already there, and not while a read is
// under way. In those cases the actions alone are brought up to date.
void BackupPanel::refreshIfNeeded()
{
    const Connection* record = m_connections.record(connection);
    if (record && record->isSignedIn() && readFor != connection && !reading) {
        reload();
        return;
    }
    updateActions();
}

void BackupPanel::setConnection(const QString& name)
{
    if (name == connection)
        return;
    connection = name;
    forget();
    // The answer to a request for the old connection is dropped in reload() before it clears this
    // flag. Left set, it would make refreshIfNeeded() wait for a read that no longer counts.
    reading = false;
    fill();
    // A hidden panel does not read. Its readFor stays empty, so the next refreshIfNeeded() after
    // it is shown does the reading.
    if (isVisible())
        refreshIfNeeded();
}

// Takes the guest's newer record, whose fields such as is_template and the power state matter to
// backing up. The rows stay as they were last filled.
void BackupPanel::setGuest(const QJsonObject& entry)
{
    guest = entry;
    updateActions();
}

void BackupPanel::onInventoryChanged(const QString& name)
{
    if (name != connection)
        return;
    const Connection* record = m_connections.record(connection);
    if (record && record->isSignedIn()) {
        // Signed in: a visible panel reads its list if it has none yet, while a hidden one only
        // refreshes its actions and leaves the reading for later.
        if (isVisible())
            refreshIfNeeded();
        else
            updateActions();
        return;
    }
    // The connection is gone, so its list is cleared. When nothing was read there are no rows to
    // remove and updating the actions is enough.
    if (!backups.isEmpty() || !readFor.isEmpty()) {
        forget();
        reading = false;
        fill();
        return;
    }
    updateActions();
}

// The common way out for each change this panel makes. The result is ignored and the list read
// again either way, since a change that failed may still have altered something on the server. The
// QPointer turns null when the panel is destroyed, which makes a late answer do nothing.
void BackupPanel::change(QJsonObject change, const QString& text)
{
    // The window is the request's context: the panel may be gone by the answer.
    m_host.applyChange(connection, std::move(change), text, [panel = QPointer<BackupPanel>(this)](bool) {
        if (panel)
            panel->reload();
    });
}

QStringList BackupPanel::backupStores() const
{
    // The gui:: prefix is needed: inside this class the bare name finds this member function,
    // which hides the free function.
    return gui::backupStores(m_connections, connection, guest);
}

void BackupPanel::backUpNow()
{
    // The dialog offers the choice of mode only for a guest that is running or paused.
    const bool running = isRunningOrPaused(powerStateOf(guest));
    BackupDialog dialog(guestName(guest), backupStores(), running, this);
    if (dialog.exec() == QDialog::Accepted)
        backUp(dialog.store(), dialog.mode(), dialog.notes());
}

// Kept apart from the dialog, so it depends on nothing but its arguments and the guest. Only the
// guest's reference goes into the request, not its whole record.
void BackupPanel::backUp(const QString& store, const QString& mode, const QString& notes)
{
    change(
        { { QStringLiteral("change"), QStringLiteral("backup_create") }, { QStringLiteral("guest"), guestRef(guest) },
            { QStringLiteral("store"), store }, { QStringLiteral("mode"), mode }, { QStringLiteral("notes"), notes },
            { QStringLiteral("wait"), k_longWait } },
        tr("Back up %1 to %2").arg(guestName(guest), store));
}

// First asks for a free guest id and shows the dialog in the answer. The backup is captured by
// value, so a different selection made in the meantime does not change what gets restored.
void BackupPanel::restoreAsNew()
{
    const QJsonObject backup = selectedBackup();
    if (!m_connections.record(connection) || backup.isEmpty())
        return;
    const QString asked = connection;
    core->ask(requests::nextGuestId(asked), this, [this, asked, backup](const QJsonValue& ok, const QJsonObject&) {
        // Looked up again, because the record from before the request may no longer exist by now.
        // A switch to another connection ends the restore without a dialog.
        const Connection* record = m_connections.record(asked);
        if (!record || connection != asked)
            return;
        // Hyper-V guests are told apart by name here, the others by id. This decides what taken
        // holds, how the proposal is made and how the dialog checks the input.
        const bool byName = record->provider == Provider::hyperv;
        QStringList hosts;
        for (const auto& node : record->nodes) {
            // Only hosts that are online are offered. If none is, the dialog opens but cannot be
            // accepted.
            if (nodeStatusOf(node.toObject()) == NodeStatus::online)
                hosts.append(textOf(node.toObject(), "name"));
        }
        QStringList taken;
        for (const auto& element : record->guests) {
            const QJsonObject entry = element.toObject();
            taken.append(byName ? textOf(entry, "name") : textOf(guestRef(entry), "id"));
        }
        // The kinds of content Proxmox VE gives a storage: "images" for disks of virtual machines,
        // "rootdir" for those of containers. Only storages that list the needed one are offered.
        const QString content = guestKindFrom(textOf(backup, "guest_kind")) == GuestKind::vm
            ? QStringLiteral("images")
            : QStringLiteral("rootdir");
        QStringList storages;
        for (const auto& element : record->storages) {
            const QJsonObject storage = element.toObject();
            const QString name = textOf(storage, "name");
            // The same storage name can come up once for each host, for example "local" on three
            // hosts, and is offered once.
            if (holds(storage, "content", content) && !storages.contains(name))
                storages.append(name);
        }
        QString proposal;
        if (byName) {
            const QString named = textOf(backup, "guest_name");
            const QString base = tr("%1 (restored)").arg(named.isEmpty() ? tr("guest") : named);
            proposal = base;
            // If "web (restored)" is taken the next tries are "web (restored) 2", then 3, until
            // one is free; taken is finite, so this ends. Case is ignored as in the dialog's own
            // check, which would refuse the proposal otherwise. Giving both values in one arg()
            // call keeps a "%2" inside the name from being replaced.
            for (int n = 2; taken.contains(proposal, Qt::CaseInsensitive); ++n)
                proposal = QStringLiteral("%1 %2").arg(base, QString::number(n));
        } else if (ok.isString()) {
            proposal = ok.toString();
        }
        const QString description = tr("the backup of %1 taken %2")
                                        .arg(backupGuestText(backup), formatTime(backup.value(QLatin1String("time"))));
        // Proposes the host the backup is kept on; the dialog falls back to its first host when
        // that one is not offered.
        RestoreDialog dialog(
            description, hosts, textOf(referenceOf(backup), "node"), proposal, taken, storages, this, byName);
        if (dialog.exec() == QDialog::Accepted)
            restoreBackup(backup, dialog.host(), dialog.newId(), dialog.storage());
    });
}

// newId travels as "new_id" even where it is a name. An empty storage means the choice "As the
// backup says".
void BackupPanel::restoreBackup(
    const QJsonObject& backup, const QString& node, const QString& newId, const QString& storage)
{
    change({ { QStringLiteral("change"), QStringLiteral("backup_restore") },
               { QStringLiteral("backup"), referenceOf(backup) }, { QStringLiteral("node"), node },
               { QStringLiteral("new_id"), newId }, { QStringLiteral("storage"), storage },
               { QStringLiteral("wait"), k_longWait } },
        tr("Restore the backup of %1 taken %2 as new guest %3")
            .arg(backupGuestText(backup), formatTime(backup.value(QLatin1String("time"))), newId));
}

void BackupPanel::checkSelected()
{
    const QJsonObject backup = selectedBackup();
    // The slot may run with nothing selected, and an empty reference must not be sent.
    if (backup.isEmpty())
        return;
    change({ { QStringLiteral("change"), QStringLiteral("backup_verify") },
               { QStringLiteral("backup"), referenceOf(backup) }, { QStringLiteral("wait"), k_longWait } },
        tr("Check the backup of %1 taken %2")
            .arg(backupGuestText(backup), formatTime(backup.value(QLatin1String("time")))));
}

void BackupPanel::toggleProtection()
{
    const QJsonObject backup = selectedBackup();
    if (backup.isEmpty())
        return;
    // The opposite of what the list shows now. A backup without the value counts as unprotected
    // and so gets protected.
    const bool protect = !backup.value(QLatin1String("protected")).toBool();
    const QString what
        = protect ? tr("Protect the backup of %1 taken %2") : tr("Take the protection off the backup of %1 taken %2");
    // The direction is sent as an explicit value and not as "switch over", so sending it twice has
    // the same effect as once. Both arguments go into one arg() call, so a percent sign in a
    // guest's name stays as it is.
    change({ { QStringLiteral("change"), QStringLiteral("backup_protect") },
               { QStringLiteral("backup"), referenceOf(backup) }, { QStringLiteral("protect"), protect } },
        what.arg(backupGuestText(backup), formatTime(backup.value(QLatin1String("time")))));
}

// That a protected backup is not deleted is a rule kept through the action's state in
// updateActions(); this function checks only that one is selected.
void BackupPanel::deleteSelected()
{
    const QJsonObject backup = selectedBackup();
    if (backup.isEmpty())
        return;
    change({ { QStringLiteral("change"), QStringLiteral("backup_delete") },
               { QStringLiteral("backup"), referenceOf(backup) }, { QStringLiteral("wait"), k_deleteWait } },
        tr("Delete the backup of %1 taken %2")
            .arg(backupGuestText(backup), formatTime(backup.value(QLatin1String("time")))));
}

} // namespace stallwick::gui
