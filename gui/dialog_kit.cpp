#include "gui/dialog_kit.hpp"

#include "gui/formats.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

constexpr double k_gib = 1073741824.0;

QLabel* wrappedLabel(const QString& text, Qt::TextFormat format = Qt::PlainText)
{
    auto* label = new QLabel(text);
    label->setTextFormat(format);
    label->setWordWrap(true);
    return label;
}

// The caller's texts may hold names typed by anyone: shown as written, never as markup.
QLabel* plainLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Width given, height of the finished layout's own size hint.
void sizeTo(QDialog* dialog, int width)
{
    dialog->resize(width, dialog->sizeHint().height());
}

} // namespace

namespace Dialogs {

QDialogButtonBox* buttonBox(QDialog* dialog, const QString& accept_text, QPushButton** accept_button)
{
    auto* box = new QDialogButtonBox(QDialogButtonBox::Cancel);
    *accept_button = box->addButton(accept_text, QDialogButtonBox::AcceptRole);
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

} // namespace Dialogs

PickDialog::PickDialog(const QString& title, const QString& text, const QString& accept_text, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    listBox = new QComboBox;
    listBox->setAccessibleName(title);
    noteLabel = wrappedLabel(QString());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrappedLabel(text));
    layout->addWidget(listBox);
    layout->addWidget(noteLabel);
    layout->addWidget(Dialogs::buttonBox(this, accept_text, &acceptButton));
    sizeTo(this, 460);
}

DiskDialog::DiskDialog(
    const QString& title, const QString& text, const QStringList& storages, int smallest_gib, QWidget* parent)
    : QDialog(parent)
{
    const bool adding = !storages.isEmpty();
    setWindowTitle(title);
    storageBox = new QComboBox;
    storageBox->addItems(storages);
    sizeBox = new QSpinBox;
    sizeBox->setRange(smallest_gib > 0 ? smallest_gib : 1, 65536);
    sizeBox->setSuffix(tr(" GiB"));
    sizeBox->setValue(adding && smallest_gib < 16 ? 16 : smallest_gib);

    auto* form = new QFormLayout;
    form->addRow(wrappedLabel(text));
    if (adding) {
        form->addRow(tr("&Storage:"), storageBox);
    } else {
        storageBox->setParent(this);
        storageBox->hide();
    }
    form->addRow(adding ? tr("&Size:") : tr("&New size:"), sizeBox);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(Dialogs::buttonBox(this, adding ? tr("&Add the Disk") : tr("&Make It Bigger"), &acceptButton));
    sizeTo(this, 420);
}

double DiskDialog::bytes() const
{
    return sizeBox->value() * k_gib;
}

BulkDialog::BulkDialog(const QString& title, const QString& text, const QList<QStringList>& rows,
    const QString& accept_text, bool will_act, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    table = new QTableWidget;
    table->setAccessibleName(tr("Guests this will act on"));
    stallwick::gui::setUpTable(table);
    stallwick::gui::fillTable(table, { tr("Guest"), tr("Connection"), tr("State now"), tr("What will happen") }, rows);
    auto* layout = new QVBoxLayout(this);
    // The window's own sentence; the bulk deletion's begins in bold.
    layout->addWidget(wrappedLabel(text, Qt::AutoText));
    layout->addWidget(table, 1);
    layout->addWidget(Dialogs::buttonBox(this, accept_text, &acceptButton));
    acceptButton->setEnabled(will_act);
    resize(720, 420);
}

SnapshotDialog::SnapshotDialog(const QString& guest_label, bool running, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Take Snapshot"));
    nameEdit = new QLineEdit;
    descriptionEdit = new QPlainTextEdit;
    descriptionEdit->setTabChangesFocus(true);
    descriptionEdit->setFixedHeight(90);
    memoryBox = new QCheckBox(tr("Include the running memory"));
    memoryBox->setChecked(false);
    memoryBox->setEnabled(running);
    if (!running)
        memoryBox->setToolTip(tr("Only a running virtual machine has memory to include."));
    hintLabel = wrappedLabel(QString());

    auto* form = new QFormLayout;
    form->addRow(plainLabel(tr("Snapshot of %1").arg(guest_label)));
    form->addRow(tr("&Name:"), nameEdit);
    form->addRow(tr("&Description:"), descriptionEdit);
    form->addRow(new QLabel, memoryBox);

    // Built in place rather than with Dialogs::buttonBox; the same arrangement.
    auto* box = new QDialogButtonBox(QDialogButtonBox::Cancel);
    acceptButton = box->addButton(tr("&Take Snapshot"), QDialogButtonBox::AcceptRole);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hintLabel);
    layout->addWidget(box);
    connect(nameEdit, &QLineEdit::textChanged, this, &SnapshotDialog::validate);
    validate();
    sizeTo(this, 460);
}

