// The Infrastructure tree: its view's measures and events, and the rows the window builds in it
// from the connections' inventory (connections, their hosts, guests and storage, and the groups),
// keeping folds and the selection across a rebuild.

#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/tree_delegate.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalBlocker>

#include <cmath>

namespace stallwick::gui {

namespace {

// 100 x used / total, halves away from zero.
QString usageText(const QJsonObject& storage)
{
    // Only an explicit false counts as not available; a missing or non-boolean value goes on to
    // the figures.
    const QJsonValue active = storage.value(QLatin1String("active"));
    if (active.isBool() && !active.toBool())
        return QCoreApplication::translate("Window", "not available");
    const QJsonValue used = storage.value(QLatin1String("used"));
    const QJsonValue total = storage.value(QLatin1String("total"));
    // Without both numbers and a total above zero there is no share to give, and the division
    // below would have no meaning. The text is then empty.
    if (!used.isDouble() || !total.isDouble() || total.toDouble() <= 0)
        return {};
    // For example, 5 used of 8 is 62.5, shown as "63% used".
    const double share = std::round(100 * used.toDouble() / total.toDouble());
    return QCoreApplication::translate("Window", "%1% used").arg(QString::number(share, 'f', 0));
}

// A guest's row: its name, state and icon, and where it runs. Its identity is the caller's
// to set, once the row is whole.
std::unique_ptr<TreeRow> guestRow(const QString& connection, const QString& node, const QJsonObject& guest)
{
    auto row = std::make_unique<TreeRow>();
    row->text[0] = guestLabel(guest);
    row->text[1] = stateText(guest);
    row->iconName = guestIconName(guest);
    row->connection = connection;
    row->node = node;
    row->guest = guest;
    return row;
}

} // namespace

int GuestTree::rowsWidth(int column, int limit) const
{
    const QAbstractItemModel* rows = model();
    if (!rows)
        return 0;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    int widest = 0;
    int seen = 0;
    // Depth first through the rows a user can see: those under expanded rows.
    QList<std::pair<QModelIndex, int>> waiting { { QModelIndex(), 0 } };
    // `limit` bounds how many rows are measured, so a large tree gives the widest of those seen.
    // Children are pushed last to first, so taking from the end goes into the topmost one first.
    // Folded rows are pushed as well and dropped when taken; the invalid root index is always
    // entered.
    while (!waiting.isEmpty() && seen < limit) {
        const auto [parent, depth] = waiting.takeLast();
        if (parent.isValid() && !isExpanded(parent))
            continue;
        for (int r = rows->rowCount(parent) - 1; r >= 0 && seen < limit; --r, ++seen) {
            const QModelIndex row = rows->index(r, 0, parent);
            // Only the first column is indented. With an indentation of 20 and decorated roots, a
            // top row adds 20 and its child 40.
            const int indent = column == 0 ? indentation() * (depth + (rootIsDecorated() ? 1 : 0)) : 0;
            widest = std::max(widest, indent + itemDelegate()->sizeHint(option, row.siblingAtColumn(column)).width());
            if (rows->hasChildren(row))
                waiting.append({ row, depth + 1 });
        }
    }
    return widest;
}

void GuestTree::changeEvent(QEvent* event)
{
    QTreeView::changeEvent(event);
    if (event->type() != QEvent::FontChange && event->type() != QEvent::StyleChange)
        return;
    // The delegate's sizes must be forgotten before lookChanged goes out, or a listener that
    // measures rows would get those of the old font or style.
    if (auto* delegate = qobject_cast<TreeDelegate*>(itemDelegate()))
        delegate->forgetSizes();
    emit lookChanged();
}

void GuestTree::mousePressEvent(QMouseEvent* event)
{
    // The base class goes first, so the selection has already followed the press when rowPressed
    // is emitted. The signal also comes for a press on the row that is already current, where the
    // selection model reports no change.
    QTreeView::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid())
        emit rowPressed(index);
}

