// Groups and favourites of the Infrastructure tree, and dropping guests onto them.
// Both only arrange the tree on this computer; nothing is sent to a server.

#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/saved_settings.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDropEvent>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSettings>
#include <QTimer>

namespace stallwick::gui {

namespace {

// Keeps two collections of member keys, favourites and named groups, and changes them from menus,
// prompts and drops. A change ends in saveTree, which stores both collections and rebuilds the
// tree, so row pointers and indexes taken before it must not be used after it. A guest is in at
// most one group, because its key is taken out of all groups before it is added to one; being a
// favourite is independent of that. A drop passes from GuestTree through the two callbacks set in
// setUpGroups to dropIntoGroupRow.
QString foldKeyOf(const QString& group)
{
    return QStringLiteral("group:") + group;
}

// A group of this name would stand at the top of the tree like the Favourites row, or,
// with the row's own key, be taken for it.
bool looksLikeFavourites(const QString& name)
{
    // The key is compared exactly, the visible name without regard to case, both translated and in
    // English. "favourites" is therefore refused in any language of the window.
    return name == k_favouritesKey
        || name.compare(QCoreApplication::translate("Window", "Favourites"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("Favourites"), Qt::CaseInsensitive) == 0;
}

} // namespace

bool isGroupName(const QString& name)
{
    // Outer spaces are refused, not removed: " Web" fails and "Web" passes, so the prompts trim
    // before they ask. The length counts UTF-16 units.
    if (name.isEmpty() || name.size() > 60 || name.trimmed() != name)
        return false;
    for (const QChar unit : name) {
        // Keeps out line breaks, tabs and other control characters, which would spoil a one-line
        // tree row.
        if (!unit.isPrint())
            return false;
    }
    return true;
}

// The drop

bool GuestTree::takesDropOn(const QModelIndex& row, const QMimeData* data) const
{
    const auto* rows = qobject_cast<const TreeModel*>(model());
    // Four conditions must hold: a real row, the expected model, a drag that began in this tree,
    // and the window's consent. The row is taken at column 0, so a drop on any column of it counts
    // the same.
    return row.isValid() && rows && rows->isOwnDrag(data) && canDropOn && canDropOn(row.siblingAtColumn(0));
}

void GuestTree::dragMoveEvent(QDragMoveEvent* event)
{
    // The base class runs first for its scrolling and drop indicator; its own verdict on the event
    // is then replaced by the one below.
    QTreeView::dragMoveEvent(event);
    const QModelIndex row = indexAt(event->position().toPoint());
    if (takesDropOn(row, event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void GuestTree::dropEvent(QDropEvent* event)
{
    // The view's own drop handling would move rows; a drop here only names a group.
    const QModelIndex row = indexAt(event->position().toPoint());
    if (!takesDropOn(row, event->mimeData())) {
        event->ignore();
        return;
    }
    // The view that started the drag removes the dragged rows when the drag ends as a move.
    // Reporting a copy keeps them until the tree is rebuilt from the collections.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (dropOn)
        dropOn(row.siblingAtColumn(0));
}

void Window::setUpGroups()
{
    // The group rows' context menu asks for these.
    connect(this, &Window::renameGroupRequested, this, &Window::askRenameGroup);
    connect(this, &Window::removeGroupRequested, this, &Window::removeGroup);
    tree->setDragEnabled(true);
    tree->setAcceptDrops(true);
    tree->setDropIndicatorShown(true);
    tree->setDragDropMode(QAbstractItemView::DragDrop);
    tree->setDefaultDropAction(Qt::MoveAction);

    // A guest row inside a group stands for its group row.
    const auto groupRowOf = [this](const QModelIndex& index) -> const TreeRow* {
        const TreeRow* row = treeModel->rowAt(index);
        if (!row || !row->parent)
            return nullptr;
        // A top-level row is returned even if it is no group; the callers test its group name.
        // Below the top, only a direct child of a group row stands for that group, and deeper rows
        // give null.
        if (row->parent == &treeModel->root())
            return row;
        const TreeRow* parent = row->parent;
        if (parent->parent == &treeModel->root() && !parent->group.isEmpty())
            return parent;
        return nullptr;
    };
    tree->canDropOn = [this, groupRowOf](const QModelIndex& index) {
        const TreeRow* row = groupRowOf(index);
        return row && !row->group.isEmpty() && !selectedTargets().isEmpty();
    };
    tree->dropOn = [this, groupRowOf](const QModelIndex& index) {
        const TreeRow* row = groupRowOf(index);
        // The name is kept instead of the index or row, since a rebuild would leave either one
        // dangling.
        const QString group = row ? row->group : QString();
        // After the drop event has returned: the tree may be rebuilt in between.
        QTimer::singleShot(0, this, [this, group] {
            // The row is searched again by name. If the group has gone by now, nothing is dropped.
            for (const auto& top : treeModel->root().children) {
                if (top->group == group) {
                    dropIntoGroupRow(treeModel->indexOf(top.get()));
                    return;
                }
            }
        });
    };

    // triggered comes from the user's click and not from setChecked, so updateGroupActions can set
    // the mark without changing favourites or saving.
    connect(favouriteAction, &QAction::triggered, this, [this](bool checked) {
        for (const Target& target : selectedTargets()) {
            const QString key = memberKey(target.connection, target.guest);
            if (checked)
                favourites.insert(key);
            else
                favourites.remove(key);
        }
        saveTree();
    });
    connect(groupMenu, &QMenu::aboutToShow, this, &Window::fillGroupMenu);
}

void Window::updateGroupActions(const QList<Target>& targets)
{
    // Checked only when every selected guest is a favourite. With two of three marked it stays
    // unchecked, and a click then marks all three.
    bool all = !targets.isEmpty();
    for (const Target& target : targets)
        all = all && favourites.contains(memberKey(target.connection, target.guest));
    favouriteAction->setChecked(all);
    setActionState(favouriteAction, targets.isEmpty() ? tr("Select a guest first.") : QString(),
        tr("Show this guest under Favourites at the top of the tree"));
    groupMenu->menuAction()->setEnabled(!targets.isEmpty());
    groupMenu->menuAction()->setStatusTip({});
}

// The two collections

void Window::saveTree()
{
    // Groups are stored as one JSON object, from name to array of member keys. A group without
    // members is stored with an empty array and so is kept.
    QJsonObject stored;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        stored.insert(it.key(), QJsonArray::fromStringList(it.value()));
    SavedSettings settings;
    settings.setValue(QStringLiteral("tree/favourites"), QStringList(favourites.begin(), favourites.end()));
    settings.setValue(QStringLiteral("tree/groups"), QJsonDocument(stored).toJson(QJsonDocument::Compact));
    fillTree();
}

QString Window::groupOf(const QString& connection, const QJsonObject& guest) const
{
    const QString key = memberKey(connection, guest);
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        if (it.value().contains(key))
            return it.key();
    }
    return {};
}

void Window::moveToGroup(const QList<Target>& targets, const QString& group)
{
    for (const Target& target : targets) {
        const QString key = memberKey(target.connection, target.guest);
        // Taking the key out everywhere first keeps a guest in one group at most and prevents a
        // double entry. Moving a into its own group [a, b] gives [b, a].
        for (QStringList& members : groups)
            members.removeAll(key);
        // An empty name means no group. An unknown name is created here by the first append, which
        // is how a new group comes to be; without targets none is made.
        if (!group.isEmpty())
            groups[group].append(key);
    }
    saveTree();
}

bool Window::renameGroup(const QString& from, const QString& to)
{
    // Changes nothing and returns false if the old group is gone or the new name is taken or not
    // allowed. An unchanged name counts as taken.
    if (!groups.contains(from) || groups.contains(to) || !isGroupName(to) || looksLikeFavourites(to))
        return false;
    groups.insert(to, groups.take(from));
    saveTree();
    // After the rebuild, which took the folds of the old rows.
    folded.remove(foldKeyOf(from));
    return true;
}

void Window::removeGroup(const QString& name)
{
    // Its guests are not touched; they just belong to no group afterwards.
    groups.remove(name);
    saveTree();
    folded.remove(foldKeyOf(name));
}

bool Window::dropIntoGroupRow(const QModelIndex& index)
{
    const TreeRow* row = treeModel->rowAt(index);
    // The name is copied before saveTree destroys the row. A row below the top gives an empty name
    // and so takes no drop here.
    const QString group = row && row->parent == &treeModel->root() ? row->group : QString();
    const QList<Target> targets = selectedTargets();
    if (group.isEmpty() || targets.isEmpty())
        return false;
    for (const Target& target : targets) {
        const QString key = memberKey(target.connection, target.guest);
        // Marking a favourite only adds to a set, so the guest keeps its group and a repeated drop
        // changes nothing.
        if (group == k_favouritesKey) {
            favourites.insert(key);
            continue;
        }
        for (QStringList& members : groups)
            members.removeAll(key);
        groups[group].append(key);
    }
    saveTree();
    if (group == k_favouritesKey)
        say(tr("%1 guests marked as favourites.").arg(targets.size()));
    else
        say(tr("%1 guests put in the group %2.").arg(targets.size()).arg(group));
    return true;
}

// Prompts

void Window::fillGroupMenu()
{
    // Filled anew at each opening, so the entries and their marks follow the current groups and
    // selection.
    groupMenu->clear();
    const QList<Target> targets = selectedTargets();
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        const QString& name = it.key();
        QAction* entry = groupMenu->addAction(iconFor(QStringLiteral("group")), name);
        entry->setCheckable(true);
        bool all = !targets.isEmpty();
        for (const Target& target : targets)
            all = all && groupOf(target.connection, target.guest) == name;
        entry->setChecked(all);
        entry->setToolTip(tr("Show under the group \"%1\" in the tree").arg(name));
        // The targets and the name are copied into the lambda. The entry thus acts on the guests
        // selected when the menu opened, and the name outlives the change to groups that it
        // causes.
        connect(entry, &QAction::triggered, this, [this, targets, name] { moveToGroup(targets, name); });
    }
    if (!groups.isEmpty())
        groupMenu->addSeparator();
    QAction* make = groupMenu->addAction(iconFor(QStringLiteral("group-add")), tr("&New Group\u2026"));
    make->setToolTip(tr("Make a group and put the selected guests in it"));
    connect(make, &QAction::triggered, this, [this, targets] { askNewGroup(targets); });
    QAction* none = groupMenu->addAction(tr("N&o Group"));
    none->setToolTip(tr("Take the selected guests out of their group"));
    connect(none, &QAction::triggered, this, [this, targets] { moveToGroup(targets, {}); });
}

void Window::askNewGroup(const QList<Target>& targets)
{
    bool accepted = false;
    const QString text = QInputDialog::getText(this, tr("New Group"),
        tr("Name for the group. A group only arranges the tree here; nothing on a server is moved."), QLineEdit::Normal,
        {}, &accepted);
    if (!accepted)
        return;
    const QString name = text.trimmed();
    // Tested before isGroupName so that the user gets the particular reason. A name already in use
    // is not refused: the guests join that group.
    if (looksLikeFavourites(name)) {
        say(tr("No group was made: \"Favourites\" is the row at the top of the tree; give the group another name."));
        return;
    }
    if (!isGroupName(name)) {
        say(tr("No group was made: a group name is 1 to 60 characters."));
        return;
    }
    moveToGroup(targets, name);
}

void Window::askRenameGroup(const QString& name)
{
    bool accepted = false;
    const QString text = QInputDialog::getText(
        this, tr("Rename Group"), tr("New name for the group \"%1\":").arg(name), QLineEdit::Normal, name, &accepted);
    if (!accepted)
        return;
    // renameGroup would refuse this name too, but its single false could not tell the user why.
    if (looksLikeFavourites(text.trimmed()))
        say(tr("Not renamed: \"Favourites\" is the row at the top of the tree; give the group another name."));
    else if (!renameGroup(name, text.trimmed()))
        say(tr("Not renamed: a group name is 1 to 60 characters and must not be in use."));
}

} // namespace stallwick::gui
