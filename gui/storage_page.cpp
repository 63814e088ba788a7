/*
 * Shows one storage of one host as a page: a summary and fill bar above tables of guest disks,
 * install media and backups, and a panel of readings. Data comes by two paths. showStorage draws
 * the summary, the bar and the state of the add action from the inventory the connection list
 * already holds, while load asks the core for the contents of the tables, whose answers arrive
 * later in the fill methods. Copying an image sets a flag that showStorage reads, and both paths
 * run again when the copy ends.
 */
#include "gui/storage_page.hpp"

#include "gui/connection_list.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/metrics_panel.hpp"
#include "gui/page_host.hpp"
#include "gui/requests.hpp"
#include "gui/words.hpp"

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace stallwick::gui {

namespace {

// How long the core waits for the server's task of a CD image copy: four hours.
constexpr int k_copyWaitSeconds = 14400;

// A missing field, a null or a number such as 1 all count as false; only a JSON true passes.
bool isTrue(const QJsonValue& value)
{
    return value.isBool() && value.toBool();
}

} // namespace

// All widgets are made before the first showStorage and load, since both write to them without
// checking. The tab keeps references to the host and the connection list, so both must outlive it.
StorageTab::StorageTab(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
    const QString& node, const QString& storage, QWidget* parent)
    : Page(parent)
    , node(node)
    , name(storage)
    , core(core)
    , m_host(host)
    , m_connections(connections)
{
    // The parameter hides the member of the same name, hence this->. It is set before
    // makeMetricsPanel, showStorage and load are called, because all three read the member.
    this->connection = connection;

    summary = makeTextLabel({}, 6);

    fillBar = new QProgressBar;
    // Steps of a tenth of a percent; showStorage scales the share to this range.
    fillBar->setRange(0, 1000);
    fillBar->setAccessibleName(tr("How full this storage is"));
    fillBar->setTextVisible(true);

    imagesTable = new QTableWidget;
    imagesTable->setAccessibleName(tr("CD images and templates on this storage"));
    backupsTable = new QTableWidget;
    backupsTable->setAccessibleName(tr("Backups on this storage"));
    disksTable = new QTableWidget;
    disksTable->setAccessibleName(tr("Guest disks on this storage"));
    for (QTableWidget* table : { imagesTable, backupsTable, disksTable })
        setUpTable(table);

    readAgainAction = new QAction(iconFor(QStringLiteral("refresh")), tr("&Read Again"), this);
    readAgainAction->setToolTip(tr("Read what is kept on this storage again"));
    auto* toolbar = new QToolBar;
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    toolbar->addAction(readAgainAction);
    addImageAction = new QAction(iconFor(QStringLiteral("cd-in")), tr("&Add CD Image\u2026"), this);
    toolbar->addAction(addImageAction);

    tabs = new QTabWidget;
    tabs->addTab(disksTable, iconFor(QStringLiteral("disk")), tr("Guest Disks"));
    tabs->addTab(imagesTable, iconFor(QStringLiteral("cd-in")), tr("To Install From"));
    tabs->addTab(backupsTable, iconFor(QStringLiteral("backups")), tr("Backups"));
    metricsPanel = makeMetricsPanel({ { QStringLiteral("what"), QStringLiteral("storage") },
        { QStringLiteral("node"), node }, { QStringLiteral("name"), name } });
    tabs->addTab(metricsPanel, iconFor(QStringLiteral("metrics")), tr("Metrics"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(summary, 0);
    auto* barLayout = new QVBoxLayout;
    barLayout->setContentsMargins(8, 0, 8, 4);
    barLayout->addWidget(fillBar);
    layout->addLayout(barLayout);
    layout->addWidget(toolbar);
    layout->addWidget(tabs, 1);

    connect(readAgainAction, &QAction::triggered, this, &StorageTab::load);
    connect(addImageAction, &QAction::triggered, this, &StorageTab::chooseImage);
    // Inventory changes of other connections are ignored. A change of this one redraws only the
    // summary, bar and action; the tables keep their rows until load runs again, so a busy
    // inventory does not set off a round of requests each time.
    connect(&m_connections, &ConnectionList::inventoryChanged, this, [this](const QString& changed) {
        if (changed == this->connection)
            showStorage();
    });

    showStorage();
    load();
}

// The readings of this storage belong to a readings panel made with the window,
// the core, the connection and `target`; until it is part of the program the tab
// says where the readings will be and keeps the target for it.
MetricsPanel* StorageTab::makeMetricsPanel(const QJsonObject& target)
{
    return new MetricsPanel(m_host, m_connections, core, connection, target, parentWidget());
}

// Connection c, host n1 and storage local give "c|storage|n1|local". The host is part of the key
// because storages of the same name on two hosts are separate pages.
QString StorageTab::keyFor(const QString& connection, const QString& host, const QString& storage)
{
    return connection + QStringLiteral("|storage|") + host + QLatin1Char('|') + storage;
}

// Turns the server's content words into readable ones, in the order given: ["iso", "backup",
// "other"] becomes "CD images, backups, other". A word not known here is passed through as it
// came, so callers must escape the result before placing it in rich text. An empty list gives a
// dash.
QString StorageTab::contentText(const QJsonArray& content)
{
    QStringList words;
    for (const auto& element : content) {
        const QString word = element.toString();
        if (word == QLatin1String("images"))
            words.append(tr("virtual machine disks"));
        else if (word == QLatin1String("rootdir"))
            words.append(tr("container disks"));
        else if (word == QLatin1String("iso"))
            words.append(tr("CD images"));
        else if (word == QLatin1String("vztmpl"))
            words.append(tr("container templates"));
        else if (word == QLatin1String("backup"))
            words.append(tr("backups"));
        else if (word == QLatin1String("snippets"))
            words.append(tr("snippets"));
        else if (word == QLatin1String("import"))
            words.append(tr("imports"));
        else
            words.append(word);
    }
    return words.isEmpty() ? k_dash : words.join(QStringLiteral(", "));
}

QString StorageTab::key() const
{
    return keyFor(connection, node, name);
}

QString StorageTab::title() const
{
    return tr("%1 on %2").arg(name, node);
}

QIcon StorageTab::icon() const
{
    return iconFor(QStringLiteral("storage"));
}

// Holds the same three fields as the target of the readings panel. The connection is not among
// them, so whoever uses this state has to know it from elsewhere.
QJsonObject StorageTab::state() const
{
    return { { QStringLiteral("what"), QStringLiteral("storage") }, { QStringLiteral("node"), node },
        { QStringLiteral("name"), name } };
}

// Finds this storage in the connection's inventory afresh on each call, so nothing is held across
// inventory changes. Name and host must both match, as the same storage name can be listed once
// for each host. An empty object means that the connection or the storage is gone, and callers
// test for that.
QJsonObject StorageTab::storageRecord() const
{
    const Connection* record = m_connections.record(connection);
    if (!record)
        return {};
    for (const auto& element : record->storages) {
        QJsonObject storage = element.toObject();
        if (textOf(storage, "name") == name && textOf(storage, "node") == node)
            return storage;
    }
    return {};
}

void StorageTab::showStorage()
{
    // The first reason found wins: a running copy, then whatever supportText says against
    // creating, then a storage without "iso" among its contents. An empty reason enables the
    // action; any other becomes its tooltip. This is settled before the early returns below, so
    // the action is up to date even when the connection or the storage is missing.
    const QJsonObject storage = storageRecord();
    QString reason = copying ? tr("A CD image is being copied here now.")
                             : m_connections.supportText(connection, QStringLiteral("create"));
    if (reason.isEmpty() && !storage.value(QLatin1String("content")).toArray().contains(QStringLiteral("iso")))
        reason = tr("This storage does not keep CD images.");
    addImageAction->setEnabled(reason.isEmpty());
    addImageAction->setToolTip(reason.isEmpty()
            ? tr("Copy a CD image (.iso) from this computer onto this storage, to install guests from")
            : reason);

    const Connection* record = m_connections.record(connection);
    if (!record || !record->isSignedIn()) {
        // The summary is rich text, so names are escaped; a "<" in one would otherwise be read as
        // markup. The bar is left as it was, which the message allows for.
        summary->setText(tr("<b>%1</b>: %2 is not connected. What is shown may be out of date.")
                             .arg(name.toHtmlEscaped(), connection.toHtmlEscaped()));
        return;
    }
    // Tested only after the sign-in check, so that a lost connection is not reported as a storage
    // that has gone.
    if (storage.isEmpty()) {
        fillBar->hide();
        summary->setText(tr("<b>%1</b> is no longer on host %2.").arg(name.toHtmlEscaped(), node.toHtmlEscaped()));
        return;
    }

    const QJsonValue kind = storage.value(QLatin1String("kind"));
    const QJsonValue active = storage.value(QLatin1String("active"));
    QString availability = tr("state unknown");
    if (active.isBool())
        availability = active.toBool() ? tr("available") : tr("not available");
    const QJsonValue shared = storage.value(QLatin1String("shared"));
    // Each text brings its own leading space, so the summary has no stray gap when sharing is
    // unknown and this stays empty.
    QString sharing;
    if (shared.isBool())
        sharing = shared.toBool() ? tr(" Shared between hosts.") : tr(" On this host only.");
    const QJsonValue used = storage.value(QLatin1String("used"));
    const QJsonValue total = storage.value(QLatin1String("total"));
    // All nine values go in through a single arg call, which replaces the placeholders in one
    // pass. With chained calls, a storage name containing "%5" would itself be filled in by a
    // later value.
    summary->setText(tr("Storage <b>%1</b> on host %2 (%3): kind %4, %5.%6<br>Takes: %7.<br>%8 used of %9.")
                         .arg(name.toHtmlEscaped(), node.toHtmlEscaped(), connection.toHtmlEscaped(),
                             (kind.isString() ? kind.toString() : k_dash).toHtmlEscaped(), availability, sharing,
                             contentText(storage.value(QLatin1String("content")).toArray()).toHtmlEscaped(),
                             formatSize(used), formatSize(total)));

    // Without two numbers and a total above zero there is no share to work out, and the division
    // below would be by zero. The bar is hidden rather than shown empty, which would look like an
    // unused storage.
    if (!used.isDouble() || !total.isDouble() || total.toDouble() <= 0) {
        fillBar->hide();
        return;
    }
    const double share = used.toDouble() / total.toDouble();
    // 30 used of 40 gives a share of 0.75, so the bar stands at 750 and reads "75.0% used". Only
    // the bar is clamped: a share of 1.02 fills it to 1000 while the text says 102.0%.
    fillBar->setValue(static_cast<int>(std::clamp(share, 0.0, 1.0) * 1000));
    fillBar->setFormat(tr("%1% used").arg(QString::number(share * 100, 'f', 1)));
    fillBar->show();
}

// Starts up to three independent reads and returns before their answers are in. Without a
// signed-in connection it leaves the tables untouched, so rows read earlier stay visible under the
// summary's warning. Kinds of content the storage does not keep are answered here with a one-line
// row and no request.
void StorageTab::load()
{
    const QStringList diskHeaders = { tr("Guest"), tr("Disk"), tr("Size"), tr("Holds") };
    const QJsonObject storage = storageRecord();
    const QJsonArray content = storage.value(QLatin1String("content")).toArray();
    const Connection* record = m_connections.record(connection);
    if (!record || !record->isSignedIn())
        return;

    QList<QJsonObject> guests;
    // A guest on any host may have a disk on a shared storage, so all guests are asked; otherwise
    // only those on this host are. Whether a disk really lies here is decided in fillGuestDisks.
    const bool shared = isTrue(storage.value(QLatin1String("shared")));
    for (const auto& element : record->guests) {
        const QJsonObject entry = element.toObject();
        if (shared || textOf(entry.value(QLatin1String("guest")).toObject(), "node") == node)
            guests.append(entry);
    }
    // With nobody to ask, no answer would come to fill the table, so it is emptied here.
    if (guests.isEmpty()) {
        fillTable(disksTable, diskHeaders, {});
    } else {
        // One batch is shared by the callbacks of all guests and lives as long as one of them
        // holds it. The count is complete before the first request goes out, so no early answer
        // can bring it to zero while others are still to be asked.
        auto batch = std::make_shared<DiskBatch>();
        batch->waiting = int(guests.size());
        for (const QJsonObject& entry : guests) {
            core->ask(
                requests::hardware(connection, entry.value(QLatin1String("guest"))), this,
                [this, batch, entry](
                    const QJsonValue& ok, const QJsonObject& error) { fillGuestDisks(batch, entry, ok, error); },
                Core::ContextGone::stops);
        }
    }

    if (!content.contains(QStringLiteral("iso")) && !content.contains(QStringLiteral("vztmpl"))) {
        fillTable(imagesTable, { tr("Name"), tr("Kind"), tr("Size") },
            { { tr("(this storage keeps nothing to install from)"), QString(), QString() } });
    } else {
        // The request names only the connection, so the answer can cover other storages too;
        // fillImages picks out this one's.
        core->ask(
            requests::media(connection), this,
            [this](const QJsonValue& ok, const QJsonObject& error) { fillImages(ok, error); },
            Core::ContextGone::stops);
    }

    if (!content.contains(QStringLiteral("backup"))) {
        fillTable(backupsTable, { tr("Guest"), tr("Taken"), tr("Size"), tr("Protected"), tr("Notes") },
            { { tr("(this storage keeps no backups)"), QString(), QString(), QString(), QString() } });
    } else {
        core->ask(
            requests::backups(connection, name), this,
            [this](const QJsonValue& ok, const QJsonObject& error) { fillBackups(ok, error); },
            Core::ContextGone::stops);
    }
}

void StorageTab::fillImages(const QJsonValue& ok, const QJsonObject& error)
{
    const QStringList headers = { tr("Name"), tr("Kind"), tr("Size") };
    if (!error.isEmpty()) {
        // The error's text goes in the last column, so the failure is explained in the table
        // itself and old rows do not pass for current ones.
        fillTable(imagesTable, headers, { { tr("(could not be read)"), QString(), textOf(error, "text") } });
        return;
    }
    QList<QStringList> rows;
    for (const auto& element : ok.toArray()) {
        const QJsonObject medium = element.toObject();
        if (textOf(medium, "store") != name || textOf(medium, "node") != node)
            continue;
        // Anything whose kind is not "iso" is labelled a container template.
        rows.append({ textOf(medium, "name"),
            textOf(medium, "kind") == QLatin1String("iso") ? tr("CD image") : tr("container template"),
            formatSize(medium.value(QLatin1String("size"))) });
    }
    fillTable(imagesTable, headers, rows);
}

void StorageTab::fillBackups(const QJsonValue& ok, const QJsonObject& error)
{
    const QStringList headers = { tr("Guest"), tr("Taken"), tr("Size"), tr("Protected"), tr("Notes") };
    if (!error.isEmpty()) {
        fillTable(backupsTable, headers,
            { { tr("(could not be read)"), QString(), QString(), QString(), textOf(error, "text") } });
        return;
    }
    QList<QStringList> rows;
    for (const auto& element : ok.toObject().value(QLatin1String("backups")).toArray()) {
        const QJsonObject backup = element.toObject();
        const QJsonObject reference = backup.value(QLatin1String("backup")).toObject();
        const QString backupNode = textOf(reference, "node");
        // A backup that names no host is kept if the store matches; one that names another host is
        // left out. On the page for host a, references with host "a" or "" are listed and one with
        // "b" is not.
        if (textOf(reference, "store") != name || (!backupNode.isEmpty() && backupNode != node))
            continue;
        QString word = tr("guest");
        switch (guestKindFrom(textOf(backup, "guest_kind"))) {
        case GuestKind::vm:
            word = tr("virtual machine");
            break;
        case GuestKind::container:
            word = tr("container");
            break;
        case GuestKind::unknown:
            break;
        }
        const QJsonValue guestName = backup.value(QLatin1String("guest_name"));
        const QJsonValue guestId = backup.value(QLatin1String("guest_id"));
        // The name is preferred, then the id, then a dash. Only strings count, so an id sent as a
        // number also ends as a dash.
        QString guest = k_dash;
        if (guestName.isString())
            guest = guestName.toString();
        else if (guestId.isString())
            guest = guestId.toString();
        const QJsonValue protectedFlag = backup.value(QLatin1String("protected"));
        QString protection = k_dash;
        if (protectedFlag.isBool())
            protection = protectedFlag.toBool() ? tr("yes") : tr("no");
        rows.append({ tr("%1 %2").arg(word, guest), formatTime(backup.value(QLatin1String("time"))),
            formatSize(backup.value(QLatin1String("size"))), protection, textOf(backup, "notes") });
    }
    fillTable(backupsTable, headers, rows);
}

// Called once for each guest asked in load, in whatever order the answers come. Rows gather in the
// batch and the table is filled once, by the last answer: with three guests, waiting goes 3, 2, 1,
// 0 and the first two calls return early.
void StorageTab::fillGuestDisks(
    const std::shared_ptr<DiskBatch>& batch, const QJsonObject& guest, const QJsonValue& ok, const QJsonObject& error)
{
    if (!error.isEmpty())
        ++batch->unreadable;
    for (const auto& element : ok.toObject().value(QLatin1String("disks")).toArray()) {
        const QJsonObject disk = element.toObject();
        // A CD drive also refers to a file on a storage, but it is no disk of the guest. Disks on
        // other storages are dropped by name.
        if (isTrue(disk.value(QLatin1String("is_cd"))) || textOf(disk, "store") != name)
            continue;
        batch->rows.append({ guestLabel(guest), textOf(disk, "slot"), formatSize(disk.value(QLatin1String("size"))),
            textOf(disk, "volume") });
    }
    // Counted down for failed answers as well; otherwise one unreadable guest would keep the table
    // from ever being filled.
    --batch->waiting;
    if (batch->waiting > 0)
        return;
    QList<QStringList> rows = batch->rows;
    // Sorting makes the order independent of which guest answered first. Rows compare column by
    // column as text, guest first and then slot, so "scsi10" comes before "scsi2".
    std::sort(rows.begin(), rows.end(), [](const QStringList& a, const QStringList& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
    // Added after the sort so that it stays the last row.
    if (batch->unreadable > 0)
        rows.append({ tr("(%1 guests could not be read)").arg(batch->unreadable), QString(), QString(), QString() });
    fillTable(disksTable, { tr("Guest"), tr("Disk"), tr("Size"), tr("Holds") }, rows);
}

void StorageTab::chooseImage()
{
    const QString file = m_host.askOpenFile(this, tr("CD Image to Add to %1").arg(name),
        QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), tr("CD images (*.iso)"));
    if (!file.isEmpty())
        addImage(file);
}

void StorageTab::addImage(const QString& file)
{
    const QString fileName = QFileInfo(file).fileName();
    // Set before showStorage, which reads it to disable the add action, so that a second copy is
    // not started from the toolbar while this one runs.
    copying = true;
    showStorage();
    const QJsonObject change { { QStringLiteral("change"), QStringLiteral("media_add") },
        { QStringLiteral("node"), node }, { QStringLiteral("store"), name }, { QStringLiteral("file"), file },
        { QStringLiteral("wait"), k_copyWaitSeconds } };
    // The copy goes on in the core when the page is closed meanwhile.
    m_host.applyChange(connection, change, tr("Copy %1 to %2. A large image takes some minutes").arg(fileName, name),
        [page = QPointer<StorageTab>(this)](bool) {
            // The QPointer becomes null when the tab is destroyed, so a late callback touches
            // nothing.
            if (!page)
                return;
            // Cleared before showStorage, or the action would stay disabled. The outcome is not
            // looked at: the flag is cleared and the tables are read again after a failed copy
            // too.
            page->copying = false;
            page->showStorage();
            page->load();
        });
}

} // namespace stallwick::gui