void Window::rememberFolds()
{
    // A filtered tree has its rows opened by putBackFoldsAndSelection, not by the user. Recording
    // that would wipe the folds to return to once the search is cleared.
    if (treeFiltered)
        return;
    walkRows([this](const TreeRow& row) {
        // A row without children has no fold to read, so its earlier entry stays. A connection
        // that loses its hosts for a while is folded again when they return.
        if (row.children.empty())
            return;
        if (tree->isExpanded(treeModel->indexOf(&row)))
            folded.remove(row.foldKey);
        else
            folded.insert(row.foldKey);
    });
}

void Window::walkRows(const std::function<void(const TreeRow&)>& visit) const
{
    // Visits a row before its children, and never the root itself. The walk goes over the model's
    // live rows, so `visit` must not add or remove any.
    std::function<void(const TreeRow&)> walk = [&](const TreeRow& row) {
        for (const auto& child : row.children) {
            visit(*child);
            walk(*child);
        }
    };
    walk(treeModel->root());
}

std::unique_ptr<TreeRow> Window::groupRow(const QString& key, const QString& label, const QString& iconName,
    const QStringList& members, const QString& needle)
{
    auto row = std::make_unique<TreeRow>();
    row->text[0] = label;
    row->iconName = iconName;
    row->group = key;
    const QSet<QString> wanted(members.begin(), members.end());
    int count = 0;
    for (auto it = m_connectionList.records().cbegin(); it != m_connectionList.records().cend(); ++it) {
        for (const auto& element : it->guests) {
            const QJsonObject guest = element.toObject();
            if (!wanted.contains(memberKey(it.key(), guest)))
                continue;
            // Counted before the search filter, so the text tells how many members were found, not
            // how many match. With 3 members, 2 of them in the inventory and 1 matching the
            // search, it still reads "2 of 3 reachable".
            ++count;
            if (!guestMatches(needle, guest))
                continue;
            auto child = guestRow(it.key(), textOf(guest.value(QLatin1String("guest")).toObject(), "node"), guest);
            child->group = key;
            child->tip[0] = tr("%1 on host %2 (%3)").arg(child->text[0], child->node, it.key());
            // The identity is worked out from the row, so its group and other fields have to be
            // set by now.
            child->identity = treeItemIdentity(*child);
            row->add(std::move(child));
        }
    }
    row->text[1] = count == members.size() ? tr("%1 in all").arg(count)
                                           : tr("%1 of %2 reachable").arg(count).arg(members.size());
    row->tip[0] = key == k_favouritesKey
        ? tr("Guests you marked as favourites. This only arranges the tree here.")
        : tr("A group of your own. It only arranges the tree here; nothing on a server is moved.");
    // The group's row is returned even when the search leaves it no children.
    row->identity = treeItemIdentity(*row);
    row->foldKey = treeItemKey(*row);
    return row;
}