void SnapshotDialog::validate()
{
    const QString name = nameEdit->text();
    const bool acceptable = Dialogs::snapshotNamePattern(name);
    hintLabel->setText(acceptable || name.isEmpty()
            ? QString()
            : tr("Use letters, digits, - and _, starting with a letter (40 at most)."));
    acceptButton->setEnabled(acceptable);
}

CloneDialog::CloneDialog(const QString& guest_label, bool ask_number, const QStringList& taken_numbers, QWidget* parent)
    : QDialog(parent)
    , m_ask_number(ask_number)
    , m_taken(taken_numbers)
{
    setWindowTitle(tr("Clone"));
    nameEdit = new QLineEdit;
    nameEdit->setMaxLength(63);
    numberEdit = new QLineEdit;
    numberEdit->setPlaceholderText(tr("leave empty for the next free number"));
    numberEdit->setValidator(new QIntValidator(100, 999999999, this));
    hintLabel = wrappedLabel(QString());

    auto* form = new QFormLayout;
    form->addRow(wrappedLabel(tr("A full copy of %1, with disks of its own.").arg(guest_label)));
    form->addRow(tr("&Name of the copy:"), nameEdit);
    if (ask_number) {
        form->addRow(tr("N&umber:"), numberEdit);
    } else {
        numberEdit->setParent(this);
        numberEdit->hide();
    }
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hintLabel);
    layout->addWidget(Dialogs::buttonBox(this, tr("&Clone"), &acceptButton));
    connect(nameEdit, &QLineEdit::textChanged, this, &CloneDialog::validate);
    connect(numberEdit, &QLineEdit::textChanged, this, &CloneDialog::validate);
    validate();
    sizeTo(this, 440);
}

void CloneDialog::validate()
{
    const QString name = nameEdit->text();
    const QString number = numberEdit->text();
    QString message;
    if (name.isEmpty())
        message = tr("Give the copy a name.");
    else if (!Dialogs::guestNamePattern(name))
        message = tr("A name is letters, digits and -, starting and ending with a letter or digit.");
    else if (m_ask_number && m_taken.contains(number, Qt::CaseSensitive))
        message = tr("Number %1 is taken.").arg(number);
    hintLabel->setText(message);
    acceptButton->setEnabled(message.isEmpty());
}

ConsoleLoginDialog::ConsoleLoginDialog(
    const QString& host, const QString& account, const QString& note, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Sign In to the Console"));
    accountEdit = new QLineEdit(account);
    accountEdit->setPlaceholderText(tr("name, DOMAIN\\name or name@domain"));
    passwordEdit = new QLineEdit;
    passwordEdit->setEchoMode(QLineEdit::Password);
    rememberBox = new QCheckBox(tr("&Remember them in the system keyring for this connection"));
    rememberBox->setChecked(true);

    auto* noteLabel = wrappedLabel(note);
    noteLabel->setVisible(!note.isEmpty());
    auto* form = new QFormLayout;
    form->addRow(tr("&Account:"), accountEdit);
    form->addRow(tr("&Password:"), passwordEdit);
    form->addRow(new QLabel, rememberBox);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrappedLabel(tr("Hyper-V shows a guest's screen only to a Windows account of %1 that may use "
                                      "Hyper-V (in Administrators or Hyper-V Administrators there).")
                                       .arg(host.toHtmlEscaped()),
        Qt::RichText));
    layout->addWidget(noteLabel);
    layout->addLayout(form);
    layout->addWidget(Dialogs::buttonBox(this, tr("&Sign In"), &acceptButton));

    auto check = [this] {
        acceptButton->setEnabled(!accountEdit->text().trimmed().isEmpty() && !passwordEdit->text().isEmpty());
    };
    connect(accountEdit, &QLineEdit::textChanged, this, check);
    connect(passwordEdit, &QLineEdit::textChanged, this, check);
    check();
    (account.isEmpty() ? accountEdit : passwordEdit)->setFocus(Qt::OtherFocusReason);
    sizeTo(this, 480);
}

QJsonObject ConsoleLoginDialog::credentials() const
{
    return { { "user", accountEdit->text().trimmed() }, { "password", passwordEdit->text() },
        { "remember", rememberBox->isChecked() } };
}
