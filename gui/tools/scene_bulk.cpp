// Scenes of the main window's Overview and of a confirmation table for several guests.

#include "gui/bulk_dialog.hpp"
#include "gui/tools/scene.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QItemSelectionModel>
#include <QTabWidget>

#include <functional>

namespace stallwick::gui::scenes {

namespace {

// Searches the tree depth first, testing a row before its children, and returns the first match.
// An invalid index means that no row matched.
QModelIndex rowWhere(const Window& window, const std::function<bool(const TreeRow&)>& wanted)
{
    QModelIndex found;
    // A std::function and not a plain auto lambda, because the walk calls itself by name. All
    // levels share `found`, so once it is set every loop ends, including the one started by the
    // next call.
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < window.parts().treeModel->rowCount(parent) && !found.isValid(); ++r) {
            const QModelIndex index = window.parts().treeModel->index(r, 0, parent);
            if (wanted(*window.parts().treeModel->rowAt(index)))
                found = index;
            walk(index);
        }
    };
    walk({});
    return found;
}

QWidget* overview(Stage& stage)
{
    Window& window = *stage.window;
    // A row under "lab" could match as well, but its parent is tested first, so the topmost match
    // is taken.
    const QModelIndex lab = rowWhere(window,
        [](const TreeRow& row) { return row.connection == "lab" && row.node.isEmpty() && row.group.isEmpty(); });
    if (!lab.isValid())
        return nullptr;
    window.parts().tree->selectionModel()->setCurrentIndex(
        lab, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window.parts().mainTabs->setCurrentIndex(0);
    return &window;
}

// Shut down web, database and mail: the stopped database is left alone.
QWidget* bulkPower(Stage& stage)
{
    Window& window = *stage.window;
    QItemSelectionModel* selection = window.parts().tree->selectionModel();
    bool first = true;
    for (const char* id : { "100", "101", "102" }) {
        const QModelIndex row = rowWhere(window, [id](const TreeRow& r) {
            // Rows with a group are left out, so the match is the guest's row outside any group.
            return r.group.isEmpty() && r.connection == "lab"
                && r.guest.value("guest").toObject().value("id").toString() == QLatin1String(id);
        });
        if (!row.isValid())
            return nullptr;
        // The first row clears the old selection and the others add to it. Clearing each time
        // would leave just "102" selected for the table.
        if (first)
            selection->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        else
            selection->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        first = false;
    }
    QList<Window::Target> acting;
    // Built after the loop because the rows selected there are the guests the table is about.
    BulkDialog* dialog = window.powerTable(QStringLiteral("shutdown"), &acting);
    dialog->show();
    return dialog;
}

} // namespace

// The name given here is the one the scene is run by.
SW_SCENE("overview", overview);
SW_SCENE("bulk-power", bulkPower);

} // namespace stallwick::gui::scenes
