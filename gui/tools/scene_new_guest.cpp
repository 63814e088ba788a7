// Scene "new-guest": the new guest dialog for the demo lab, filled in with one
// more disk and one more network card.

#include "gui/new_guest_dialog.hpp"
#include "gui/tools/scene.hpp"
#include "gui/window.hpp"
#include "gui/words.hpp"

#include <QComboBox>
#include <QJsonObject>
#include <QLineEdit>

namespace stallwick::gui::scenes {

namespace {

QWidget* newGuest(Stage& stage)
{
    // The lab's record supplies the hosts and storages the dialog offers, so without one there is
    // nothing to show and the scene fails.
    const QString lab = QStringLiteral("lab");
    const Window::Connection* record = stage.window->connectionRecord(lab);
    if (!record)
        return nullptr;
    QList<QString> hosts;
    for (const auto& node : record->nodes)
        hosts.append(node.toObject().value(QLatin1String("name")).toString());
    auto* dialog = new NewGuestDialog(
        stage.core, lab, Provider::mock, hosts, record->storages, QStringLiteral("alpha"), stage.window);
    dialog->setWindowTitle(Window::tr("New Guest on %1 (%2)").arg(lab, stage.window->describeConnection(lab)));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    // The fields are filled only after the dialog has its lists, since the steps below choose from
    // what it then holds.
    if (!settle(stage, [dialog] { return dialog->listsRead; }))
        return nullptr;
    dialog->nameEdit->setText(QStringLiteral("build-runner"));
    // The last entry is taken by position: with three entries that is index 2. An empty box would
    // give -1, which Qt takes as no selection.
    dialog->mediaBox->setCurrentIndex(dialog->mediaBox->count() - 1);
    dialog->addDiskItem(QStringLiteral("local"), 64);
    dialog->addCardItem(QStringLiteral("vmbr1"));
    return dialog;
}

} // namespace

SW_SCENE("new-guest", newGuest);

} // namespace stallwick::gui::scenes
