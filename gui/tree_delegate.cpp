#include "gui/tree_delegate.hpp"

#include <QIcon>

namespace stallwick::gui {

namespace {

// Far more looks than a large tree shows; past it the sizes are measured afresh.
constexpr qsizetype k_kept = 50000;

} // namespace

QSize TreeDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const Look look { index.data(Qt::DisplayRole).toString(), index.data(Qt::DecorationRole).value<QIcon>().cacheKey(),
        int(option.state), int(option.features) };
    const auto found = m_sizes.constFind(look);
    if (found != m_sizes.constEnd())
        return found.value();
    if (m_sizes.size() >= k_kept)
        m_sizes.clear();
    const QSize size = QStyledItemDelegate::sizeHint(option, index);
    m_sizes.insert(look, size);
    return size;
}

void TreeDelegate::forgetSizes()
{
    m_sizes.clear();
}

} // namespace stallwick::gui
