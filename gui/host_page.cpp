/*
 * Shows one host of a connection as a summary above its guests, storage, tasks and readings.
 * showHost rebuilds the summary and the first two tables from the connection's record, once at
 * construction and again after each inventory change of that connection. Tasks need a request of
 * their own, so loadTasks runs only while their tab is in front, and fillTasks keeps those of this
 * host. Opening a guest or storage row starts from the text in column 0, so that column must stay
 * the guest's id and the storage's name.
 */
#include "gui/host_page.hpp"

#include "gui/connection_list.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/metrics_panel.hpp"
#include "gui/page_host.hpp"
#include "gui/requests.hpp"
#include "gui/storage_page.hpp"
#include "gui/words.hpp"

#include <QJsonArray>
#include <QLabel>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace stallwick::gui {

namespace {

// Sent with a request for the whole connection; fillTasks picks out this host afterwards, so the
// table may hold far fewer rows.
constexpr int k_taskLimit = 200;

// A JSON number as a whole number (its fraction dropped), else the dash. No
// integer conversion: a server's number may be of any size.
QString countText(const QJsonValue& value)
{
    if (!value.isDouble())
        return k_dash;
    // Format 'f' with no decimals avoids exponents: 3.9 gives "3", and 1e20 is written out in
    // full.
    return QString::number(std::trunc(value.toDouble()), 'f', 0);
}

} // namespace

