#pragma once

// The Infrastructure tree's model: rows of connections, hosts, guests, storage,
// groups and Favourites, each with its data roles. A rebuild hands the model a
// new set of rows; the model keeps every row whose identity is unchanged and
// tells the view only about rows that changed, came or went.

#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>
#include <QJsonObject>

class QMimeData;

#include <memory>
#include <vector>

namespace stallwick::gui {

enum TreeRole : int {
    ConnectionRole = Qt::UserRole, // 256
    NodeRole = Qt::UserRole + 1, // 257
    GuestRole = Qt::UserRole + 2, // 258
    StorageRole = Qt::UserRole + 3, // 259
    GroupRole = Qt::UserRole + 4, // 260
};

struct TreeRow {
    QString text[2];
    QString tip[2];
    QString iconName;
    QString connection;
    QString node;
    QJsonObject guest;
    QJsonObject storage;
    QString group;

    QString identity; // names the row across rebuilds
    // The old row of this identity keeps its children as they are (nothing below it changed).
    bool keepChildren = false;
    QString foldKey;
    TreeRow* parent = nullptr;
    std::vector<std::unique_ptr<TreeRow>> children;

    TreeRow* add(std::unique_ptr<TreeRow> child);
    bool sameLook(const TreeRow& other) const;
};

// The identity of a row: its group, connection, node, guest id and storage name.
QString treeItemIdentity(const TreeRow& row);
// The key a folded row is remembered by.
QString treeItemKey(const TreeRow& row);

class TreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    explicit TreeModel(QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Every row can be dragged; the dragged rows carry this model's mark.
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    // Whether the data was dragged out of this model (in this process).
    bool isOwnDrag(const QMimeData* data) const;

    // Takes the new top-level rows, keeping the old rows that match by identity.
    void setRows(std::vector<std::unique_ptr<TreeRow>> rows);

    const TreeRow* rowAt(const QModelIndex& index) const;
    QModelIndex indexOf(const TreeRow* row, int column = 0) const;
    const TreeRow& root() const { return m_root; }

    // How many rows the last setRows added, removed and changed.
    struct Touched {
        int added = 0;
        int removed = 0;
        int changed = 0;
    };
    Touched lastTouched() const { return m_touched; }

private:
    void merge(TreeRow* old, const QModelIndex& parentIndex, std::vector<std::unique_ptr<TreeRow>>& fresh);
    const QIcon& icon(const QString& name) const;

    TreeRow m_root;
    Touched m_touched;
    mutable QHash<QString, QIcon> m_icons;
};

} // namespace stallwick::gui
