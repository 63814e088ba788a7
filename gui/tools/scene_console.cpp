// The scene "console": the console panel of the demo guest "web", open and
// showing the frames of the demo lab's console server.

#include "gui/console_panel.hpp"
#include "gui/console_view.hpp"
#include "gui/tools/scene.hpp"
#include "gui/window.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <QToolBar>

#include <algorithm>

namespace stallwick::gui::scenes {

namespace {

QJsonObject guestNamed(const Window& window, const QString& connection, const QString& name)
{
    for (const auto& entry : window.connectionList().records().value(connection).guests) {
        QJsonObject guest = entry.toObject();
        if (guest.value(QLatin1String("name")).toString() == name)
            return guest;
    }
    return {};
}

QWidget* consolePanel(Stage& stage)
{
    const QString connection = QStringLiteral("lab");
    const QJsonObject web = guestNamed(*stage.window, connection, QStringLiteral("web"));
    if (web.isEmpty())
        return nullptr;
    auto* panel
        = new ConsolePanel(*stage.window, stage.window->connectionList(), stage.core, connection, web, stage.window);
    // On its own, as the guest page's Console tab would show it.
    panel->setWindowFlag(Qt::Window);
    panel->setWindowTitle(QStringLiteral("web: console"));
    panel->resize(std::max(1280, panel->toolbar->sizeHint().width()), 760);
    panel->show();
    panel->openIfAllowed();
    const bool showing = settle(stage, [panel] {
        const QImage& picture = panel->view->picture();
        return !picture.isNull() && picture.pixelColor(10, 10) != QColor(Qt::black);
    });
    return showing ? panel : nullptr;
}

} // namespace

SW_SCENE("console", consolePanel);

} // namespace stallwick::gui::scenes
