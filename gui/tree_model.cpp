/*
 * Serves the Infrastructure tree's rows to Qt's views and brings them up to date in place. Each
 * row owns its children and each index carries a pointer to its row, so a row has to stay at its
 * address while a view may still use it. setRows hands a new set of rows to merge, which walks old
 * and new side by side, matches them by identity and reports each removal, insertion and change. A
 * kept row therefore stays the same object, and the view's selection and unfolded rows stay with
 * it.
 */
#include "gui/tree_model.hpp"

#include "gui/formats.hpp"

#include <QCoreApplication>
#include <QMimeData>

namespace stallwick::gui {

// The returned pointer stays good while more children are added: a growing vector moves the owning
// pointers, not the rows they own.
TreeRow* TreeRow::add(std::unique_ptr<TreeRow> child)
{
    child->parent = this;
    children.push_back(std::move(child));
    return children.back().get();
}

bool TreeRow::sameLook(const TreeRow& other) const
{
    // Guest and storage are not drawn, but views read them through data(), so a change in them
    // counts too. Connection, node and group are left out because they belong to the identity by
    // which merge has already matched the two rows.
    return text[0] == other.text[0] && text[1] == other.text[1] && tip[0] == other.tip[0] && tip[1] == other.tip[1]
        && iconName == other.iconName && guest == other.guest && storage == other.storage;
}

QString treeItemIdentity(const TreeRow& row)
{
    // The separator keeps the parts apart: without it, connection "ab" with node "c" would read
    // the same as "a" with "bc". Empty parts keep their separators, so each part has a fixed
    // place.
    const QChar separator(0x0002);
    return row.group + separator + row.connection + separator + row.node + separator
        + row.guest.value(QLatin1String("guest")).toObject().value(QLatin1String("id")).toString() + separator
        + row.storage.value(QLatin1String("name")).toString();
}

QString treeItemKey(const TreeRow& row)
{
    // The group wins over the node and the node over the connection: host "alpha" of "lab" gives
    // "lab/alpha". The prefix keeps a group apart from a connection of the same name.
    if (!row.group.isEmpty())
        return QStringLiteral("group:") + row.group;
    if (!row.node.isEmpty())
        return row.connection + QLatin1Char('/') + row.node;
    return row.connection;
}

TreeModel::TreeModel(QObject* parent)
    : QAbstractItemModel(parent)
{
}

const TreeRow* TreeModel::rowAt(const QModelIndex& index) const
{
    if (!index.isValid())
        return nullptr;
    // The pointer was put there by index() or indexOf(), so only indexes of this model may be
    // passed in.
    return static_cast<const TreeRow*>(index.internalPointer());
}

// A row does not store its position, so its siblings are searched for it, which takes longer the
// more there are. The root has no index, and an invalid one stands for it.
QModelIndex TreeModel::indexOf(const TreeRow* row, int column) const
{
    if (!row || row == &m_root || !row->parent)
        return {};
    const auto& siblings = row->parent->children;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].get() == row)
            return createIndex(int(i), column, const_cast<TreeRow*>(row));
    }
    return {};
}

QModelIndex TreeModel::index(int row, int column, const QModelIndex& parent) const
{
    const TreeRow* owner = parent.isValid() ? rowAt(parent) : &m_root;
    if (row < 0 || column < 0 || column > 1 || std::size_t(row) >= owner->children.size())
        return {};
    return createIndex(row, column, owner->children[std::size_t(row)].get());
}

QModelIndex TreeModel::parent(const QModelIndex& child) const
{
    const TreeRow* row = rowAt(child);
    if (!row || !row->parent || row->parent == &m_root)
        return {};
    // The parent's index is always in column 0, the only column that rowCount gives children.
    return indexOf(row->parent);
}

int TreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return 0;
    const TreeRow* owner = parent.isValid() ? rowAt(parent) : &m_root;
    return int(owner->children.size());
}

int TreeModel::columnCount(const QModelIndex&) const
{
    return 2;
}

// Each name is looked up once. The reference points into the hash, which a later insertion may
// rearrange, so callers copy the icon at once, as data() does.
const QIcon& TreeModel::icon(const QString& name) const
{
    auto found = m_icons.find(name);
    if (found == m_icons.end())
        found = m_icons.insert(name, iconFor(name));
    return found.value();
}

namespace {

const QString k_rowsFormat = QStringLiteral("application/x-stallwick-tree-rows");

} // namespace

Qt::ItemFlags TreeModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractItemModel::flags(index);
    if (index.isValid())
        flags |= Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    return flags;
}

QStringList TreeModel::mimeTypes() const
{
    return { k_rowsFormat };
}

QMimeData* TreeModel::mimeData(const QModelIndexList& indexes) const
{
    Q_UNUSED(indexes);
    // The drop only reads the selection, so the mark names the model and nothing else.
    auto* data = new QMimeData;
    // The mark is the process id and the model's address, such as "4711:94035". The id is needed
    // because a model in another process can have the same address.
    data->setData(k_rowsFormat,
        QByteArray::number(QCoreApplication::applicationPid()) + ':'
            + QByteArray::number(reinterpret_cast<quintptr>(this)));
    return data;
}

