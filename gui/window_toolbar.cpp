// The main toolbar: which of its actions it shows, chosen by the user.

#include "gui/formats.hpp"
#include "gui/saved_settings.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QToolBar>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

// One line of the dialog: a button's id and the box that ticks it. The dialog owns the box through
// its layout, so the pointer holds only while the dialog lives.
struct ToolbarChoice {
    QString id;
    QCheckBox* box = nullptr;
};

// The ids of the offered buttons, in their order, that `wanted` holds.
QStringList offeredOf(const QList<ToolbarButton>& offered, const QStringList& wanted)
{
    QStringList ids;
    // Walking the offered buttons, not `wanted`, settles the result: toolbar order, each id once,
    // unknown ids dropped. With `wanted` as e-lock, x, a-add it gives a-add, e-lock.
    for (const ToolbarButton& button : offered) {
        if (wanted.contains(button.id))
            ids.append(button.id);
    }
    return ids;
}

} // namespace

const QStringList& usualToolbarButtons()
{
    // Keep these in the order of toolbarButtons(). fillToolbar compares its filtered list with
    // this one by ==, which heeds order, so a swapped pair would make the usual choice look like a
    // custom one.
    static const QStringList usual { QStringLiteral("a-add"), QStringLiteral("a-connect"),
        QStringLiteral("a-disconnect"), QStringLiteral("a-refresh"), QStringLiteral("b-start"),
        QStringLiteral("b-shutdown"), QStringLiteral("b-reboot"), QStringLiteral("b-stop"), QStringLiteral("c-console"),
        QStringLiteral("c-snapshot"), QStringLiteral("e-lock") };
    return usual;
}

QList<ToolbarButton> Window::toolbarButtons() const
{
    // The order here is the toolbar's order, and an id's first character is its group, so ids must
    // not be empty and those of a group must stand together. The ids are also what the settings
    // store: a renamed one drops out of a saved choice.
    return { { QStringLiteral("a-add"), addConnectionAction }, { QStringLiteral("a-connect"), connectAction },
        { QStringLiteral("a-disconnect"), disconnectAction }, { QStringLiteral("a-refresh"), refreshAction },
        { QStringLiteral("b-start"), startAction }, { QStringLiteral("b-shutdown"), shutdownAction },
        { QStringLiteral("b-reboot"), rebootAction }, { QStringLiteral("b-stop"), stopAction },
        { QStringLiteral("b-pause"), pauseAction }, { QStringLiteral("b-resume"), resumeAction },
        { QStringLiteral("c-console"), consoleAction }, { QStringLiteral("c-snapshot"), snapshotAction },
        { QStringLiteral("c-backup"), backupAction }, { QStringLiteral("c-new"), newGuestAction },
        { QStringLiteral("d-find"), findAction }, { QStringLiteral("d-busiest"), busiestAction },
        { QStringLiteral("e-lock"), allowChangesAction } };
}

QStringList Window::chosenToolbarButtons() const
{
    const QStringList stored = QSettings().value(QStringLiteral("toolbar/buttons")).toStringList();
    // A setting that is absent reads as an empty list and means the usual buttons.
    const QStringList chosen = offeredOf(toolbarButtons(), stored.isEmpty() ? usualToolbarButtons() : stored);
    // A stored list whose ids are all unknown filters down to nothing, and falls back too.
    return chosen.isEmpty() ? usualToolbarButtons() : chosen;
}

void Window::fillToolbar(const QStringList& chosen)
{
    const QList<ToolbarButton> offered = toolbarButtons();
    const QStringList stored = offeredOf(offered, chosen);
    SavedSettings settings;
    // The usual set is kept as no setting at all, so such a user follows it when it changes. An
    // empty choice is treated alike, which brings the usual buttons back.
    if (stored.isEmpty() || stored == usualToolbarButtons())
        settings.remove(QStringLiteral("toolbar/buttons"));
    else
        settings.setValue(QStringLiteral("toolbar/buttons"), stored);

    mainToolbar->clear();
    const QStringList shown = chosenToolbarButtons();
    QChar group;
    for (const ToolbarButton& button : offered) {
        if (!shown.contains(button.id))
            continue;
        // A separator goes only between two shown groups: c-console followed by e-lock gets one,
        // though no d- button stands between them. The first button gets none.
        if (!mainToolbar->actions().isEmpty() && button.id.front() != group)
            mainToolbar->addSeparator();
        mainToolbar->addAction(button.action);
        group = button.id.front();
    }
}

void Window::chooseToolbarButtons()
{
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Toolbar Buttons"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* note = new QLabel(
        tr("Tick what the toolbar is to show. Everything stays in the menus whether it is ticked or not."));
    note->setWordWrap(true);
    layout->addWidget(note);
    const QStringList ticked = chosenToolbarButtons();
    QList<ToolbarChoice> choices;
    for (const ToolbarButton& button : toolbarButtons()) {
        auto* box = new QCheckBox(button.action->text().remove(QChar(0x2026)));
        box->setIcon(button.action->icon());
        box->setChecked(ticked.contains(button.id));
        box->setObjectName(button.id);
        layout->addWidget(box);
        choices.append({ button.id, box });
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton* usual = buttons->addButton(tr("&Usual Buttons"), QDialogButtonBox::ResetRole);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The lambda may hold `choices` by reference because exec() runs within this function. It only
    // changes ticks; nothing is saved until the dialog is accepted.
    connect(usual, &QPushButton::clicked, &dialog, [&choices] {
        for (const ToolbarChoice& choice : choices)
            choice.box->setChecked(usualToolbarButtons().contains(choice.id));
    });
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QStringList chosen;
    for (const ToolbarChoice& choice : choices) {
        if (choice.box->isChecked())
            chosen.append(choice.id);
    }
    // With nothing ticked this passes an empty list, which restores the usual buttons.
    fillToolbar(chosen);
}

} // namespace stallwick::gui
