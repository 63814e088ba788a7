/*
 * Builds the page of one guest: a summary above tabs for settings, disks and network cards,
 * snapshots, console, backups and metrics. The record `entry` is the shared base: showSummary
 * merges newer inventory records into it, and requests, title, panels and change documents read
 * the guest from it. reload asks for configuration, hardware and snapshots separately, and each
 * answer refills its own tables. The hardware answer is kept, because the selected table row is
 * looked up in it by index. updateActions works out from selection, record and connection what can
 * be done now, so it has to run after a change to one of them.
 */
#include "gui/guest_page.hpp"

#include "gui/backup_panel.hpp"
#include "gui/connection_list.hpp"
#include "gui/console_panel.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/guest_checks.hpp"
#include "gui/guest_text.hpp"
#include "gui/metrics_panel.hpp"
#include "gui/page_host.hpp"
#include "gui/requests.hpp"
#include "gui/words.hpp"

#include <QAction>
#include <QJsonArray>
#include <QLabel>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

// Missing, null and number values give `otherwise`; an empty text is still a text and stays empty.
QString textOr(const QJsonValue& value, const QString& otherwise)
{
    return value.isString() ? value.toString() : otherwise;
}

QString errorText(const QJsonObject& error)
{
    return textOf(error, "text");
}

// The keys whose null in a newer record means "no value now"; a null under any
// other key only means the record did not say.
bool nullClears(const QString& key)
{
    // Keeping the old value for these would go on showing a load, a running time or a lock that no
    // longer holds.
    return key == QLatin1String("cpu_usage") || key == QLatin1String("mem_used") || key == QLatin1String("uptime")
        || key == QLatin1String("lock");
}

// The bar shows the actions but does not own them; they belong to the page. A state set on an
// action therefore shows in the bar at once.
QToolBar* makeToolBar(const QList<QAction*>& actions)
{
    auto* bar = new QToolBar;
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->setIconSize(QSize(16, 16));
    bar->addActions(actions);
    return bar;
}

// Puts the parts below each other. A stretch of 0 leaves a part at its own height, and the rest
// share the remaining room by weight: 3 and 1 give three quarters and one quarter. The layout
// makes the new page the parent of the parts.
QWidget* stack(const QList<std::pair<QWidget*, int>>& parts)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    for (const auto& [widget, stretch] : parts)
        layout->addWidget(widget, stretch);
    return page;
}

// The row index noted before a refill is made current again when it still exists.
void keepRow(QTableWidget* table, int row)
{
    if (row >= 0 && row < table->rowCount())
        table->setCurrentCell(row, 0);
}

// A free function has no translation context of its own, so it borrows that of the page.
QString couldNotRead()
{
    return GuestTab::tr("(could not be read)");
}

} // namespace

// The steps build on each other: actions are added to tables, the tab pages arrange both, and the
// panels are added to the finished tab widget.
GuestTab::GuestTab(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
    const QJsonObject& guest, QWidget* parent)
    : Page(parent)
    , entry(guest)
    , core(core)
    , m_host(host)
    , m_connections(connections)
{
    // The parameter hides the member of the same name. The member has to be set first, since
    // makePanels and the requests read it.
    this->connection = connection;
    createTables();
    createActions();

    tabs = new QTabWidget;
    tabs->addTab(settingsPage(), tr("Settings"));
    tabs->addTab(disksPage(), iconFor(QStringLiteral("disk")), tr("Disks and Network"));
    tabs->addTab(snapshotsPage(), tr("Snapshots"));
    makePanels();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(summary, 0);
    layout->addWidget(tabs, 1);

    // Comes after everything is made, because it takes the pointers as they are now. It also keeps
    // the tab change that adding the first tab causes from reaching onTabChanged.
    connectAll();
    showSummary(entry);
    // The summary already stands from the record passed in; the tables fill as the answers arrive.
    reload();
}

