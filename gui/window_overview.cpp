// The Overview tab: what the tree has current (a connection, one of its hosts,
// a group or the Favourites) or the busiest guests of every signed-in
// connection, as a label above a table of guests. Built from the window's
// records alone; nothing is asked of the bridge.

#include "gui/backup_panel.hpp"
#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QJsonArray>
#include <QLabel>
#include <QTabWidget>
#include <QTableWidget>

#include <algorithm>

namespace stallwick::gui {

namespace {

// For text that goes into the rich-text label: a name such as a<b must show as written and not be
// read as markup.
QString escaped(const QJsonObject& object, const char* key)
{
    return textOf(object, key).toHtmlEscaped();
}

QString hostOf(const QJsonObject& guest)
{
    return textOf(guest.value(QLatin1String("guest")).toObject(), "node");
}

// A JSON number such as 4 gives "4"; a missing, null or text value gives the dash, so that unknown
// is not shown as 0.
QString countText(const QJsonValue& value)
{
    return value.isDouble() ? QString::number(value.toInteger()) : k_dash;
}

// Built once, at the first call, and kept, so the translation in force then is the one used. The
// eleven titles must stay in the order of the cells guestRow() returns.
const QStringList& overviewHeaders()
{
    static const QStringList headers = [] {
        QStringList list;
        for (const char* text : { QT_TRANSLATE_NOOP("Window", "ID"), QT_TRANSLATE_NOOP("Window", "Name"),
                 QT_TRANSLATE_NOOP("Window", "Kind"), QT_TRANSLATE_NOOP("Window", "Node"),
                 QT_TRANSLATE_NOOP("Window", "State"), QT_TRANSLATE_NOOP("Window", "CPUs"),
                 QT_TRANSLATE_NOOP("Window", "CPU"), QT_TRANSLATE_NOOP("Window", "Memory"),
                 QT_TRANSLATE_NOOP("Window", "Disk"), QT_TRANSLATE_NOOP("Window", "Up for"),
                 QT_TRANSLATE_NOOP("Window", "Tags") })
            list.append(QCoreApplication::translate("Window", text));
        return list;
    }();
    return headers;
}

// For lists that mix connections: host node1 of connection lab reads "node1 (lab)". A list of one
// connection shows the host alone.
QString placeText(const Window::Target& target)
{
    return Window::tr("%1 (%2)").arg(hostOf(target.guest), target.connection);
}

// Sort key for busierThan(). A running guest gives its CPU use, a running one without a figure -1
// and one that is not running -2, so an idle guest at 0 still comes before an unknown one, and a
// stopped one comes last.
double busyKey(const QJsonObject& guest)
{
    if (powerStateOf(guest) != PowerState::running)
        return -2;
    const QJsonValue cpu = guest.value(QLatin1String("cpu_usage"));
    return cpu.isDouble() ? cpu.toDouble() : -1;
}

double memoryInUse(const QJsonObject& guest)
{
    const QJsonValue used = guest.value(QLatin1String("mem_used"));
    return used.isDouble() ? used.toDouble() : 0;
}

} // namespace

// The cells follow overviewHeaders() one for one. The caller words the place, since only it knows
// whether the list spans several connections. The text is not escaped, as it is meant for table
// cells and not for the rich-text label.
QStringList guestRow(const QJsonObject& guest, const QString& place)
{
    const QJsonObject ref = guest.value(QLatin1String("guest")).toObject();
    const QJsonValue id = ref.value(QLatin1String("id"));
    const QJsonValue name = guest.value(QLatin1String("name"));
    QStringList tags;
    for (const auto& tag : guest.value(QLatin1String("tags")).toArray())
        tags.append(tag.toString());
    return { id.isString() ? id.toString() : QString(), name.isString() ? name.toString() : k_dash,
        guestKindOf(ref) == GuestKind::vm ? Window::tr("virtual machine") : Window::tr("container"), place,
        stateText(guest), countText(guest.value(QLatin1String("cpu_count"))),
        formatPercent(guest.value(QLatin1String("cpu_usage"))),
        Window::tr("%1 of %2")
            .arg(formatSize(guest.value(QLatin1String("mem_used"))), formatSize(guest.value(QLatin1String("mem_max")))),
        formatSize(guest.value(QLatin1String("disk_max"))), formatUptime(guest.value(QLatin1String("uptime"))),
        tags.join(QStringLiteral(", ")) };
}

// Compares CPU first and memory in use second: of two guests at 0.5, the one using 2 GB comes
// before the one using 1 GB. Stopped guests all share the key -2, so memory alone orders them.
// Equal guests give false both ways, which std::stable_sort requires of its comparison.
bool busierThan(const Window::Target& a, const Window::Target& b)
{
    const double keyA = busyKey(a.guest);
    const double keyB = busyKey(b.guest);
    if (keyA != keyB)
        return keyA > keyB;
    return memoryInUse(a.guest) > memoryInUse(b.guest);
}

void Window::connectOverview()
{
    connect(overviewTable, &QTableWidget::cellActivated, this, [this](int row, int) { openOverviewRow(row); });
    connect(busiestAction, &QAction::triggered, this, [this] {
        // Set before showOverview() runs, because that reads the flag to choose the busiest list
        // over the tree's current row.
        busiestShown = true;
        mainTabs->setCurrentIndex(0);
        showOverview();
    });
}

// Row n of the table stands for overviewTargets[n], a pairing that showOverview() sets up. A row
// outside the list is ignored.
void Window::openOverviewRow(int row)
{
    if (row < 0 || row >= overviewTargets.size())
        return;
    // A copy, so that the target stays valid if opening the guest leads to the overview being
    // filled again.
    const Target target = overviewTargets.at(row);
    openGuest(target.connection, target.guest);
}

// Collects the selection and the records the overview depends on; showOverview() keeps the result
// in m_overviewShown. The choice between busiest, group and single connection must stay in step
// with the branches there, or the kept source would not describe what is on screen.
Window::OverviewSource Window::overviewSource() const
{
    OverviewSource source;
    const TreeRow* current = treeModel->rowAt(tree->selectionModel()->currentIndex());
    source.busiest = busiestShown;
    if (current) {
        source.connection = current->connection;
        source.host = current->node;
        source.group = current->group;
        // A group name alone is not enough: the row must also sit directly under the root to count
        // as the group's own row.
        source.groupRow = current->parent == &treeModel->root() && !current->group.isEmpty();
    }
    if (source.busiest) {
        source.records = m_connectionList.records();
    } else if (source.groupRow) {
        for (const auto& child : current->children)
            source.members.append({ child->connection, child->guest });
    } else if (const Connection* record = connectionRecord(source.connection)) {
        source.records.insert(source.connection, *record);
    }
    return source;
}

// Rebuilds label and table from the records. Each branch sets the label and adds to
// overviewTargets and rows in the same order, because openOverviewRow() finds the guest by row
// number. Busiest wins over the tree's row, then a group, then a connection or one of its hosts.
void Window::showOverview()
{
    m_overviewShown = overviewSource();
    const TreeRow* current = treeModel->rowAt(tree->selectionModel()->currentIndex());
    const QString connection = current ? current->connection : QString();
    const QString host = current ? current->node : QString();
    const QString group = current ? current->group : QString();
    const Connection* record = connectionRecord(connection);
    // The Backups tab follows the same connection.
    if (backupPanel)
        backupPanel->setConnection(connection);
    overviewTargets.clear();
    QList<QStringList> rows;

    if (busiestShown) {
        int signedIn = 0;
        for (auto it = m_connectionList.records().cbegin(); it != m_connectionList.records().cend(); ++it) {
            if (!it->isSignedIn())
                continue;
            ++signedIn;
            // Templates are left out, as they do not run. A guest without the flag counts as an
            // ordinary one, since toBool() on a missing value is false.
            for (const auto& element : it->guests) {
                const QJsonObject guest = element.toObject();
                if (!guest.value(QLatin1String("is_template")).toBool())
                    overviewTargets.append({ it.key(), guest });
            }
        }
        // Sorted before the rows are made, so that both lists share one order. The stable sort
        // keeps guests that compare equal in the order of the records, so they do not swap places
        // between refreshes.
        std::stable_sort(overviewTargets.begin(), overviewTargets.end(), busierThan);
        // The second number counts signed-in connections even if they have no guests: two of them
        // with 3 and 0 guests read as 3 guests of 2 connections.
        overviewText->setText(tr("<b>Busiest guests</b>: the %1 guests of the %2 connections that are signed in, by "
                                 "CPU in use. Choose anything in the tree to go back.")
                                  .arg(overviewTargets.size())
                                  .arg(signedIn));
        for (const Target& target : overviewTargets)
            rows.append(guestRow(target.guest, placeText(target)));
    } else if (current && current->parent == &treeModel->root() && !group.isEmpty()) {
        overviewText->setText(group == k_favouritesKey
                ? tr("<b>Favourites</b>: the guests you marked, from every connection that is signed in.")
                : tr("<b>%1</b>: a group of your own. It only arranges the tree here; nothing on a server is moved.")
                      .arg(group.toHtmlEscaped()));
        // The members keep the tree's order and are not filtered, so a template in a group is
        // listed here although the busiest list drops it.
        for (const auto& child : current->children) {
            const Target target { child->connection, child->guest };
            overviewTargets.append(target);
            rows.append(guestRow(target.guest, placeText(target)));
        }
    } else if (record) {
        const QString name = connection.toHtmlEscaped();
        QString text;
        // Tested first, so a connection that is being made shows only that, whatever problem its
        // record holds.
        if (record->signIn == SignIn::connecting) {
            text = tr("<b>%1</b>: connecting\u2026").arg(name);
        } else if (record->isSignedIn()) {
            const QString access = record->readOnly ? tr("Read-only: Stallwick will not change anything here.")
                                                    : tr("Changes are allowed.");
            // A server that names no account (libvirt on this computer without USER set) leaves
            // the account out rather than naming nobody.
            const QString identity = escaped(record->server, "identity");
            // All values go into one arg() call, which fills the places in a single pass. With
            // chained calls, a %1 inside a server's own text would be taken for a place to fill.
            text = identity.isEmpty()
                ? tr("<b>%1</b>: %2 %3. %4")
                      .arg(name, escaped(record->server, "product"), escaped(record->server, "version"), access)
                : tr("<b>%1</b>: %2 %3, signed in as %4. %5")
                      .arg(name, escaped(record->server, "product"), escaped(record->server, "version"), identity,
                          access);
            for (const auto& element : record->nodes) {
                const QJsonObject node = element.toObject();
                // With a connection's row the host is empty and each node gets a line; with a
                // host's row only the node of that name does. Storages and guests below follow the
                // same rule.
                if (!host.isEmpty() && textOf(node, "name") != host)
                    continue;
                text += tr("<br>Host <b>%1</b>: %2, %3 CPUs at %4, memory %5 of %6, up for %7.")
                            .arg(escaped(node, "name"), escaped(node, "status"),
                                countText(node.value(QLatin1String("cpu_count"))),
                                formatPercent(node.value(QLatin1String("cpu_usage"))),
                                formatSize(node.value(QLatin1String("mem_used"))),
                                formatSize(node.value(QLatin1String("mem_total"))),
                                formatUptime(node.value(QLatin1String("uptime"))));
            }
            for (const auto& element : record->storages) {
                const QJsonObject storage = element.toObject();
                if (!host.isEmpty() && textOf(storage, "node") != host)
                    continue;
                // Three answers are kept apart: a missing or non-boolean value is unknown, where
                // toBool() alone would report it as not available.
                const QJsonValue active = storage.value(QLatin1String("active"));
                const QString availability = !active.isBool() ? tr("state unknown")
                    : active.toBool()                         ? tr("available")
                                                              : tr("not available");
                const QJsonValue kind = storage.value(QLatin1String("kind"));
                text += tr("<br>Storage <b>%1</b> on %2 (%3): %4, %5 used of %6.")
                            .arg(escaped(storage, "name"), escaped(storage, "node"),
                                kind.isString() ? kind.toString().toHtmlEscaped() : k_dash, availability,
                                formatSize(storage.value(QLatin1String("used"))),
                                formatSize(storage.value(QLatin1String("total"))));
            }
            // These notes explain why tasks or guests may seem to be missing; other providers get
            // none.
            const Provider provider = record->provider;
            if (provider == Provider::libvirt)
                text += tr("<br>libvirt keeps no list of tasks: Recent Tasks shows what Stallwick did here since it "
                           "connected.");
            else if (provider == Provider::hyperv)
                text += tr("<br>Hyper-V keeps no list of tasks Stallwick can read: Recent Tasks shows what Stallwick "
                           "did here since it connected.");
            else if (provider == Provider::backupServer)
                text += tr("<br>A Backup Server has no guests of its own. What it keeps is on the Backups tab.");
            // A signed-in connection can still hold a problem. What was last read stays on show,
            // with a warning that it may be old.
            if (!record->problem.isEmpty())
                text += tr("<br><b>%1</b> What is shown may be out of date.").arg(record->problem.toHtmlEscaped());
        } else if (!record->problem.isEmpty()) {
            text = tr("<b>%1</b> could not connect: %2").arg(name, record->problem.toHtmlEscaped());
        } else {
            text = tr("<b>%1</b> is not connected. Double-click it, or choose File, Connect.").arg(name);
        }
        overviewText->setText(text);
        // Runs for each sign-in state, not only when signed in: whatever guests the record holds
        // are listed under the label. The place is the host alone, since all of them belong to one
        // connection.
        for (const auto& element : record->guests) {
            const QJsonObject guest = element.toObject();
            if (!host.isEmpty() && hostOf(guest) != host)
                continue;
            overviewTargets.append({ connection, guest });
            rows.append(guestRow(guest, hostOf(guest)));
        }
    } else {
        overviewText->setText(tr("<b>No connections yet.</b> Choose File, Add Connection to save one."));
    }
    // Also reached with no rows, as when there is no connection, so the table is brought in line
    // with the emptied overviewTargets.
    fillTable(overviewTable, overviewHeaders(), rows);
}

} // namespace stallwick::gui