Qt::DropActions TreeModel::supportedDragActions() const
{
    return Qt::CopyAction | Qt::MoveAction;
}

Qt::DropActions TreeModel::supportedDropActions() const
{
    return Qt::CopyAction | Qt::MoveAction;
}

bool TreeModel::isOwnDrag(const QMimeData* data) const
{
    if (!data || !data->hasFormat(k_rowsFormat))
        return false;
    return data->data(k_rowsFormat)
        == QByteArray::number(QCoreApplication::applicationPid()) + ':'
        + QByteArray::number(reinterpret_cast<quintptr>(this));
}

QVariant TreeModel::data(const QModelIndex& index, int role) const
{
    const TreeRow* row = rowAt(index);
    if (!row)
        return {};
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        return row->text[column];
    case Qt::ToolTipRole:
        // An empty tip becomes an invalid value, on which the view shows no tooltip.
        return row->tip[column].isEmpty() ? QVariant() : QVariant(row->tip[column]);
    case Qt::DecorationRole:
        return column == 0 && !row->iconName.isEmpty() ? QVariant(icon(row->iconName)) : QVariant();
    default:
        break;
    }
    // The text, tip and icon roles are done; the row's own data is answered in column 0 only, so
    // readers must ask there.
    if (column != 0)
        return {};
    switch (role) {
    case ConnectionRole:
        return row->connection;
    case NodeRole:
        return row->node;
    case GuestRole:
        return row->guest;
    case StorageRole:
        return row->storage;
    case GroupRole:
        return row->group;
    default:
        return {};
    }
}

QVariant TreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? tr("Infrastructure") : tr("State");
}

void TreeModel::setRows(std::vector<std::unique_ptr<TreeRow>> rows)
{
    // The counts are cleared here and not in merge, which calls itself for each level and adds to
    // them.
    m_touched = {};
    merge(&m_root, QModelIndex(), rows);
}

// Brings old's children in line with fresh: rows of equal identity in the same
// order are kept (their texts updated), the others removed or inserted. Rows
// that moved are removed and inserted again.
void TreeModel::merge(TreeRow* old, const QModelIndex& parentIndex, std::vector<std::unique_ptr<TreeRow>>& fresh)
{
    auto& kept = old->children;
    std::size_t at = 0;
    // Changed rows of this parent are told to the view in one range, not row by row.
    int firstChanged = -1;
    int lastChanged = -1;
    // Tells the rows from the first to the last changed one: with 2 and 5 changed it reports 2 to
    // 5, and the unchanged rows between are merely drawn again.
    const auto tellChanged = [&] {
        if (firstChanged < 0)
            return;
        emit dataChanged(createIndex(firstChanged, 0, kept[std::size_t(firstChanged)].get()),
            createIndex(lastChanged, 1, kept[std::size_t(lastChanged)].get()));
        firstChanged = -1;
    };
    for (auto& incoming : fresh) {
        // The search starts at the first old row not yet matched and never goes back. With old A B
        // C and new A C B, C is found behind B, so B is removed, and B is then inserted again at
        // the end: one removed, one added.
        std::size_t match = at;
        while (match < kept.size() && kept[match]->identity != incoming->identity)
            ++match;
        if (match < kept.size()) {
            if (match > at) {
                // The range is told before rows go, while its numbers still fit what the view
                // knows.
                tellChanged();
                beginRemoveRows(parentIndex, int(at), int(match - 1));
                kept.erase(kept.begin() + std::ptrdiff_t(at), kept.begin() + std::ptrdiff_t(match));
                m_touched.removed += int(match - at);
                endRemoveRows();
            }
            // After the removal the matching row stands at position at. This old object is kept
            // and takes over the new contents.
            TreeRow* row = kept[at].get();
            if (!row->sameLook(*incoming)) {
                row->text[0] = incoming->text[0];
                row->text[1] = incoming->text[1];
                row->tip[0] = incoming->tip[0];
                row->tip[1] = incoming->tip[1];
                row->iconName = incoming->iconName;
                row->guest = incoming->guest;
                row->storage = incoming->storage;
                ++m_touched.changed;
                if (firstChanged < 0)
                    firstChanged = int(at);
                lastChanged = int(at);
            }
            if (!incoming->keepChildren)
                merge(row, createIndex(int(at), 0, row), incoming->children);
            ++at;
            continue;
        }
        tellChanged();
        beginInsertRows(parentIndex, int(at), int(at));
        // The parent is set before the row can be reached through the model. Everything below the
        // new row comes with it, so it counts as one added row.
        incoming->parent = old;
        kept.insert(kept.begin() + std::ptrdiff_t(at), std::move(incoming));
        m_touched.added += 1;
        endInsertRows();
        ++at;
    }
    tellChanged();
    // Old rows left behind the last match have no new counterpart. They are counted before the
    // erase, which changes the size.
    if (at < kept.size()) {
        beginRemoveRows(parentIndex, int(at), int(kept.size() - 1));
        m_touched.removed += int(kept.size() - at);
        kept.erase(kept.begin() + std::ptrdiff_t(at), kept.end());
        endRemoveRows();
    }
}

} // namespace stallwick::gui
