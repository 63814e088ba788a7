#pragma once

// The Infrastructure tree's delegate: draws rows as the styled delegate does, and
// remembers the size each row's look needs, so measuring thousands of rows again
// (the State column fitting its rows, the pane fitting the tree) lays out only
// texts it has not met before.

#include <QHash>
#include <QString>
#include <QStyledItemDelegate>

namespace stallwick::gui {

class TreeDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The styled delegate's size of the row; the tree's rows give it only a text and an icon.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Forgets the sizes, for a tree whose font or style changed.
    void forgetSizes();

private:
    struct Look {
        QString text;
        qint64 icon = 0;
        int state = 0;
        int features = 0;
        bool operator==(const Look&) const = default;
    };
    friend size_t qHash(const Look& look, size_t seed) noexcept
    {
        return qHashMulti(seed, look.text, look.icon, look.state, look.features);
    }

    mutable QHash<Look, QSize> m_sizes;
};

} // namespace stallwick::gui
