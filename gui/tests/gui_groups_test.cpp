// Groups and favourites of the Infrastructure tree over the demo lab: kept
// between runs, the name rule, the Put in Group menu and prompts, and dropping
// guest rows onto a group or the Favourites row.

#include "gui/guest_text.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

namespace {

// The row of a guest: under its host, or under the group with that key.
QModelIndex guestRow(const Window& window, const QString& id, const QString& group = {})
{
    // A guest can have several rows at once: one under its host, and others under a group or
    // Favourites. The group key tells them apart, and the empty default matches only a row that
    // carries no group, the one under the host.
    return treeRow(window, [&](const TreeRow& row) {
        return !row.guest.isEmpty() && row.group == group
            && row.guest.value("guest").toObject().value("id").toString() == id;
    });
}

// A top-level row by its text, or a host row of lab.
QModelIndex namedRow(const Window& window, const QString& text)
{
    // The walk goes two levels deep and tests a top row before its children. Guest and storage
    // rows are passed over, so one that shares its name with a group or a host is not returned by
    // mistake.
    for (const auto& top : window.parts().treeModel->root().children) {
        if (top->text[0] == text)
            return window.parts().treeModel->indexOf(top.get());
        for (const auto& child : top->children) {
            if (child->guest.isEmpty() && child->storage.isEmpty() && child->text[0] == text)
                return window.parts().treeModel->indexOf(child.get());
        }
    }
    // No match gives an invalid index, which renamingAndRemoving relies on to show that a group's
    // row is gone.
    return {};
}

// Replaces the selection with the host rows of these guests. The list must not be empty, because
// its first id also becomes the current row.
void selectGuests(Window& window, const QStringList& ids)
{
    QItemSelection chosen;
    for (const QString& id : ids) {
        const QModelIndex row = guestRow(window, id);
        chosen.select(row, row.siblingAtColumn(1));
    }
    // NoUpdate moves the current row without touching the selection; the call after it then swaps
    // the old selection for the whole new one in a single step.
    window.parts().tree->selectionModel()->setCurrentIndex(
        guestRow(window, ids.first()), QItemSelectionModel::NoUpdate);
    window.parts().tree->selectionModel()->select(chosen, QItemSelectionModel::ClearAndSelect);
}

// The ids are sorted, so comparisons do not depend on the order of the rows. A missing row and a
// row without children both give an empty list.
QStringList childIds(const Window& window, const QString& groupText)
{
    QStringList ids;
    for (const auto& top : window.parts().treeModel->root().children) {
        if (top->text[0] != groupText)
            continue;
        for (const auto& child : top->children)
            ids.append(child->guest.value("guest").toObject().value("id").toString());
    }
    ids.sort();
    return ids;
}

// Answers the next text prompt with `text` (or cancels it) once it is shown.
ModalWatch<QInputDialog> answerPrompt(const QString& text, bool accept = true)
{
    // The watch has to exist before the call that opens the prompt, since that call returns only
    // once the dialog is closed. Both branches close it, and the caller can then read what was
    // seen: title, text and whether a dialog came up at all.
    return ModalWatch<QInputDialog>([text, accept](QInputDialog* dialog) {
        dialog->setTextValue(text);
        if (accept)
            dialog->accept();
        else
            dialog->reject();
    });
}

const QString k_newGroupQuestion
    = QStringLiteral("Name for the group. A group only arranges the tree here; nothing on a server is moved.");

// A drag entering the tree and moving to `at`; whether a drop is offered there.
bool dragOver(Window& window, QPoint at, const QMimeData* data)
{
    // The point is in viewport coordinates, and the events go to the viewport because a scroll
    // area receives its drags there. The enter event comes first, as in a real drag, but the
    // result is taken from the move, which is the one judged by position.
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.parts().tree->viewport(), &enter);
    QDragMoveEvent move(at, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.parts().tree->viewport(), &move);
    return move.isAccepted();
}

} // namespace

// Qt Test runs each private slot as a test, with init before and cleanup after every test and
// every data row, so no group or favourite set in one window object is carried to the next test. A
// slot ending in _data supplies the rows for the test of the same name.
class GroupsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void groupsAndFavouritesSurviveARestart();
    void theNameRule_data();
    void theNameRule();
    void renamingAndRemoving();
    void noGroupLooksLikeFavourites();
    void thePutInGroupMenu();
    void dropsOnTheTree_data();
    void dropsOnTheTree();
    void dropsFromElsewhereAreRefused();