void GuestTab::createTables()
{
    summary = makeTextLabel({}, 6);
    // The text is read as HTML, so whatever comes from a record must be escaped before it is set.
    summary->setTextFormat(Qt::RichText);

    // Holds the addresses of the member pointers, so that one loop can make each table and store
    // it in its member.
    const std::pair<QTableWidget**, QString> tables[] = { { &settingsTable, tr("Settings") },
        { &pendingTable, tr("Settings waiting for a restart") }, { &snapshotsTable, tr("Snapshots") },
        { &disksTable, tr("Disks and CD drives") }, { &cardsTable, tr("Network cards") } };
    for (const auto& [table, name] : tables) {
        *table = new QTableWidget;
        (*table)->setAccessibleName(name);
        setUpTable(*table);
    }
    // The actions of these three work on the one current row. Set after setUpTable, so that this
    // mode is the one that stays.
    for (QTableWidget* table : { snapshotsTable, disksTable, cardsTable })
        table->setSelectionMode(QAbstractItemView::SingleSelection);

    disksNote = new QLabel;
    disksNote->setWordWrap(true);
    pendingLabel = new QLabel(tr("Waiting for the next restart of this guest:"));
    snapshotNote = new QLabel;
    snapshotNote->setWordWrap(true);
}

void GuestTab::createActions()
{
    // The page is the parent and deletes the actions. The "&" marks the access key and is taken
    // out again for tool tips.
    const auto make = [this](const char* icon, const QString& text) {
        return new QAction(iconFor(QLatin1String(icon)), text, this);
    };
    takeSnapshotAction = make("snapshot", tr("&Take Snapshot\u2026"));
    rollBackAction = make("rollback", tr("&Roll Back to This\u2026"));
    deleteSnapshotAction = make("delete", tr("&Delete\u2026"));
    changeSettingsAction = make("edit", tr("&Change Settings\u2026"));
    addDiskAction = make("disk-add", tr("&Add Disk\u2026"));
    growDiskAction = make("disk-grow", tr("Make &Bigger\u2026"));
    cdInAction = make("cd-in", tr("&Put CD In\u2026"));
    cdOutAction = make("cd-out", tr("&Take CD Out"));
    moveDiskAction = make("storage", tr("&Move To\u2026"));
    takeOffAction = make("remove", tr("Take &Off\u2026"));
    deleteDiskAction = make("delete", tr("&Delete Disk\u2026"));
    addCardAction = make("connection", tr("Add Network &Card\u2026"));
    removeCardAction = make("remove", tr("&Remove Card\u2026"));

    // These are the same objects the tool bars show, so enabling or disabling one in updateActions
    // holds in both places.
    snapshotsTable->addActions({ rollBackAction, deleteSnapshotAction });
    disksTable->addActions(
        { growDiskAction, moveDiskAction, cdInAction, cdOutAction, takeOffAction, deleteDiskAction });
    cardsTable->addAction(removeCardAction);
}

QWidget* GuestTab::settingsPage()
{
    // The label and the pending table are hidden by fillSettings while nothing waits, which leaves
    // their room to the settings.
    return stack({ { makeToolBar({ changeSettingsAction }), 0 }, { settingsTable, 3 }, { pendingLabel, 0 },
        { pendingTable, 1 } });
}

QWidget* GuestTab::disksPage()
{
    return stack({ { makeToolBar({ addDiskAction, growDiskAction, moveDiskAction, cdInAction, cdOutAction,
                         takeOffAction, deleteDiskAction }),
                       0 },
        { disksNote, 0 }, { disksTable, 3 }, { makeToolBar({ addCardAction, removeCardAction }), 0 },
        { cardsTable, 2 } });
}

QWidget* GuestTab::snapshotsPage()
{
    // The note always has a text: why snapshots are not possible or, when they are, that they are
    // no backup.
    return stack({ { makeToolBar({ takeSnapshotAction, rollBackAction, deleteSnapshotAction }), 0 },
        { snapshotNote, 0 }, { snapshotsTable, 1 } });
}

