// Scenes of a guest: the page of the running demo guest "web" and its settings dialog.

#include "gui/core.hpp"
#include "gui/edit_guest_dialog.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/requests.hpp"
#include "gui/tools/scene.hpp"
#include "gui/window.hpp"
#include "gui/words.hpp"

#include <QJsonArray>
#include <QTableWidget>

namespace stallwick::gui::scenes {

namespace {

QJsonObject webGuest(const Stage& stage)
{
    // Both scenes below find "web" through this search. The first entry of that name wins, and an
    // empty object means the lab holds no such guest, on which each scene gives up.
    for (const auto& element : stage.window->connectionList().records().value(QStringLiteral("lab")).guests) {
        QJsonObject guest = element.toObject();
        if (guest.value(QLatin1String("name")).toString() == QLatin1String("web"))
            return guest;
    }
    return {};
}

QWidget* guestPage(Stage& stage)
{
    const QJsonObject web = webGuest(stage);
    if (web.isEmpty())
        return nullptr;
    // Selecting a row brings the first main tab to the front, so it comes before the page is
    // opened; afterwards it would cover the page.
    stage.window->selectTreeItem(QStringLiteral("lab"), QStringLiteral("100"));
    GuestTab* page = stage.window->openGuest(QStringLiteral("lab"), web);
    if (!settle(stage, [page] { return page->settingsTable->rowCount() > 0 && page->disksTable->rowCount() > 0; }))
        return nullptr;
    return stage.window;
}

QWidget* guestSettings(Stage& stage)
{
    const QJsonObject web = webGuest(stage);
    if (web.isEmpty())
        return nullptr;
    QJsonObject hardware;
    bool answered = false;
    stage.core->ask(requests::hardware("lab", web.value("guest")), stage.window,
        [&](const QJsonValue& ok, const QJsonObject& error) {
            // An error leaves this false, so settle below runs to its time limit and the scene
            // fails instead of showing a dialog without hardware.
            answered = error.isEmpty();
            hardware = ok.toObject();
        });
    if (!settle(stage, [&] { return answered; }))
        return nullptr;
    auto* dialog = new EditGuestDialog(hardware, powerStateOf(web) != PowerState::stopped, false, stage.window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    // main takes the picture of the widget returned here, so it shows the dialog alone, without
    // the window behind it.
    return dialog;
}

} // namespace

SW_SCENE("guest-page", guestPage);
SW_SCENE("guest-settings", guestSettings);

} // namespace stallwick::gui::scenes