private:
    // Kept out of the slots section, otherwise Qt Test would run it as a test of its own.
    void startWindow();

    // Made anew by init and dropped by cleanup. The window is reached through it, so a test that
    // starts a second window must ask for the window again.
    std::unique_ptr<GuiLab> m_lab;
};

void GroupsTest::init()
{
    m_lab = std::make_unique<GuiLab>();
    startWindow();
}

void GroupsTest::cleanup()
{
    m_lab.reset();
}

// Besides init, the restart test calls this in mid-test on the same lab, so that the second window
// starts from the settings the first one stored.
void GroupsTest::startWindow()
{
    QVERIFY(m_lab->makeWindow());
    m_lab->window()->show();
    QVERIFY(m_lab->signIn("lab"));
}

void GroupsTest::groupsAndFavouritesSurviveARestart()
{
    Window& window = *m_lab->window();
    selectGuests(window, { "100", "101" });
    window.parts().favouriteAction->trigger();
    QVERIFY(window.parts().favouriteAction->isChecked());
    selectGuests(window, { "102" });
    window.moveToGroup(window.selectedTargets(), "web");
    // The guests are chosen as 200, 101 but expected back as 101, 200, so the stored order does
    // not follow the order of choosing. Nor is it alphabetical, which would put
    // "lab|container|200" before "lab|vm|101".
    selectGuests(window, { "200", "101" });
    window.moveToGroup(window.selectedTargets(), "db");
    // The stored form: compact JSON, groups in name order.
    QCOMPARE(QSettings().value("tree/groups").toByteArray(),
        QByteArray(R"({"db":["lab|vm|101","lab|container|200"],"web":["lab|vm|102"]})"));

    // The second window has only the stored settings to go by, so the checks below cover both
    // writing and reading them.
    window.close();
    startWindow();
    Window& again = *m_lab->window();
    QCOMPARE(again.favourites, QSet<QString>({ "lab|vm|100", "lab|vm|101" }));
    QCOMPARE(again.groups.value("db"), QStringList({ "lab|vm|101", "lab|container|200" }));
    QCOMPARE(childIds(again, "Favourites"), QStringList({ "100", "101" }));
    QCOMPARE(childIds(again, "db"), QStringList({ "101", "200" }));
    QCOMPARE(childIds(again, "web"), QStringList({ "102" }));
    // Triggered while every chosen guest is a favourite: none of them stays one.
    selectGuests(again, { "100", "101" });
    // Brings the action's check mark in line with the new selection before it is read and
    // triggered.
    again.updateActions();
    QVERIFY(again.parts().favouriteAction->isChecked());
    again.parts().favouriteAction->trigger();
    QVERIFY(again.favourites.isEmpty());
    QVERIFY(QSettings().value("tree/favourites").toStringList().isEmpty());
}

// The column names and types must match the QFETCH lines of theNameRule. The rows at 60 and 61 sit
// on either side of the length limit.
void GroupsTest::theNameRule_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << "web servers" << true;
    QTest::newRow("60 units") << QString(60, 'a') << true;
    QTest::newRow("61 units") << QString(61, 'a') << false;
    QTest::newRow("empty") << "" << false;
    // The rule itself does not trim. The prompts do so before they apply it, which is why "  front
    // " is accepted there as "front".
    QTest::newRow("blank at the end") << "web " << false;
    QTest::newRow("control character") << "we\tb" << false;
    // The last character takes two UTF-16 units, which makes five in all, far below 60, so it is
    // not the length that gets this name refused.
    QTest::newRow("outside the basic plane") << QString::fromUtf8("db \xF0\x9F\x98\x80") << false;
    QTest::newRow("accented") << QString::fromUtf8("\xC3\xA9quipe") << true;
}

void GroupsTest::theNameRule()
{
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    QCOMPARE(isGroupName(name), accepted);
}

