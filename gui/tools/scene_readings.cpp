// Scenes of the readings panel and the connection dialog.

#include "gui/chart.hpp"
#include "gui/connection_dialog.hpp"
#include "gui/metrics_panel.hpp"
#include "gui/tools/scene.hpp"
#include "gui/window.hpp"

#include <QComboBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QSpinBox>

namespace stallwick::gui::scenes {

namespace {

// The readings of the demo guest "web" over the last hour, in a window of their own.
QWidget* readings(Stage& stage)
{
    QJsonObject web;
    const QJsonArray guests = stage.window->connectionList().records().value(QStringLiteral("lab")).guests;
    for (const auto& entry : guests) {
        if (entry.toObject().value(QLatin1String("name")).toString() == QLatin1String("web"))
            web = entry.toObject();
    }
    if (web.isEmpty())
        return nullptr;
    auto* panel = new MetricsPanel(*stage.window, stage.window->connectionList(), stage.core, QStringLiteral("lab"),
        { { QStringLiteral("what"), QStringLiteral("guest") }, { QStringLiteral("guest"), web.value("guest") } },
        stage.window);
    panel->setWindowFlag(Qt::Window);
    panel->setWindowTitle(QStringLiteral("web (100)"));
    panel->resize(1000, 640);
    panel->show();
    if (!settle(stage, [panel] { return !panel->charts.isEmpty() && !panel->charts[0]->times().isEmpty(); }))
        return nullptr;
    return panel;
}

// Adding a Proxmox VE server, its fields filled.
QWidget* connectionDialog(Stage& stage)
{
    auto* dialog = new ConnectionDialog(stage.core, stage.window);
    dialog->nameEdit->setText(QStringLiteral("office"));
    dialog->findChild<QLineEdit*>(QStringLiteral("serverEdit"))->setText(QStringLiteral("pve.office.lan"));
    dialog->findChild<QLineEdit*>(QStringLiteral("userEdit"))->setText(QStringLiteral("root@pam"));
    dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("secret"));
    dialog->show();
    return dialog;
}

} // namespace

SW_SCENE("readings", readings);
SW_SCENE("connection-dialog", connectionDialog);

} // namespace stallwick::gui::scenes
