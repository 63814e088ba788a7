#include "gui/dialog_kit.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

namespace stallwick::gui::dialogs {

QDialogButtonBox* buttonBox(QDialog* dialog, const QString& acceptText, QPushButton** acceptButton)
{
    auto* box = new QDialogButtonBox(QDialogButtonBox::Cancel);
    *acceptButton = box->addButton(acceptText, QDialogButtonBox::AcceptRole);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

// Both rules are anchored at the very start and end of the text (\A and \z), so
// that a name with a line break after it does not pass as "$" would let it.
bool snapshotNamePattern(const QString& text)
{
    static const QRegularExpression rule(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_-]{0,39}")));
    return rule.match(text).hasMatch();
}

bool guestNamePattern(const QString& text)
{
    static const QRegularExpression rule(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?")));
    return rule.match(text).hasMatch();
}

QLabel* wrappedLabel(const QString& text, Qt::TextFormat format)
{
    auto* label = new QLabel(text);
    label->setTextFormat(format);
    label->setWordWrap(true);
    return label;
}

QLabel* plainLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void sizeTo(QDialog* dialog, int width)
{
    dialog->resize(width, dialog->sizeHint().height());
}

} // namespace stallwick::gui::dialogs