// The console, backup and readings tabs; each panel lives and dies with the page.
void GuestTab::makePanels()
{
    // Made with the page's first parent, as the page is; the tabs take them over at once.
    QWidget* parent = parentWidget();
    // Console and backup panel start with this copy of the record; showSummary hands them each
    // newer one through setGuest.
    consolePanel = new ConsolePanel(m_host, m_connections, core, connection, entry, parent);
    backupPanel = new BackupPanel(m_host, m_connections, core, connection, entry, parent);
    // The metrics panel gets just the reference to the guest, in the same form as state() returns
    // it, and no later records.
    metricsPanel = new MetricsPanel(m_host, m_connections, core, connection,
        { { QStringLiteral("what"), QStringLiteral("guest") },
            { QStringLiteral("guest"), entry.value(QLatin1String("guest")) } },
        parent);
    tabs->addTab(consolePanel, iconFor(QStringLiteral("console")), tr("Console"));
    tabs->addTab(backupPanel, iconFor(QStringLiteral("backups")), tr("Backups"));
    tabs->addTab(metricsPanel, iconFor(QStringLiteral("metrics")), tr("Metrics"));
}

void GuestTab::connectAll()
{
    connect(takeSnapshotAction, &QAction::triggered, this, &GuestTab::takeSnapshot);
    // The sentence is passed with its %1 and %2 still open; snapshotChange fills them in from the
    // row current at that time.
    connect(rollBackAction, &QAction::triggered, this,
        [this] { snapshotChange(QStringLiteral("snapshot_rollback"), tr("Roll back to %1 on %2")); });
    connect(deleteSnapshotAction, &QAction::triggered, this,
        [this] { snapshotChange(QStringLiteral("snapshot_delete"), tr("Delete snapshot %1 of %2")); });
    connect(changeSettingsAction, &QAction::triggered, this, &GuestTab::changeSettings);
    connect(addDiskAction, &QAction::triggered, this, &GuestTab::chooseNewDisk);
    connect(growDiskAction, &QAction::triggered, this, &GuestTab::makeDiskBigger);
    connect(cdInAction, &QAction::triggered, this, &GuestTab::chooseCd);
    // An empty text is the order to empty the drive.
    connect(cdOutAction, &QAction::triggered, this, [this] { setCd(QString()); });
    connect(moveDiskAction, &QAction::triggered, this, &GuestTab::chooseMoveTarget);
    // The disk is looked up when the action fires, not when it was enabled. selectedDisk is empty
    // without a row or after a failed read, and then nothing is sent.
    connect(takeOffAction, &QAction::triggered, this, [this] {
        const QJsonObject disk = selectedDisk();
        if (!disk.isEmpty())
            removeDisk(textOf(disk, "slot"), false);
    });
    // Differs from taking the disk off only in the last argument, which has the disk deleted as
    // well.
    connect(deleteDiskAction, &QAction::triggered, this, [this] {
        const QJsonObject disk = selectedDisk();
        if (!disk.isEmpty())
            removeDisk(textOf(disk, "slot"), true);
    });
    connect(addCardAction, &QAction::triggered, this, &GuestTab::chooseNetwork);
    connect(removeCardAction, &QAction::triggered, this, [this] {
        const QJsonObject card = selectedCard();
        if (!card.isEmpty())
            removeCard(textOf(card, "slot"));
    });

    // What can be done depends on the row, so each new selection works out the actions and their
    // reasons again.
    for (QTableWidget* table : { snapshotsTable, disksTable, cardsTable })
        connect(table, &QTableWidget::itemSelectionChanged, this, &GuestTab::updateActions);
    connect(tabs, &QTabWidget::currentChanged, this, &GuestTab::onTabChanged);
    // The signal names the connection it is about; onInventoryChanged drops those of other
    // connections.
    connect(&m_connections, &ConnectionList::inventoryChanged, this, &GuestTab::onInventoryChanged);
}

// Also what onInventoryChanged compares with to find this guest again in a fresh inventory.
QString GuestTab::key() const
{
    return guestKey(connection, entry);
}

QString GuestTab::title() const
{
    return guestLabel(entry);
}

QIcon GuestTab::icon() const
{
    return iconFor(guestIconName(entry));
}

QJsonObject GuestTab::state() const
{
    return { { QStringLiteral("what"), QStringLiteral("guest") },
        { QStringLiteral("guest"), entry.value(QLatin1String("guest")) } };
}

QString GuestTab::guestText() const
{
    return guestLabel(entry);
}

// Reading the guest