std::unique_ptr<TreeRow> Window::connectionRow(
    const QString& name, const Connection& record, const QString& needle, RowsBelow below)
{
    auto row = std::make_unique<TreeRow>();
    row->text[0] = name;
    // The order of these tests matters: an attempt under way hides an earlier problem, and a
    // problem turns the text to "failed" only while the connection is not signed in.
    if (record.signIn == SignIn::connecting)
        row->text[1] = tr("connecting\u2026");
    else if (record.isSignedIn())
        row->text[1] = record.readOnly ? tr("read-only") : tr("changes allowed");
    else
        row->text[1] = record.problem.isEmpty() ? tr("not connected") : tr("failed");
    row->iconName = QStringLiteral("connection");
    row->connection = name;
    const QString host = textOf(record.profile, "host");
    const int port = record.profile.value(QLatin1String("port")).toInt();
    // A problem takes the tip over from the address. A missing port reads as 0, and then the host
    // stands alone.
    row->tip[0] = !record.problem.isEmpty() ? record.problem
        : port != 0                         ? QStringLiteral("%1:%2").arg(host).arg(port)
                                            : host;
    row->tip[1] = record.problem;
    row->identity = treeItemIdentity(*row);
    row->foldKey = treeItemKey(*row);
    // The connection's own texts are made anew either way. With `keep` the row carries no
    // children, only the mark that those already in the tree are to stay, so the caller must know
    // that their source is unchanged.
    if (below == RowsBelow::keep) {
        row->keepChildren = true;
        return row;
    }

    // Guests and storage by host, so each host takes its own in one pass.
    QHash<QString, QList<QJsonObject>> guestsOf;
    for (const auto& element : record.guests) {
        const QJsonObject guest = element.toObject();
        guestsOf[textOf(guest.value(QLatin1String("guest")).toObject(), "node")].append(guest);
    }
    QHash<QString, QList<QJsonObject>> storagesOf;
    // A search looks for guests, so storage rows are left out while it is on. This reads
    // treeFiltered, which fillTree has to set before it builds rows.
    if (!treeFiltered) {
        for (const auto& element : record.storages) {
            const QJsonObject storage = element.toObject();
            storagesOf[textOf(storage, "node")].append(storage);
        }
    }
    // Host rows come from the node records alone and stay even when no guest matches. A guest or
    // storage naming a host without a record gets no row.
    for (const auto& element : record.nodes) {
        const QJsonObject node = element.toObject();
        auto hostRow = std::make_unique<TreeRow>();
        const QString hostName = textOf(node, "name");
        hostRow->text[0] = hostName;
        hostRow->text[1] = textOf(node, "status");
        hostRow->iconName = QStringLiteral("node");
        hostRow->connection = name;
        hostRow->node = hostName;
        hostRow->identity = treeItemIdentity(*hostRow);
        hostRow->foldKey = treeItemKey(*hostRow);
        for (const QJsonObject& guest : guestsOf.value(hostName)) {
            if (!guestMatches(needle, guest))
                continue;
            auto child = guestRow(name, hostName, guest);
            child->identity = treeItemIdentity(*child);
            hostRow->add(std::move(child));
        }
        for (const QJsonObject& storage : storagesOf.value(hostName)) {
            auto child = std::make_unique<TreeRow>();
            child->text[0] = textOf(storage, "name");
            child->text[1] = usageText(storage);
            child->iconName = QStringLiteral("storage");
            child->connection = name;
            child->node = hostName;
            child->storage = storage;
            child->tip[0] = tr("Storage %1 on host %2").arg(child->text[0], hostName);
            child->identity = treeItemIdentity(*child);
            hostRow->add(std::move(child));
        }
        row->add(std::move(hostRow));
    }
    return row;
}

void Window::fillTree()
{
    QItemSelectionModel* selected = tree->selectionModel();
    // Identities are copied out as strings because setRows may replace the rows these pointers
    // lead to.
    const TreeRow* current = treeModel->rowAt(selected->currentIndex());
    const QString currentIdentity = current ? current->identity : QString();
    QSet<QString> selectedIdentities;
    for (const QModelIndex& index : selected->selectedRows(0)) {
        if (const TreeRow* row = treeModel->rowAt(index))
            selectedIdentities.insert(row->identity);
    }
    // Must come before treeFiltered is set and before the rows change: it needs the flag of the
    // tree now on screen. When a search begins, the flag is still false here, and the user's folds
    // are saved just in time.
    rememberFolds();
    const QString needle = search->text().trimmed().toLower();
    treeFiltered = !needle.isEmpty();

    // Both stay blocked to the end of the function, so that no handler acts on a half-restored
    // tree or takes the restoring for the user's own doing.
    const QSignalBlocker blockTree(tree);
    const QSignalBlocker blockSelection(selected);

    std::vector<std::unique_ptr<TreeRow>> rows;
    if (!favourites.isEmpty())
        rows.push_back(groupRow(k_favouritesKey, tr("Favourites"), QStringLiteral("favourite"),
            QStringList(favourites.begin(), favourites.end()), needle));
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        rows.push_back(groupRow(it.key(), it.key(), QStringLiteral("group"), it.value(), needle));
    // Connections that have a row now; only these have children that could be kept. Top rows with
    // a group are favourites or groups and are rebuilt each time.
    QSet<QString> shown;
    for (const auto& old : treeModel->root().children) {
        if (old->group.isEmpty())
            shown.insert(old->connection);
    }
    QHash<QString, BuiltFrom> builtFrom;
    for (auto it = m_connectionList.records().cbegin(); it != m_connectionList.records().cend(); ++it) {
        const BuiltFrom from { it->nodes, it->guests, it->storages, needle };
        const auto before = m_builtFrom.constFind(it.key());
        // Children are kept only if the needle and all three lists equal those of the last build.
        // A change in the search text thus rebuilds every connection, while a refresh with the
        // same inventory rebuilds none.
        const bool same = shown.contains(it.key()) && before != m_builtFrom.constEnd() && before->needle == needle
            && before->nodes == from.nodes && before->guests == from.guests && before->storages == from.storages;
        rows.push_back(connectionRow(it.key(), it.value(), needle, same ? RowsBelow::keep : RowsBelow::build));
        builtFrom.insert(it.key(), from);
    }
    // Replaced whole, so connections that are gone leave no entry behind.
    m_builtFrom = builtFrom;
    treeModel->setRows(std::move(rows));

    // Has to follow setRows: it reads what that call touched and looks the new rows up.
    const bool foldsChanged = putBackFoldsAndSelection(currentIdentity, selectedIdentities);
    // The view did not hear of the new selection while signals were blocked, so it is told to
    // repaint.
    tree->viewport()->update();
    const TreeModel::Touched touched = treeModel->lastTouched();
    // The count moves only when rows or folds differ; a selection change alone leaves it as it is.
    if (foldsChanged || touched.added > 0 || touched.removed > 0 || touched.changed > 0)
        ++m_treeLooks;

    // The Overview and the actions are refilled only when what they are made from changed.
    if (overviewSource() != m_overviewShown)
        showOverview();
    // Blocked signals also kept the selection change from any slot, so it is checked for here,
    // once the selection is back.
    if (actionsSource() != m_actionsShown)
        updateActions();
    fitTreePane();
}

