// Scenes of the host and storage pages over the demo lab.

#include "gui/host_page.hpp"
#include "gui/storage_page.hpp"
#include "gui/tools/scene.hpp"
#include "gui/window.hpp"

#include <QTableWidget>

namespace stallwick::gui::scenes {

namespace {

QWidget* hostPage(Stage& stage)
{
    HostTab* page = stage.window->openHost(QStringLiteral("lab"), QStringLiteral("alpha"));
    // An open page fills its table later, from an answer, so the scene waits for a first row; a
    // host without guests would fail here.
    if (!page || !settle(stage, [page] { return page->guestsTable->rowCount() > 0; }))
        return nullptr;
    // The whole window is returned, so the picture shows the page with the tree and docks around
    // it.
    return stage.window;
}

QWidget* storagePage(Stage& stage)
{
    StorageTab* page
        = stage.window->openStorage(QStringLiteral("lab"), QStringLiteral("alpha"), QStringLiteral("local"));
    // The null test comes first because the wait reads the page's table.
    if (!page || !settle(stage, [page] { return page->disksTable->rowCount() > 0; }))
        return nullptr;
    return stage.window;
}

} // namespace

SW_SCENE("host-page", hostPage);
SW_SCENE("storage-page", storagePage);

} // namespace stallwick::gui::scenes