void GuestTab::reload()
{
    // Three separate requests, so one that fails leaves the others to fill their tables. Their
    // answers must not rely on an order among themselves. Runs at the start and again after a
    // change made from this page.
    const QJsonValue ref = entry.value(QLatin1String("guest"));
    // The page's reads are the page's alone: closing it stops them.
    constexpr auto alone = Core::ContextGone::stops;
    core->ask(
        requests::config(connection, ref), this,
        [this](const QJsonValue& ok, const QJsonObject& error) { fillSettings(ok, error); }, alone);
    core->ask(
        requests::hardware(connection, ref), this,
        [this](const QJsonValue& ok, const QJsonObject& error) { fillHardware(ok, error); }, alone);
    core->ask(
        requests::snapshots(connection, ref), this,
        [this](const QJsonValue& ok, const QJsonObject& error) { fillSnapshots(ok, error); }, alone);
}

void GuestTab::fillSettings(const QJsonValue& ok, const QJsonObject& error)
{
    // The reason takes the place of the values, as a single row, so that old settings are not
    // mistaken for present ones.
    if (!error.isEmpty()) {
        fillTable(settingsTable, { tr("Setting"), tr("Value") }, { { couldNotRead(), errorText(error) } });
        return;
    }
    // Each element is a pair of name and value: ["memory", "2048"] becomes a row with those two
    // cells. A missing half or one that is not a text becomes an empty cell.
    const auto rowsOf = [](const QJsonValue& list) {
        QList<QStringList> rows;
        for (const auto& element : list.toArray()) {
            const QJsonArray pair = element.toArray();
            rows.append({ textOr(pair.at(0), {}), textOr(pair.at(1), {}) });
        }
        return rows;
    };
    const QJsonObject answer = ok.toObject();
    const QList<QStringList> pending = rowsOf(answer.value(QLatin1String("pending")));
    fillTable(settingsTable, { tr("Setting"), tr("Value") }, rowsOf(answer.value(QLatin1String("settings"))));
    fillTable(pendingTable, { tr("Setting"), tr("New value") }, pending);
    // Label and table go together: both are shown only when at least one setting waits for the
    // restart.
    pendingLabel->setVisible(!pending.isEmpty());
    pendingTable->setVisible(!pending.isEmpty());
}

void GuestTab::fillHardware(const QJsonValue& ok, const QJsonObject& error)
{
    // Set before the tables and actions are touched, since updateActions reads it. An error
    // empties it, so the row that tells of the error does not count as a disk in selectedDisk.
    hardware = error.isEmpty() ? ok.toObject() : QJsonObject();
    const QStringList diskHeaders { tr("Slot"), tr("Kind"), tr("Size"), tr("Holds") };
    if (!error.isEmpty()) {
        fillTable(disksTable, diskHeaders, { { couldNotRead(), {}, {}, errorText(error) } });
        updateActions();
        return;
    }

    // Must be read before the refill, which can change the current row.
    const int diskRow = disksTable->currentRow();
    QList<QStringList> disks;
    // Each element gives exactly one row, in the order of the array. selectedDisk relies on this:
    // leaving one out would shift the rows after it onto the wrong disks.
    for (const auto& element : hardware.value(QLatin1String("disks")).toArray()) {
        const QJsonObject disk = element.toObject();
        const bool isCd = disk.value(QLatin1String("is_cd")).toBool();
        const QJsonValue volume = disk.value(QLatin1String("volume"));
        // A null, missing or empty volume means that nothing is in the drive.
        const bool holds = volume.isString() && !volume.toString().isEmpty();
        const QJsonValue size = disk.value(QLatin1String("size"));
        // A disk shows its size even without a volume, a CD drive only while it holds something. A
        // drive with a null volume reads: slot, "CD drive", a dash, "(empty)".
        disks.append({ textOr(disk.value(QLatin1String("slot")), {}), isCd ? tr("CD drive") : tr("disk"),
            !isCd || holds ? formatSize(size) : k_dash, textOr(volume, tr("(empty)")) });
    }
    fillTable(disksTable, diskHeaders, disks);
    keepRow(disksTable, diskRow);

    const int cardRow = cardsTable->currentRow();
    QList<QStringList> cards;
    // The same rule as for the disks: row and array index have to agree for selectedCard.
    for (const auto& element : hardware.value(QLatin1String("cards")).toArray()) {
        const QJsonObject card = element.toObject();
        cards.append(
            { textOr(card.value(QLatin1String("slot")), {}), textOr(card.value(QLatin1String("network")), k_dash),
                textOr(card.value(QLatin1String("mac")), k_dash), textOr(card.value(QLatin1String("model")), k_dash) });
    }
    fillTable(cardsTable, { tr("Card"), tr("Network"), tr("Address"), tr("Kind") }, cards);
    keepRow(cardsTable, cardRow);
    // Needed even if the selection stayed the same, because the disk behind the row may have a new
    // size, storage or volume.
    updateActions();
}

