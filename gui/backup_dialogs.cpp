/*
 * Builds the two dialogs that collect the choices for a backup and for a restore, along with the
 * rules for guest ids and names. The constructors fill the fields, and the accept button is
 * enabled only when the answer can be used, so the caller need not check it again after exec()
 * says accepted. In the restore dialog each change of the id or name runs validate(), which sets
 * both the message and the button. Combo boxes keep the value for the caller apart from the
 * translated text on show.
 */
#include "gui/backup_dialogs.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

constexpr int k_dialogWidth = 480;
constexpr int k_notesLength = 200;
// Limits both the input field and isGuestName(). The message in validate() spells out 100 as well,
// so the three must change together.
constexpr int k_nameLength = 100;
// The longest id that isGuestId() accepts: one leading digit and up to eight more.
constexpr int k_idLength = 9;

// Names typed by anyone are shown as written, never as markup.
QLabel* plainLabel(const QString& text, bool wrap)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

// Makes the button row and hands the accept button back through the pointer, so the caller can
// enable and disable it. The buttons do nothing but close the dialog with its result.
QDialogButtonBox* cancelAnd(QDialog* dialog, const QString& acceptText, QPushButton** accept)
{
    auto* box = new QDialogButtonBox(QDialogButtonBox::Cancel);
    *accept = box->addButton(acceptText, QDialogButtonBox::AcceptRole);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

} // namespace

bool isGuestId(const QString& text)
{
    // Static, so the pattern is compiled once. "100" and "999999999" pass, while "99" is too short
    // and "0100" starts with 0.
    static const QRegularExpression rule(QStringLiteral("^[1-9][0-9]{2,8}$"));
    // "$" would also match before a final line break.
    return !text.endsWith(QLatin1Char('\n')) && rule.match(text).hasMatch();
}

bool isGuestName(const QString& text)
{
    // After the C++ escapes the class holds the listed signs and the characters 0 to 31. Comparing
    // with trimmed() refuses white space at either end but allows it inside: "web 01" passes, "web
    // 01 " does not. A dot is refused only at the end, so "web.1" passes and "web." fails.
    static const QRegularExpression forbidden(QStringLiteral("[\\\\/:*?\"<>|\\x{0}-\\x{1f}]"));
    return !text.isEmpty() && text.size() <= k_nameLength && text == text.trimmed() && !text.endsWith(QLatin1Char('.'))
        && !forbidden.match(text).hasMatch();
}

BackupDialog::BackupDialog(const QString& guestLabel, const QStringList& stores, bool running, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Back Up Now"));
    storeBox = new QComboBox;
    storeBox->addItems(stores);
    modeBox = new QComboBox;
    // Each entry carries the word that mode() returns as its data, so translating or rewording the
    // text does not touch the request.
    modeBox->addItem(tr("Keep it running while it is backed up"), QStringLiteral("snapshot"));
    modeBox->addItem(tr("Freeze it while it is backed up"), QStringLiteral("suspend"));
    modeBox->addItem(tr("Shut it down, back it up, start it again"), QStringLiteral("stop"));
    // A guest that is not running leaves the box disabled on its first entry, so mode() still
    // returns "snapshot" and not an empty string.
    modeBox->setEnabled(running);
    if (!running)
        modeBox->setToolTip(tr("The guest is not running, so there is nothing to choose."));
    notesEdit = new QLineEdit;
    notesEdit->setMaxLength(k_notesLength);
    notesEdit->setPlaceholderText(tr("optional, such as: before the upgrade"));
    noteLabel = new QLabel;
    noteLabel->setTextFormat(Qt::PlainText);
    noteLabel->setWordWrap(true);

    auto* form = new QFormLayout;
    form->addRow(plainLabel(tr("Back up %1").arg(guestLabel), false));
    form->addRow(tr("&To:"), storeBox);
    form->addRow(tr("&While it runs:"), modeBox);
    form->addRow(tr("&Notes:"), notesEdit);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(noteLabel);
    layout->addWidget(cancelAnd(this, tr("&Back Up"), &backUpButton));

    // cancelAnd() has just set backUpButton, so this cannot move above the layout code. Without a
    // storage the button stays disabled and the label says why.
    backUpButton->setEnabled(!stores.isEmpty());
    if (stores.isEmpty())
        noteLabel->setText(tr("This connection has no storage that takes backups. Add one on the server first."));
    // Asked for once everything is in the layout, as the height hint depends on the contents.
    resize(k_dialogWidth, sizeHint().height());
}