HostTab::HostTab(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
    const QString& node, QWidget* parent)
    : Page(parent)
    , node(node)
    , core(core)
    , m_host(host)
    , m_connections(connections)
{
    // The parameter hides the inherited member, hence `this->`. It has to be set before
    // makeMetricsPanel and showHost, which both read the member.
    this->connection = connection;

    summary = makeTextLabel({}, 6);

    guestsTable = new QTableWidget;
    guestsTable->setAccessibleName(tr("Guests on this host"));
    storageTable = new QTableWidget;
    storageTable->setAccessibleName(tr("Storage of this host"));
    tasksTable = new QTableWidget;
    tasksTable->setAccessibleName(tr("Recent tasks on this host"));
    for (QTableWidget* table : { guestsTable, storageTable, tasksTable })
        setUpTable(table);

    tabs = new QTabWidget;
    tabs->addTab(guestsTable, iconFor(QStringLiteral("vm")), tr("Guests"));
    tabs->addTab(storageTable, iconFor(QStringLiteral("storage")), tr("Storage"));
    tabs->addTab(tasksTable, iconFor(QStringLiteral("tasks")), tr("Tasks"));
    // The "what" of this target decides which charts the panel makes: "node" gives CPU, memory and
    // network, without disk activity.
    metricsPanel
        = makeMetricsPanel({ { QStringLiteral("what"), QStringLiteral("node") }, { QStringLiteral("node"), node } });
    tabs->addTab(metricsPanel, iconFor(QStringLiteral("metrics")), tr("Metrics"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(summary, 0);
    layout->addWidget(tabs, 1);

    // Connected after the tabs were added, because adding the first tab already changes the
    // current one. From here on the tasks are read each time their tab comes to the front.
    connect(tabs, &QTabWidget::currentChanged, this, [this] {
        if (tasksInFront())
            loadTasks();
    });
    connect(guestsTable, &QTableWidget::cellActivated, this, [this](int row, int) { openGuestRow(row); });
    connect(storageTable, &QTableWidget::cellActivated, this, [this](int row, int) { openStorageRow(row); });
    // The signal comes for every connection of the list, so changes of the others are dropped
    // first. The tables made from the record are refreshed even behind another tab, since that
    // costs no request.
    connect(&m_connections, &ConnectionList::inventoryChanged, this, [this](const QString& changed) {
        if (changed != this->connection)
            return;
        showHost();
        if (tasksInFront())
            loadTasks();
    });

    showHost();
}

// The readings of this host belong to a readings panel made with the window, the
// core, the connection and `target`; until it is part of the program the tab
// says where the readings will be and keeps the target for it.
MetricsPanel* HostTab::makeMetricsPanel(const QJsonObject& target)
{
    // The parent given here does not last: addTab places the panel inside the tab widget, which
    // owns it from then on.
    return new MetricsPanel(m_host, m_connections, core, connection, target, parentWidget());
}

QString HostTab::keyFor(const QString& connection, const QString& host)
{
    return connection + QStringLiteral("|host|") + host;
}

QString HostTab::key() const
{
    return keyFor(connection, node);
}

QString HostTab::title() const
{
    return node;
}

QIcon HostTab::icon() const
{
    return iconFor(QStringLiteral("node"));
}

QJsonObject HostTab::state() const
{
    return { { QStringLiteral("what"), QStringLiteral("host") }, { QStringLiteral("node"), node } };
}

// Compares the widget and not a tab number, so the tabs can be reordered without touching this.
bool HostTab::tasksInFront() const
{
    return tabs->currentWidget() == tasksTable;
}

// Both early returns change only the summary and leave the tables with their last contents, which
// is why the first text warns that they may be out of date. Names are escaped because the summary
// is rich text.
void HostTab::showHost()
{
    const Connection* record = m_connections.record(connection);
    if (!record || !record->isSignedIn()) {
        summary->setText(tr("<b>%1</b>: %2 is not connected. What is shown may be out of date.")
                             .arg(node.toHtmlEscaped(), connection.toHtmlEscaped()));
        return;
    }
    QJsonObject host;
    for (const auto& element : record->nodes) {
        if (textOf(element.toObject(), "name") == node) {
            host = element.toObject();
            break;
        }
    }
    // A matching entry holds at least its name, so an empty object means that the record no longer
    // lists this host.
    if (host.isEmpty()) {
        summary->setText(tr("<b>%1</b> is no longer on the server.").arg(node.toHtmlEscaped()));
        return;
    }

    // Both counts cover only guests placed on this host, and only the running state raises the
    // second. Five guests, of which two run and one is paused, read as "2 of its 5".
    int total = 0;
    int running = 0;
    QList<QStringList> guestRows;
    for (const auto& element : record->guests) {
        const QJsonObject entry = element.toObject();
        const QJsonObject reference = entry.value(QLatin1String("guest")).toObject();
        if (textOf(reference, "node") != node)
            continue;
        ++total;
        if (powerStateOf(entry) == PowerState::running)
            ++running;
        // A name that is missing or null is shown as the dash and not as an empty cell.
        const QJsonValue name = entry.value(QLatin1String("name"));
        guestRows.append({ textOf(reference, "id"), name.isString() ? name.toString() : k_dash,
            guestKindOf(reference) == GuestKind::vm ? tr("virtual machine") : tr("container"), stateText(entry),
            countText(entry.value(QLatin1String("cpu_count"))), formatPercent(entry.value(QLatin1String("cpu_usage"))),
            tr("%1 of %2")
                .arg(formatSize(entry.value(QLatin1String("mem_used"))),
                    formatSize(entry.value(QLatin1String("mem_max")))),
            formatSize(entry.value(QLatin1String("disk_max"))), formatUptime(entry.value(QLatin1String("uptime"))) });
    }

    // All ten values are filled in by one call, so a percent sign in a name is not taken for a
    // place marker. "%10" is read as marker ten, not as "%1" followed by a zero.
    summary->setText(
        tr("Host <b>%1</b> (%2): %3. %4 CPUs, in use %5. Memory: %6 of %7. Up for %8.<br>"
           "%9 of its %10 guests are running.")
            .arg(node.toHtmlEscaped(), connection.toHtmlEscaped(), textOf(host, "status").toHtmlEscaped(),
                countText(host.value(QLatin1String("cpu_count"))),
                formatPercent(host.value(QLatin1String("cpu_usage"))),
                formatSize(host.value(QLatin1String("mem_used"))), formatSize(host.value(QLatin1String("mem_total"))),
                formatUptime(host.value(QLatin1String("uptime"))), QString::number(running), QString::number(total)));
    fillTable(guestsTable,
        { tr("ID"), tr("Name"), tr("Kind"), tr("State"), tr("CPUs"), tr("CPU"), tr("Memory"), tr("Disk"),
            tr("Up for") },
        guestRows);

    QList<QStringList> storageRows;
    for (const auto& element : record->storages) {
        const QJsonObject storage = element.toObject();
        if (textOf(storage, "node") != node)
            continue;
        const QJsonValue kind = storage.value(QLatin1String("kind"));
        const QJsonValue active = storage.value(QLatin1String("active"));
        // Three outcomes: true and false have their words, and anything that is not a boolean
        // keeps the dash, so an unknown state is not shown as "not available".
        QString state = k_dash;
        if (active.isBool())
            state = active.toBool() ? tr("available") : tr("not available");
        storageRows.append({ textOf(storage, "name"), kind.isString() ? kind.toString() : k_dash, state,
            formatSize(storage.value(QLatin1String("used"))), formatSize(storage.value(QLatin1String("total"))),
            StorageTab::contentText(storage.value(QLatin1String("content")).toArray()) });
    }
    fillTable(
        storageTable, { tr("Storage"), tr("Kind"), tr("State"), tr("Used"), tr("Size"), tr("Takes") }, storageRows);
}

// Without a signed-in connection nothing is asked and the table keeps its last list. The page is
// handed over as the context because the callback uses `this` and must not run once the page is
// gone.
void HostTab::loadTasks()
{
    const Connection* record = m_connections.record(connection);
    if (!record || !record->isSignedIn())
        return;
    core->ask(
        requests::tasks(connection, k_taskLimit), this,
        [this](const QJsonValue& ok, const QJsonObject& error) { fillTasks(ok, error); }, Core::ContextGone::stops);
}

void HostTab::fillTasks(const QJsonValue& ok, const QJsonObject& error)
{
    const QStringList headers = { tr("Started"), tr("Task"), tr("Target"), tr("User"), tr("Result") };
    QList<QStringList> rows;
    // An error replaces the list with a single row that carries its text in the result column, so
    // the reason is seen in the tab itself.
    if (!error.isEmpty()) {
        rows.append({ tr("(could not be read)"), QString(), QString(), QString(), textOf(error, "text") });
        fillTable(tasksTable, headers, rows);
        return;
    }
    for (const auto& element : ok.toArray()) {
        const QJsonObject task = element.toObject();
        if (textOf(task, "node") != node)
            continue;
        const QJsonObject outcome = task.value(QLatin1String("state")).toObject();
        // Stays in place only for an unknown outcome that has no detail; the other cases below
        // overwrite it.
        QString result = tr("no result given");
        switch (taskStateOf(outcome)) {
        case TaskState::ok:
            result = tr("done");
            break;
        case TaskState::running:
            result = tr("running");
            break;
        case TaskState::failed:
            result = tr("failed: %1").arg(textOf(outcome, "detail"));
            break;
        case TaskState::unknown:
            if (outcome.contains(QLatin1String("detail")))
                result = tr("outcome unknown: %1").arg(textOf(outcome, "detail"));
            break;
        }
        rows.append({ formatTime(task.value(QLatin1String("started"))), textOf(task, "kind"), textOf(task, "target"),
            textOf(task, "user"), result });
    }
    fillTable(tasksTable, headers, rows);
}

// Looks the guest up by the id in the row and by this host. The row number cannot serve as an
// index into the record, because guests of other hosts were skipped when the table was filled. The
// result is empty when the guest has left the record or this host since then.
QJsonObject HostTab::guestOfRow(int row) const
{
    const QTableWidgetItem* cell = guestsTable->item(row, 0);
    const Connection* record = m_connections.record(connection);
    if (!cell || !record)
        return {};
    for (const auto& element : record->guests) {
        QJsonObject entry = element.toObject();
        const QJsonObject reference = entry.value(QLatin1String("guest")).toObject();
        if (textOf(reference, "id") == cell->text() && textOf(reference, "node") == node)
            return entry;
    }
    return {};
}

void HostTab::openGuestRow(int row)
{
    const QJsonObject entry = guestOfRow(row);
    if (!entry.isEmpty())
        m_host.openGuest(connection, entry);
}

// Passes on the name as shown, without a look into the record; a row without a first cell does
// nothing.
void HostTab::openStorageRow(int row)
{
    if (const QTableWidgetItem* cell = storageTable->item(row, 0))
        m_host.openStorage(connection, node, cell->text());
}

} // namespace stallwick::gui
