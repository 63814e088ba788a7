#include "gui/console_login_dialog.hpp"

#include "gui/dialog_kit.hpp"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace stallwick::gui {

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

    auto* noteLabel = dialogs::wrappedLabel(note);
    noteLabel->setVisible(!note.isEmpty());
    auto* form = new QFormLayout;
    form->addRow(tr("&Account:"), accountEdit);
    form->addRow(tr("&Password:"), passwordEdit);
    form->addRow(new QLabel, rememberBox);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        dialogs::wrappedLabel(tr("Hyper-V shows a guest's screen only to a Windows account of %1 that may use "
                                 "Hyper-V (in Administrators or Hyper-V Administrators there).")
                                  .arg(host.toHtmlEscaped()),
            Qt::RichText));
    layout->addWidget(noteLabel);
    layout->addLayout(form);
    layout->addWidget(dialogs::buttonBox(this, tr("&Sign In"), &acceptButton));

    auto check = [this] {
        acceptButton->setEnabled(!accountEdit->text().trimmed().isEmpty() && !passwordEdit->text().isEmpty());
    };
    connect(accountEdit, &QLineEdit::textChanged, this, check);
    connect(passwordEdit, &QLineEdit::textChanged, this, check);
    check();
    (account.isEmpty() ? accountEdit : passwordEdit)->setFocus(Qt::OtherFocusReason);
    dialogs::sizeTo(this, 480);
}

QJsonObject ConsoleLoginDialog::credentials() const
{
    return { { "user", accountEdit->text().trimmed() }, { "password", passwordEdit->text() },
        { "remember", rememberBox->isChecked() } };
}

} // namespace stallwick::gui