void GuestTab::fillSnapshots(const QJsonValue& ok, const QJsonObject& error)
{
    // Shared by both outcomes, so the columns stay the same when a read fails.
    const QStringList headers { tr("Snapshot"), tr("Taken"), tr("After"), tr("Memory"), tr("Description") };
    if (!error.isEmpty()) {
        fillTable(snapshotsTable, headers, { { couldNotRead(), {}, {}, {}, errorText(error) } });
        updateActions();
        return;
    }
    QList<QStringList> rows;
    for (const auto& element : ok.toArray()) {
        const QJsonObject snapshot = element.toObject();
        // Three outcomes: true is "yes", false is "no", and anything else is a dash, so that an
        // unknown is not shown as a "no".
        const QJsonValue memory = snapshot.value(QLatin1String("includes_memory"));
        rows.append({ textOr(snapshot.value(QLatin1String("name")), {}),
            formatTime(snapshot.value(QLatin1String("time"))), textOr(snapshot.value(QLatin1String("parent")), k_dash),
            memory.isBool() ? (memory.toBool() ? tr("yes") : tr("no")) : k_dash,
            textOr(snapshot.value(QLatin1String("description")), {}) });
    }
    fillTable(snapshotsTable, headers, rows);
    updateActions();
}

// The summary

void GuestTab::showSummary(const QJsonObject& update)
{
    // Merges instead of replacing: keys the update lacks keep their value. With {"name": null,
    // "cpu_usage": null} the known name stays and the CPU load is cleared.
    for (auto it = update.begin(); it != update.end(); ++it) {
        if (it.value().isNull() && !nullClears(it.key()))
            continue;
        entry.insert(it.key(), it.value());
    }
    const QJsonObject ref = entry.value(QLatin1String("guest")).toObject();
    const QString id = textOf(ref, "id");
    // A guest without a name is shown by its id.
    const QJsonValue name = entry.value(QLatin1String("name"));
    // Anything but a number shows as a dash, not as 0.
    const QJsonValue cpus = entry.value(QLatin1String("cpu_count"));
    // One replacement for every place, so that a name holding "%10" stays as it is.
    summary->setText(
        tr("<b>%1</b>: %2 %3 on host %4 (%5). State: <b>%6</b>.<br>CPUs: %7, in use %8. Memory: %9 "
           "of %10. Disk: %11. Up for %12.")
            .arg((name.isString() ? name.toString() : id).toHtmlEscaped(),
                guestKindOf(ref) == GuestKind::vm ? tr("virtual machine") : tr("container"), id.toHtmlEscaped(),
                textOf(ref, "node").toHtmlEscaped(), connection.toHtmlEscaped(), stateText(entry).toHtmlEscaped(),
                cpus.isDouble() ? QString::number(qint64(cpus.toDouble())) : k_dash,
                formatPercent(entry.value(QLatin1String("cpu_usage"))),
                formatSize(entry.value(QLatin1String("mem_used"))), formatSize(entry.value(QLatin1String("mem_max"))),
                formatSize(entry.value(QLatin1String("disk_max"))),
                formatUptime(entry.value(QLatin1String("uptime")))));
    // The panels get the merged record, not the update, so what the update left out reaches them
    // with its last known value.
    if (consolePanel)
        consolePanel->setGuest(entry);
    if (backupPanel)
        backupPanel->setGuest(entry);
    // A new power state can allow or forbid moving a disk on libvirt.
    updateActions();
    // title() and icon() are made from `entry`, which may have changed just now.
    emit titleChanged();
}