void GroupsTest::renamingAndRemoving()
{
    Window& window = *m_lab->window();
    selectGuests(window, { "100" });
    window.moveToGroup(window.selectedTargets(), "web");
    selectGuests(window, { "101" });
    window.moveToGroup(window.selectedTargets(), "db");
    // This selection of 100 has to last through the refills, the rename and the removal below,
    // because the final moveToGroup takes its guests from it.
    selectGuests(window, { "100" });
    window.parts().tree->collapse(namedRow(window, "web"));
    // Refilling builds the rows again, so the group can only stay folded if the fold was
    // remembered outside the view.
    window.fillTree();
    QVERIFY(!window.parts().tree->isExpanded(namedRow(window, "web")));

    // Four refusals in turn: the name it already has, the name of another group, a group that does
    // not exist, and a name one unit too long.
    QVERIFY(!window.renameGroup("web", "web"));
    QVERIFY(!window.renameGroup("web", "db"));
    QVERIFY(!window.renameGroup("mail", "post"));
    QVERIFY(!window.renameGroup("web", QString(61, 'x')));
    // Trimmed, the answer is "db", which is in use, so the prompt must refuse it just as
    // renameGroup did.
    auto taken = answerPrompt("  db  ");
    window.askRenameGroup("web");
    QCOMPARE(taken.title, QStringLiteral("Rename Group"));
    QCOMPARE(taken.text, QStringLiteral("New name for the group \"web\":"));
    QCOMPARE(window.lastMessage(),
        QStringLiteral("Not renamed: a group name is 1 to 60 characters and must not be in use."));

    auto renamed = answerPrompt("  front  ");
    window.askRenameGroup("web");
    QVERIFY(renamed.seen);
    QCOMPARE(window.groups.keys(), QStringList({ "db", "front" }));
    QCOMPARE(window.groups.value("front"), QStringList({ "lab|vm|100" }));
    // The fold is remembered under the group's name, so a rename must not leave the old key
    // behind; a later group called web would otherwise start folded.
    QVERIFY(!window.folded.contains("group:web"));

    // A removed folded group made again shows unfolded.
    window.parts().tree->collapse(namedRow(window, "front"));
    window.removeGroup("front");
    QVERIFY(!window.folded.contains("group:front"));
    QVERIFY(!namedRow(window, "front").isValid());
    // Removing a group takes away only its own rows; the guest keeps its row under the host.
    QVERIFY(guestRow(window, "100").isValid());
    window.moveToGroup(window.selectedTargets(), "front");
    QVERIFY(window.parts().tree->isExpanded(namedRow(window, "front")));
}

void GroupsTest::noGroupLooksLikeFavourites()
{
    Window& window = *m_lab->window();
    selectGuests(window, { "100" });
    window.moveToGroup(window.selectedTargets(), "web");
    const QString refusedNew = QStringLiteral(
        "No group was made: \"Favourites\" is the row at the top of the tree; give the group another name.");
    const QString refusedRename
        = QStringLiteral("Not renamed: \"Favourites\" is the row at the top of the tree; give the group another name.");
    // The word in any case, and the key the Favourites row itself carries.
    for (const QString& name : { QStringLiteral("Favourites"), QStringLiteral("  favourites "),
             QStringLiteral("FAVOURITES"), k_favouritesKey }) {
        auto made = answerPrompt(name);
        // The entries depend on the groups and the selection of the moment, so the menu is filled
        // again before each use. With web as the only group, entry 0 is web, 1 the separator and 2
        // New Group.
        window.fillGroupMenu();
        window.parts().groupMenu->actions()[2]->trigger();
        QCOMPARE(made.title, QStringLiteral("New Group"));
        QCOMPARE(made.text, k_newGroupQuestion);
        QCOMPARE(window.lastMessage(), refusedNew);
        QCOMPARE(window.groups.keys(), QStringList({ "web" }));

        // renameGroup is given the trimmed name so that the refusal comes from the reserved word
        // and not from blanks at the ends.
        QVERIFY(!window.renameGroup("web", name.trimmed()));
        auto renamed = answerPrompt(name);
        window.askRenameGroup("web");
        QVERIFY(renamed.seen);
        QCOMPARE(window.lastMessage(), refusedRename);
        QCOMPARE(window.groups.keys(), QStringList({ "web" }));
    }
    // A name that only holds the word is a name like any other.
    auto named = answerPrompt("Favourites of Ann");
    window.askRenameGroup("web");
    QVERIFY(named.seen);
    QCOMPARE(window.groups.keys(), QStringList({ "Favourites of Ann" }));
}