bool Window::putBackFoldsAndSelection(const QString& currentIdentity, const QSet<QString>& selectedIdentities)
{
    QItemSelectionModel* selected = tree->selectionModel();
    const TreeModel::Touched touched = treeModel->lastTouched();
    // With no row added or removed every row is where it was, so the current and
    // selected rows are still the selection model's own.
    const bool sameRows = touched.added == 0 && touched.removed == 0;
    bool foldsChanged = false;
    const TreeRow* newCurrent = sameRows ? treeModel->rowAt(selected->currentIndex()) : nullptr;
    walkRows([&](const TreeRow& row) {
        if (!row.children.empty()) {
            const QModelIndex index = treeModel->indexOf(&row);
            // A search opens every row with children, to show its matches. Otherwise a row is open
            // unless its key was recorded as folded, so a new one starts open.
            const bool open = treeFiltered || !folded.contains(row.foldKey);
            foldsChanged = foldsChanged || tree->isExpanded(index) != open;
            tree->setExpanded(index, open);
        }
        if (!sameRows && !currentIdentity.isEmpty() && row.identity == currentIdentity)
            newCurrent = &row;
    });
    // The former current row is gone, or there was none: take the first connection, which is the
    // first top row without a group.
    if (!newCurrent) {
        for (const auto& row : treeModel->root().children) {
            if (row->group.isEmpty()) {
                newCurrent = row.get();
                break;
            }
        }
    }
    // With no connection either, the first group will do. In an empty tree newCurrent stays null.
    if (!newCurrent && !treeModel->root().children.empty())
        newCurrent = treeModel->root().children.front().get();
    const QModelIndex current = treeModel->indexOf(newCurrent);
    QItemSelection selection;
    // Takes an index in column 0 and spans both columns, so the whole row is selected.
    const auto choose = [&selection](const QModelIndex& index) { selection.select(index, index.siblingAtColumn(1)); };
    if (sameRows) {
        for (const QModelIndex& index : selected->selectedRows(0)) {
            // The current row is left out in both branches and added once below, so it is selected
            // even if it was not before.
            if (treeModel->rowAt(index) != newCurrent)
                choose(index);
        }
    } else {
        walkRows([&](const TreeRow& row) {
            if (&row != newCurrent && selectedIdentities.contains(row.identity))
                choose(treeModel->indexOf(&row));
        });
    }
    if (current.isValid())
        choose(current);
    // NoUpdate moves the current row without touching the selection; the next call then replaces
    // the selection in one step, keeping several selected rows together.
    selected->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    selected->select(selection, QItemSelectionModel::ClearAndSelect);
    return foldsChanged;
}

} // namespace stallwick::gui