void GuestTab::onInventoryChanged(const QString& name)
{
    if (name != connection)
        return;
    // Without a signed-in connection the list of guests proves nothing. The last summary stays,
    // where going on could report the guest as gone.
    const Connection* record = m_connections.record(connection);
    if (!record || !record->isSignedIn())
        return;
    const QString mine = key();
    for (const auto& element : record->guests) {
        const QJsonObject guest = element.toObject();
        if (guestKey(connection, guest) == mine) {
            showSummary(guest);
            return;
        }
    }
    // Reached only when a signed-in connection does not list the guest. Only the summary changes;
    // `entry` and the tables stay, and if the guest turns up again, showSummary overwrites this
    // text.
    summary->setText(tr("<b>%1</b> is no longer on the server.").arg(guestText().toHtmlEscaped()));
}

// The main window's snapshot action, on this page's guest.
void GuestTab::takeSnapshot()
{
    m_host.takeSnapshotFrom(this, textOf(entry.value(QLatin1String("guest")).toObject(), "id"));
}

// Tabs

void GuestTab::onTabChanged()
{
    // Console and backups wait until their tab is shown, so a page opened for its settings starts
    // neither from here.
    QWidget* current = tabs->currentWidget();
    if (current == consolePanel)
        consolePanel->openIfAllowed();
    if (current == backupPanel)
        backupPanel->refreshIfNeeded();
}

void GuestTab::showBackups()
{
    tabs->setCurrentWidget(backupPanel);
    // Called here as well because the tab widget reports no change when the backups are already
    // the current tab.
    backupPanel->refreshIfNeeded();
}

void GuestTab::showConsole()
{
    tabs->setCurrentWidget(consolePanel);
    // A direct wish for the console uses open(), while merely arriving at the tab goes through
    // openIfAllowed().
    consolePanel->open();
}

// What the actions may do now

QJsonObject GuestTab::selectedDisk() const
{
    // The table row is the index into the kept answer. No row (-1) or an index past its end gives
    // an empty object, which callers take as "no disk selected".
    const QJsonArray disks = hardware.value(QLatin1String("disks")).toArray();
    const int row = disksTable->currentRow();
    return row >= 0 && row < disks.size() ? disks.at(row).toObject() : QJsonObject();
}

// Works like selectedDisk, on the cards.
QJsonObject GuestTab::selectedCard() const
{
    const QJsonArray cards = hardware.value(QLatin1String("cards")).toArray();
    const int row = cardsTable->currentRow();
    return row >= 0 && row < cards.size() ? cards.at(row).toObject() : QJsonObject();
}

// The CD actions go by the guest's drive, not by the selected row. With several drives the last
// one listed is returned, with none an empty object.
QJsonObject GuestTab::cdDrive() const
{
    QJsonObject drive;
    for (const auto& element : hardware.value(QLatin1String("disks")).toArray()) {
        if (element.toObject().value(QLatin1String("is_cd")).toBool())
            drive = element.toObject();
    }
    return drive;
}

