// The main window's saving of a new connection through the connection dialog.

#include "gui/connection_dialog.hpp"
#include "gui/core.hpp"
#include "gui/requests.hpp"
#include "gui/window.hpp"

#include <QJsonValue>
#include <QLineEdit>
#include <QMessageBox>

namespace stallwick::gui {

void Window::addConnection()
{
    ConnectionDialog dialog(m_core, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString name = dialog.nameEdit->text();
    m_core->ask(requests::addConnection(dialog.connection(), dialog.secret()), this,
        [this, name](const QJsonValue&, const QJsonObject& error) {
            if (!error.isEmpty()) {
                QMessageBox::warning(this, tr("Stallwick"),
                    tr("The connection was not saved: %1").arg(error.value(QLatin1String("text")).toString()));
                return;
            }
            reloadConnections([this, name] { selectTreeItem(name, {}); });
        });
}

} // namespace stallwick::gui
