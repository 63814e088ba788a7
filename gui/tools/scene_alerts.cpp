// Scenes of the alerts and reports: the main window with its Alerts dock in
// front, listing alerts of the demo lab raised with low levels, and the report
// dialog showing the report on "lab".

#include "gui/alerts_panel.hpp"
#include "gui/core.hpp"
#include "gui/report_dialog.hpp"
#include "gui/requests.hpp"
#include "gui/tools/scene.hpp"
#include "gui/window.hpp"

#include <QDockWidget>
#include <QJsonObject>
#include <QPushButton>
#include <QTableWidget>

namespace stallwick::gui::scenes {

namespace {

// Sends one request and waits for its answer; false on an error.
bool askAndWait(Stage& stage, const QJsonObject& request, QJsonValue* ok = nullptr)
{
    bool answered = false;
    bool succeeded = false;
    stage.core->ask(request, stage.window, [&](const QJsonValue& value, const QJsonObject& error) {
        answered = true;
        succeeded = error.isEmpty();
        if (ok)
            *ok = value;
    });
    return settle(stage, [&] { return answered; }) && succeeded;
}

QWidget* alertsPanel(Stage& stage)
{
    QJsonValue answer;
    if (!askAndWait(stage, requests::alertRules(), &answer))
        return nullptr;
    // Levels low enough for the demo lab's hosts and storages to cross them.
    QJsonObject rules = answer.toObject().value("defaults").toObject();
    rules.insert("storage", QJsonObject { { "warning", 10 }, { "critical", 20 }, { "minutes", 0 } });
    rules.insert("host_cpu", QJsonObject { { "warning", 5 }, { "critical", QJsonValue() }, { "minutes", 0 } });
    if (!askAndWait(stage, requests::setAlertRules(rules)))
        return nullptr;
    Window* window = stage.window;
    // Taking a picture shows no desktop notices.
    window->notifier = {};
    window->refresh("lab");
    AlertsPanel* panel = window->parts().alertsPanel;
    if (!settle(stage, [&] { return panel->list->rowCount() > 0; }))
        return nullptr;
    window->parts().alertsDock->show();
    window->parts().alertsDock->raise();
    panel->list->setCurrentCell(0, 0);
    settle(stage);
    return window;
}

QWidget* report(Stage& stage)
{
    auto* dialog = new ReportDialog(*stage.window, stage.core, "lab", stage.window);
    dialog->show();
    if (!settle(stage, [&] { return dialog->saveButton->isEnabled(); }))
        return nullptr;
    return dialog;
}

} // namespace

SW_SCENE("alerts-panel", alertsPanel);
SW_SCENE("report", report);

} // namespace stallwick::gui::scenes