QString BackupDialog::store() const
{
    return storeBox->currentText();
}

QString BackupDialog::mode() const
{
    return modeBox->currentData().toString();
}

QString BackupDialog::notes() const
{
    return notesEdit->text();
}

// The parameters taken and byName have the names of the members: in the initialiser list the outer
// name is the member and the inner one the parameter.
RestoreDialog::RestoreDialog(const QString& description, const QStringList& hosts, const QString& proposedHost,
    const QString& proposal, const QStringList& taken, const QStringList& storages, QWidget* parent, bool byName)
    : QDialog(parent)
    , taken(taken)
    , byName(byName)
{
    setWindowTitle(tr("Restore as a New Guest"));
    hostBox = new QComboBox;
    hostBox->addItems(hosts);
    // A proposed host that is not in the list, such as one that is offline now, leaves the first
    // host selected.
    if (const auto proposed = hosts.indexOf(proposedHost); proposed >= 0)
        hostBox->setCurrentIndex(int(proposed));
    idEdit = new QLineEdit(proposal);
    // Setting the limit cuts a proposal that is already longer. A name of 95 characters with "
    // (restored)" added has 106 and is cut to 100, so it is the cut text that validate() judges.
    idEdit->setMaxLength(byName ? k_nameLength : k_idLength);
    storageBox = new QComboBox;
    // The empty data is what storage() returns for this choice; the other entries carry their own
    // name.
    storageBox->addItem(tr("As the backup says"), QString());
    for (const QString& name : storages)
        storageBox->addItem(name, name);
    noteLabel = new QLabel;
    noteLabel->setTextFormat(Qt::PlainText);
    noteLabel->setWordWrap(true);

    auto* form = new QFormLayout;
    form->addRow(plainLabel(
        tr("Restore %1 as a new guest. No existing guest is touched, and the new one is not started.").arg(description),
        true));
    form->addRow(tr("&On host:"), hostBox);
    form->addRow(byName ? tr("New guest &name:") : tr("New guest &id:"), idEdit);
    form->addRow(tr("&Disks on:"), storageBox);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(noteLabel);
    layout->addWidget(cancelAnd(this, tr("&Restore"), &restoreButton));

    connect(idEdit, &QLineEdit::textChanged, this, &RestoreDialog::validate);
    // The proposal went in before the signal was connected, so the first check is made by hand. It
    // needs noteLabel and restoreButton, and so comes after both exist.
    validate();
    resize(k_dialogWidth, sizeHint().height());
}

// Sets the message and the button from the present text. An empty field disables the button
// without a message, since nothing wrong has been typed yet.
void RestoreDialog::validate()
{
    const QString text = idEdit->text();
    const bool wellFormed = byName ? isGuestName(text) : isGuestId(text);
    // Names are compared without regard to case, so "web01" is in use when "Web01" exists. Ids
    // consist of digits, where case makes no difference.
    const bool inUse = taken.contains(text, byName ? Qt::CaseInsensitive : Qt::CaseSensitive);
    QString message;
    if (wellFormed && inUse) {
        message = byName
            ? tr("There is already a guest called %1. Choose another: a restore never replaces a guest.").arg(text)
            : tr("There is already a guest with the id %1. Choose another: a restore never replaces a guest.")
                  .arg(text);
    } else if (!wellFormed && !text.isEmpty()) {
        message = byName ? tr("A name has up to 100 characters, none of \\ / : * ? \" < > |, and no space or dot at "
                              "the end.")
                         : tr("A guest id is a number from 100 up.");
    }
    noteLabel->setText(message);
    // A restore also needs somewhere to go: with no host in the list the button stays disabled
    // however good the id is, and no message is shown for it.
    restoreButton->setEnabled(wellFormed && !inUse && hostBox->count() > 0);
}

QString RestoreDialog::host() const
{
    return hostBox->currentText();
}

QString RestoreDialog::newId() const
{
    // Holds the name and not an id when the dialog was made with byName.
    return idEdit->text();
}

QString RestoreDialog::storage() const
{
    return storageBox->currentData().toString();
}

} // namespace stallwick::gui