// Names of the storages on the guest's host whose content includes "images", each once and in the
// order of the record. An unknown connection gives an empty list, which disables adding a disk.
QStringList GuestTab::diskStores() const
{
    QStringList names;
    const Connection* record = m_connections.record(connection);
    if (!record)
        return names;
    const QString node = textOf(entry.value(QLatin1String("guest")).toObject(), "node");
    for (const auto& element : record->storages) {
        const QJsonObject storage = element.toObject();
        if (textOf(storage, "node") != node
            || !storage.value(QLatin1String("content")).toArray().contains(QStringLiteral("images")))
            continue;
        const QString name = textOf(storage, "name");
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

// The same list without the storage the disk is on now; if the disk names none, nothing is taken
// out.
QStringList GuestTab::otherDiskStores(const QJsonObject& disk) const
{
    QStringList names = diskStores();
    names.removeAll(textOf(disk, "store"));
    return names;
}

// A connection that no longer exists has an unknown provider and so counts as not libvirt.
bool GuestTab::onLibvirt() const
{
    return providerOf(m_connections, connection) == Provider::libvirt;
}

// Each action gets a reason against it, and an empty reason means that it can be used. The methods
// that start a change rely on this for some checks they do not repeat, such as whether a storage
// is left to move to.
void GuestTab::updateActions()
{
    // Empty when the connection supports snapshots, otherwise the text to show in place of the
    // usual tips.
    const QString snapshotReason = m_connections.supportText(connection, QStringLiteral("snapshots"));
    // Taking a snapshot needs no row; rolling back and deleting do.
    const bool snapshotRow = snapshotsTable->currentRow() >= 0;
    const std::pair<QAction*, bool> snapshotActions[]
        = { { takeSnapshotAction, true }, { rollBackAction, snapshotRow }, { deleteSnapshotAction, snapshotRow } };
    for (const auto& [action, allowed] : snapshotActions) {
        action->setEnabled(snapshotReason.isEmpty() && allowed);
        // text() returns a copy, so removing the "&" here leaves the access key of the action
        // itself alone.
        action->setToolTip(snapshotReason.isEmpty() ? action->text().remove(QLatin1Char('&')) : snapshotReason);
    }
    snapshotNote->setText(snapshotReason.isEmpty()
            ? tr("A snapshot is not a backup: it lives on the same storage as the guest.")
            : snapshotReason);

    const QString hardwareReason = m_connections.supportText(connection, QStringLiteral("hardware"));
    const QJsonObject disk = selectedDisk();
    const QJsonObject drive = cdDrive();
    const bool isCd = disk.value(QLatin1String("is_cd")).toBool();
    const QString selectFirst = tr("Select a disk first.");
    const QString thatIsCd = tr("That is the CD drive, not a disk.");

    // Shared by taking off and deleting. The order matters: an empty object has no slot or kind to
    // look at, so the missing selection is tested first.
    QString removeReason;
    if (disk.isEmpty())
        removeReason = selectFirst;
    else if (isCd)
        removeReason = thatIsCd;
    else if (textOf(disk, "slot") == QLatin1String("rootfs"))
        removeReason = tr("A container cannot be without its root disk.");

    // Takes over only the first two reasons. The one about the root disk is left out on purpose of
    // the comparison, so a container's "rootfs" can be moved though not removed.
    QString moveReason;
    if (removeReason == selectFirst || removeReason == thatIsCd)
        moveReason = removeReason;
    else if (otherDiskStores(disk).isEmpty())
        moveReason = tr("This host has no other storage that takes a disk.");
    else if (powerStateOf(entry) != PowerState::stopped && onLibvirt())
        moveReason = tr("Shut it down first: libvirt moves a disk only while the guest is stopped.");

    // The root disk is not barred here either. Without a known size there would be no lower bound
    // to offer in makeDiskBigger.
    QString growReason;
    if (disk.isEmpty())
        growReason = selectFirst;
    else if (isCd)
        growReason = tr("A CD drive has no size to change.");
    else if (!disk.value(QLatin1String("size")).isDouble())
        growReason = tr("The server did not say how big this disk is.");

    QString cdInReason;
    if (guestKindOf(entry) == GuestKind::container)
        cdInReason = tr("A container has no CD drive.");
    else if (drive.isEmpty())
        cdInReason = tr("This guest has no CD drive.");
    // What rules out putting a CD in also rules out taking one out; an empty drive is a further
    // reason for the latter alone.
    QString cdOutReason = cdInReason;
    if (cdOutReason.isEmpty() && textOf(drive, "volume").isEmpty())
        cdOutReason = tr("The drive is empty.");

    // An empty text means no reason of its own. Such an action, changing the settings for example,
    // depends on hardwareReason alone.
    const std::pair<QAction*, QString> own[] = { { changeSettingsAction, {} }, { addCardAction, {} },
        { addDiskAction, diskStores().isEmpty() ? tr("This host has no storage that takes a disk.") : QString() },
        { takeOffAction, removeReason }, { deleteDiskAction, removeReason }, { moveDiskAction, moveReason },
        { removeCardAction, selectedCard().isEmpty() ? tr("Select a network card first.") : QString() },
        { growDiskAction, growReason }, { cdInAction, cdInReason }, { cdOutAction, cdOutReason } };
    // hardwareReason goes first: while it is set it disables the whole group, whatever the
    // action's own reason says.
    for (const auto& [action, reason] : own)
        setActionReason(hardwareReason, action, reason);

    // Says once above the table what would otherwise be found only in the tool tips, and gives the
    // room back when there is nothing to say.
    disksNote->setText(hardwareReason);
    disksNote->setVisible(!hardwareReason.isEmpty());
}

} // namespace stallwick::gui