void GroupsTest::thePutInGroupMenu()
{
    Window& window = *m_lab->window();
    selectGuests(window, { "100", "101" });
    window.moveToGroup(window.selectedTargets(), "db");
    selectGuests(window, { "100", "101", "102" });
    window.fillGroupMenu();
    QList<QAction*> entries = window.parts().groupMenu->actions();
    QCOMPARE(entries.size(), 4);
    QCOMPARE(entries[0]->text(), QStringLiteral("db"));
    QCOMPARE(entries[0]->toolTip(), QStringLiteral("Show under the group \"db\" in the tree"));
    // Guest 102 is outside db, so a selection that is only partly in the group leaves the entry
    // unchecked.
    QVERIFY(!entries[0]->isChecked());
    QVERIFY(entries[1]->isSeparator());
    QCOMPARE(entries[2]->text(), QStringLiteral("&New Group\u2026"));
    QCOMPARE(entries[3]->text(), QStringLiteral("N&o Group"));

    // A new group named after an old one takes the guests out of their other group.
    auto again = answerPrompt("  db  ");
    selectGuests(window, { "102" });
    window.fillGroupMenu();
    window.parts().groupMenu->actions()[2]->trigger();
    QCOMPARE(again.text, k_newGroupQuestion);
    QCOMPARE(window.groups.value("db"), QStringList({ "lab|vm|100", "lab|vm|101", "lab|vm|102" }));
    // Guest 102 is still selected. Moving it to web must also take it out of db, as a guest is in
    // one group at most.
    auto web = answerPrompt("web");
    window.fillGroupMenu();
    window.parts().groupMenu->actions()[2]->trigger();
    QVERIFY(web.seen);
    QCOMPARE(window.groups.value("web"), QStringList({ "lab|vm|102" }));
    QCOMPARE(window.groups.value("db"), QStringList({ "lab|vm|100", "lab|vm|101" }));
    window.fillGroupMenu();
    // Groups are listed in name order, so db is entry 0 and web entry 1.
    QVERIFY(window.parts().groupMenu->actions()[1]->isChecked());

    for (const QString& refused : { QString(61, 'n'), QStringLiteral("   ") }) {
        auto prompt = answerPrompt(refused);
        window.fillGroupMenu();
        // With two groups, New Group has moved from entry 2 to entry 3.
        window.parts().groupMenu->actions()[3]->trigger();
        QVERIFY(prompt.seen);
        QCOMPARE(window.lastMessage(), QStringLiteral("No group was made: a group name is 1 to 60 characters."));
        QCOMPARE(window.groups.size(), 2);
    }
    auto never = answerPrompt("never", false);
    window.fillGroupMenu();
    window.parts().groupMenu->actions()[3]->trigger();
    QVERIFY(never.seen);
    QCOMPARE(window.groups.size(), 2);

    window.fillGroupMenu();
    window.parts().groupMenu->actions().last()->trigger();
    QCOMPARE(window.groupOf("lab", m_lab->guest("lab", "102")), QString());
    // Taking out its last guest leaves the group in place, now empty.
    QVERIFY(window.groups.contains("web"));
}

void GroupsTest::dropsOnTheTree_data()
{
    // A target without a colon names a top-level or host row. With one, the group key stands
    // before it and the guest id after it, so ":102" has an empty key and means the row under the
    // host.
    QTest::addColumn<QString>("onto");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("message");
    QTest::newRow("group row") << "db" << true << "2 guests put in the group db.";
    QTest::newRow("Favourites row") << "Favourites" << true << "2 guests marked as favourites.";
    QTest::newRow("guest inside a group") << "db:200" << true << "2 guests put in the group db.";
    QTest::newRow("guest inside Favourites") << "\u01FAvourites:101" << true << "2 guests marked as favourites.";
    QTest::newRow("connection row") << "lab" << false << "";
    QTest::newRow("host row") << "alpha" << false << "";
    QTest::newRow("guest under a host") << ":102" << false << "";
}

