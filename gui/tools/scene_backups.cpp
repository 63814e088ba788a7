// Scenes of backups and copies: the main window's Backups tab of "lab" with its
// demo backups, and the copy dialog of a stopped demo guest to "practice".

#include "gui/backup_panel.hpp"
#include "gui/copy_dialog.hpp"
#include "gui/guest_text.hpp"
#include "gui/tools/scene.hpp"
#include "gui/window.hpp"

#include <QComboBox>
#include <QJsonArray>
#include <QTabWidget>
#include <QTableWidget>

namespace stallwick::gui::scenes {

namespace {

// The name sits at the top level of an entry, but the id lies one level deeper, in its "guest"
// object. Gives an empty object when no entry matches.
QJsonObject guestOf(const Window& window, const QString& connection, const QString& id)
{
    for (const auto& entry : window.connectionList().records().value(connection).guests) {
        QJsonObject guest = entry.toObject();
        if (guest.value(QLatin1String("guest")).toObject().value(QLatin1String("id")).toString() == id)
            return guest;
    }
    return {};
}

QWidget* backupPanel(Stage& stage)
{
    Window* window = stage.window;
    if (!window->selectTreeItem(QStringLiteral("lab"), {}))
        return nullptr;
    window->parts().mainTabs->setCurrentWidget(window->parts().backupPanel);
    BackupPanel* panel = window->parts().backupPanel;
    // The panel fills after an answer arrives, so the first row is made current after this wait.
    // On a timeout the scene fails rather than picturing an unfinished panel.
    if (!settle(stage, [panel] { return panel->readFor == QLatin1String("lab"); }))
        return nullptr;
    panel->table->setCurrentCell(0, 0);
    return window;
}

QWidget* copyDialog(Stage& stage)
{
    Window* window = stage.window;
    window->connectTo(QStringLiteral("practice"));
    // "practice" starts signed out. Its guests must have arrived before the copy places are
    // gathered below.
    if (!settle(stage, [window] {
            return !window->connectionList().records().value(QStringLiteral("practice")).guests.isEmpty();
        }))
        return nullptr;
    const QJsonObject database = guestOf(*window, QStringLiteral("lab"), QStringLiteral("101"));
    if (database.isEmpty())
        return nullptr;
    auto* dialog = new CopyToDialog(stage.core, guestLabel(database), database.value(QLatin1String("name")).toString(),
        copyPlaces(window, QStringLiteral("lab")), false, window);
    dialog->show();
    // A shown dialog is not yet a finished one: the picture waits until the network box has at
    // least two entries.
    if (!settle(stage, [dialog] { return dialog->networkBox->count() > 1; }))
        return nullptr;
    return dialog;
}

} // namespace

// Registers during static initialisation. The macro takes the variable's name from a counter, so
// several scenes fit in one file.
SW_SCENE("backup-panel", backupPanel);
SW_SCENE("copy-dialog", copyDialog);

} // namespace stallwick::gui::scenes