void GroupsTest::dropsOnTheTree()
{
    QFETCH(QString, onto);
    QFETCH(bool, taken);
    QFETCH(QString, message);
    Window& window = *m_lab->window();
    selectGuests(window, { "200" });
    window.moveToGroup(window.selectedTargets(), "db");
    selectGuests(window, { "101" });
    window.parts().favouriteAction->trigger();
    // Dragging 100 and 101, where 101 is a favourite already.
    selectGuests(window, { "100", "101" });
    // Clears the message left by the setup, so that the wait further down can only be met by what
    // the drop itself says.
    window.say({});

    // For "db:200" the colon is at 2, which gives the id "200" and the group "db".
    const qsizetype colon = onto.indexOf(':');
    const QModelIndex target
        = colon < 0 ? namedRow(window, onto) : guestRow(window, onto.mid(colon + 1), onto.left(colon));
    QVERIFY(target.isValid());
    // Scrolling comes before the position is taken, because visualRect answers in viewport
    // coordinates that change as the tree scrolls.
    window.parts().tree->scrollTo(target);
    const QPoint at = window.parts().tree->visualRect(target).center();
    // The model hands over ownership of the data, which must outlive the drag and drop events that
    // point to it.
    std::unique_ptr<QMimeData> data(
        window.parts().treeModel->mimeData(window.parts().tree->selectionModel()->selectedIndexes()));

    QCOMPARE(dragOver(window, at, data.get()), taken);
    // The drop is sent even where the move was refused, so the drop handler has to refuse by
    // itself as well.
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.parts().tree->viewport(), &drop);
    QCOMPARE(drop.isAccepted(), taken);
    if (!taken) {
        // Lets events already queued run first, so that a change put off until after the drop
        // would show up in the checks.
        QTest::qWait(0);
        QCOMPARE(window.groups.value("db"), QStringList({ "lab|container|200" }));
        QCOMPARE(window.favourites, QSet<QString>({ "lab|vm|101" }));
        return;
    }
    // A move was offered too, but copy must be the answer: after a move, a Qt item view removes
    // the dragged rows from its source.
    QCOMPARE(drop.dropAction(), Qt::CopyAction);
    // The message may come after the drop event has returned, so it is waited for rather than
    // compared at once.
    QTRY_COMPARE_WITH_TIMEOUT(window.lastMessage(), message, k_limit);
    if (message.contains("favourites")) {
        QCOMPARE(window.favourites, QSet<QString>({ "lab|vm|100", "lab|vm|101" }));
        QCOMPARE(window.groups.value("db"), QStringList({ "lab|container|200" }));
    } else {
        // The dragged guests are added behind 200, which was there first.
        QCOMPARE(window.groups.value("db"), QStringList({ "lab|container|200", "lab|vm|100", "lab|vm|101" }));
    }
    // The dragged rows stay under their hosts.
    QVERIFY(guestRow(window, "100").isValid());
    QVERIFY(guestRow(window, "101").isValid());
}

void GroupsTest::dropsFromElsewhereAreRefused()
{
    Window& window = *m_lab->window();
    selectGuests(window, { "100" });
    window.moveToGroup(window.selectedTargets(), "db");
    const QModelIndex group = namedRow(window, "db");
    const QPoint at = window.parts().tree->visualRect(group).center();

    // Text from another program, and the rows of another tree.
    QMimeData text;
    // The text has the very form of a stored guest key, so a drop that went by the wording alone
    // would take it.
    text.setText("lab|vm|101");
    TreeModel otherModel;
    std::unique_ptr<QMimeData> other(otherModel.mimeData({}));
    for (const QMimeData* data : { static_cast<const QMimeData*>(&text), static_cast<const QMimeData*>(other.get()) }) {
        QVERIFY(!dragOver(window, at, data));
        QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.parts().tree->viewport(), &drop);
        QVERIFY(!drop.isAccepted());
    }

    // Rows none of which is a guest: a host row that is also the current row.
    const QModelIndex host = namedRow(window, "alpha");
    // Being both selected and current, the host row would be picked up by any handler that fell
    // back on the tree's own state instead of finding no guests.
    window.parts().tree->selectionModel()->setCurrentIndex(host, QItemSelectionModel::ClearAndSelect);
    std::unique_ptr<QMimeData> hosts(window.parts().treeModel->mimeData({ host }));
    QVERIFY(!dragOver(window, at, hosts.get()));
    QDropEvent drop(at, Qt::CopyAction, hosts.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.parts().tree->viewport(), &drop);
    QVERIFY(!drop.isAccepted());
    // Called directly, without a drag event, the window must also refuse when no guest is
    // selected. The comparison after it shows that none of the attempts changed the group.
    QVERIFY(!window.dropIntoGroupRow(namedRow(window, "db")));
    QCOMPARE(window.groups.value("db"), QStringList({ "lab|vm|100" }));
}

int runGroupsTests(int argc, char** argv)
{
    return runAsQtTestMain<GroupsTest>(argc, argv, __FILE__);
}

#include "gui_groups_test.moc"
