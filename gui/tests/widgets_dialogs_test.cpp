// The dialog kit and the small dialogs, driven as a person would: typing into
// the fields, reading the hint and the accept button, clicking Cancel.

#include "gui/bulk_dialog.hpp"
#include "gui/clone_dialog.hpp"
#include "gui/console_login_dialog.hpp"
#include "gui/dialog_kit.hpp"
#include "gui/disk_dialog.hpp"
#include "gui/pick_dialog.hpp"
#include "gui/snapshot_dialog.hpp"
#include "gui/tests/widgets_groups.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

using namespace stallwick::gui;

namespace {

// Keys are sent one by one, so the edit's validator and maxLength act on them as they would for a
// person; setText would pass by the validator. An empty text just leaves the field cleared.
void typeInto(QLineEdit* edit, const QString& text)
{
    edit->clear();
    QTest::keyClicks(edit, text);
}

// Needs a dialog that already holds a button box with a Cancel button: both lookups give null
// otherwise, and the null is used unchecked.
QPushButton* cancelOf(QDialog& dialog)
{
    return dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel);
}

// Shown without blocking, Cancel clicked: the dialog closes, rejected.
void cancelCloses(QDialog& dialog)
{
    dialog.open();
    // A failing QVERIFY or QCOMPARE returns from this helper only. The test is marked as failed,
    // but the calling slot runs on, so callers make this the last step on a dialog.
    QVERIFY(dialog.isVisible());
    QTest::mouseClick(cancelOf(dialog), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

// Reads the label column of the dialog's form from top to bottom. A row without a QLabel there,
// such as one whose widget spans both columns, gives "(none)", while a label without text gives an
// empty string, so the two can be told apart in the expected lists.
QStringList formLabels(QDialog& dialog)
{
    QStringList labels;
    auto* form = dialog.findChild<QFormLayout*>();
    for (int row = 0; row < form->rowCount(); ++row) {
        auto* item = form->itemAt(row, QFormLayout::LabelRole);
        auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        labels.append(label ? label->text() : QStringLiteral("(none)"));
    }
    return labels;
}

} // namespace

// QTest runs each private slot as a test of its own, so a new slot needs no registration. The
// class has no fields: every test builds its own dialogs on the stack and depends on no other
// test. Q_OBJECT in a .cpp file is the reason the .moc file is included at the end.
class DialogsTest : public QObject {
    Q_OBJECT

private slots:
    void snapshotNamesFollowTheirRule()
    {
        struct Case {
            QString name;
            bool ok;
        };
        // The length limit is tested from both sides: "A" and 39 letters make 40 and pass, "A" and
        // 40 letters make 41 and fail. The last two rows show that nothing is trimmed first; "a\n"
        // would slip through a regular expression whose end anchor allows a final newline.
        const Case cases[] = {
            { "a", true },
            { "A" + QString(39, 'b'), true },
            { "before-update_2", true },
            { "A" + QString(40, 'b'), false },
            { "1st", false },
            { "-a", false },
            { "_a", false },
            { "a b", false },
            { "a.b", false },
            { "", false },
            { " a", false },
            { "a\n", false },
        };
        // The name is the failure message, since the bare condition would not tell which row
        // broke. The first bad row ends the test.
        for (const auto& c : cases)
            QVERIFY2(dialogs::snapshotNamePattern(c.name) == c.ok, qPrintable(c.name));
    }

    void guestNamesFollowTheirRule()
    {
        struct Case {
            QString name;
            bool ok;
        };
        // Unlike a snapshot name, a guest name may start with a digit and may not contain an
        // underscore. A hyphen is allowed inside but at neither end, and a single character serves
        // as both start and end.
        const Case cases[] = {
            { "a", true },
            { "7", true },
            { "web-01", true },
            { "A" + QString(61, 'x') + "9", true }, // 63
            { "A" + QString(62, 'x') + "9", false }, // 64
            { "-web", false },
            { "web-", false },
            { "web_01", false },
            { "web 01", false },
            { "", false },
            { "web\n", false },
            { "Web", true },
        };
        for (const auto& c : cases)
            QVERIFY2(dialogs::guestNamePattern(c.name) == c.ok, qPrintable(c.name));
    }

    void buttonBoxHoldsCancelAndTheAcceptButton()
    {
        QDialog dialog;
        QPushButton* accept = nullptr;
        auto* box = dialogs::buttonBox(&dialog, "&Go On", &accept);
        QVERIFY(accept);
        QCOMPARE(accept->text(), QStringLiteral("&Go On"));
        QCOMPARE(box->buttonRole(accept), QDialogButtonBox::AcceptRole);
        QVERIFY(box->button(QDialogButtonBox::Cancel));
        QCOMPARE(box->buttons().size(), 2);
        // No layout takes the box in this test, so it is made a child of the dialog by hand; that
        // way it is shown, and can be clicked, once the dialog opens.
        box->setParent(&dialog);
        dialog.open();
        // The test connects nothing itself, so an Accepted result proves that buttonBox tied the
        // button to the dialog it was given.
        QTest::mouseClick(accept, Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // A deleted child takes itself off its parent's list, so the dialog will not delete the
        // box again. The accept pointer must not be used after this.
        delete box;
    }

    void snapshotDialogChecksTheName()
    {
        SnapshotDialog dialog("mail (102)", true);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Take Snapshot"));
        QCOMPARE(dialog.width(), 460);
        // An empty name keeps the button off without a complaint; the hint appears only once
        // something wrong has been typed. The clone dialog differs here and asks for a name from
        // the start.
        QCOMPARE(dialog.hintLabel->text(), QString());
        QVERIFY(!dialog.acceptButton->isEnabled());
        QCOMPARE(dialog.acceptButton->text(), QStringLiteral("&Take Snapshot"));

        typeInto(dialog.nameEdit, "1st");
        QCOMPARE(dialog.hintLabel->text(),
            QStringLiteral("Use letters, digits, - and _, starting with a letter (40 at most)."));
        QVERIFY(!dialog.acceptButton->isEnabled());
        typeInto(dialog.nameEdit, "before_update");
        QCOMPARE(dialog.hintLabel->text(), QString());
        QVERIFY(dialog.acceptButton->isEnabled());
        // The second constructor argument, true here, makes the memory box available, yet it stays
        // unticked until the user asks for it.
        QVERIFY(dialog.memoryBox->isEnabled());
        QVERIFY(!dialog.memoryBox->isChecked());
        // Without this, Tab would put a tab character into the description and keyboard users
        // could not move on to the next field.
        QVERIFY(dialog.descriptionEdit->tabChangesFocus());
        QCOMPARE(dialog.descriptionEdit->height(), 90);
        QCOMPARE(formLabels(dialog), QStringList({ "(none)", "&Name:", "&Description:", "" }));

        dialog.open();
        QTest::mouseClick(dialog.acceptButton, Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void snapshotOfAStoppedGuestHasNoMemory()
    {
        SnapshotDialog dialog("<b>db</b>", false);
        QVERIFY(!dialog.memoryBox->isEnabled());
        QVERIFY(!dialog.memoryBox->isChecked());
        QCOMPARE(dialog.memoryBox->toolTip(), QStringLiteral("Only a running virtual machine has memory to include."));
        // a guest's label is shown as written, never as markup
        auto* label
            = qobject_cast<QLabel*>(dialog.findChild<QFormLayout*>()->itemAt(0, QFormLayout::SpanningRole)->widget());
        QCOMPARE(label->text(), QStringLiteral("Snapshot of <b>db</b>"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        cancelCloses(dialog);
    }

    // The hint shows one problem at a time, in a fixed order: missing name, malformed name, taken
    // number. The third constructor argument lists the numbers in use.
    void cloneDialogTakesTheFirstBrokenRule()
    {
        CloneDialog dialog("web (100)", true, { "100", "101", "5" });
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Clone"));
        QCOMPARE(dialog.hintLabel->text(), QStringLiteral("Give the copy a name."));
        QVERIFY(!dialog.acceptButton->isEnabled());
        QCOMPARE(dialog.nameEdit->maxLength(), 63);
        QCOMPARE(dialog.numberEdit->placeholderText(), QStringLiteral("leave empty for the next free number"));
        QCOMPARE(formLabels(dialog), QStringList({ "(none)", "&Name of the copy:", "N&umber:" }));

        struct Case {
            QString name;
            QString number;
            QString hint;
        };
        // The rows with "web_copy" and with no name also carry the taken number 101, yet expect
        // the hint about the name, which pins the order of the checks.
        const Case cases[] = {
            { "web-copy", "", "" },
            { "web-copy", "101", "Number 101 is taken." },
            { "web_copy", "101", "A name is letters, digits and -, starting and ending with a letter or digit." },
            { "", "101", "Give the copy a name." },
            { "web-copy", "102", "" },
            { "web-copy", "7", "" }, // not yet 100: left to the server
            { "web-copy", "5", "Number 5 is taken." },
        };
        // Both fields are retyped in every round, so nothing is left over from the row before. The
        // button must be enabled exactly when the hint is empty.
        for (const auto& c : cases) {
            typeInto(dialog.nameEdit, c.name);
            typeInto(dialog.numberEdit, c.number);
            QCOMPARE(dialog.hintLabel->text(), c.hint);
            QCOMPARE(dialog.acceptButton->isEnabled(), c.hint.isEmpty());
        }
        // only digits, and no more than the validator's top
        typeInto(dialog.numberEdit, "12ab");
        QCOMPARE(dialog.numberEdit->text(), QStringLiteral("12"));
        // Ten nines are typed and the tenth is refused as it arrives, which leaves nine.
        typeInto(dialog.numberEdit, "9999999999");
        QCOMPARE(dialog.numberEdit->text(), QStringLiteral("999999999"));
    }

    void cloneWithoutNumbersChecksOnlyTheName()
    {
        CloneDialog dialog("db", false, { "101" });
        QCOMPARE(formLabels(dialog), QStringList({ "(none)", "&Name of the copy:" }));
        // The number field exists even when the form has no row for it. It stays hidden and
        // belongs to the dialog, so code may still touch it without a null check.
        QVERIFY(dialog.numberEdit->isHidden());
        QCOMPARE(dialog.numberEdit->parent(), &dialog);
        // 101 is on the taken list, but a hidden number must not block the dialog. It is set
        // before the name is typed, so the check that follows the typing already sees it.
        dialog.numberEdit->setText("101");
        typeInto(dialog.nameEdit, "db2");
        QCOMPARE(dialog.hintLabel->text(), QString());
        QVERIFY(dialog.acceptButton->isEnabled());
    }

    void diskDialogHasTwoForms()
    {
        struct Case {
            QStringList storages;
            int smallest;
            int start;
            int minimum;
            QString sizeLabel;
            QString accept;
        };
        // An empty storage list gives the form for growing a disk, any other list the form for
        // adding one. Growing starts at the minimum, which is 1 even when 0 is passed. Adding
        // starts at 16 unless the smallest size is larger: 1 starts at 16, 20 starts at 20.
        const Case cases[] = {
            { {}, 0, 1, 1, "&New size:", "&Make It Bigger" },
            { {}, 33, 33, 33, "&New size:", "&Make It Bigger" },
            { { "local", "fast" }, 1, 16, 1, "&Size:", "&Add the Disk" },
            { { "local" }, 20, 20, 20, "&Size:", "&Add the Disk" },
        };
        for (const auto& c : cases) {
            DiskDialog dialog("Disk", "Where and how big?", c.storages, c.smallest);
            QCOMPARE(dialog.sizeBox->value(), c.start);
            QCOMPARE(dialog.sizeBox->minimum(), c.minimum);
            QCOMPARE(dialog.sizeBox->maximum(), 65536);
            QCOMPARE(dialog.sizeBox->suffix(), QStringLiteral(" GiB"));
            QCOMPARE(dialog.acceptButton->text(), c.accept);
            QVERIFY(dialog.acceptButton->isEnabled());
            QStringList labels = formLabels(dialog);
            QCOMPARE(labels.last(), c.sizeLabel);
            QCOMPARE(labels.contains("&Storage:"), !c.storages.isEmpty());
            QCOMPARE(dialog.storageBox->isHidden(), c.storages.isEmpty());
            QCOMPARE(dialog.storageBox->count(), c.storages.size());
            QCOMPARE(dialog.width(), 420);
        }
        DiskDialog dialog("Disk", "", { "local" }, 1);
        // The box counts GiB and bytes() multiplies by 1073741824, so 16 becomes 17179869184. The
        // top value, 65536, gives 2 to the power of 46, far beyond 32 bits but still exact in a
        // double.
        QCOMPARE(dialog.bytes(), 16.0 * 1073741824.0);
        dialog.sizeBox->setValue(65536);
        QCOMPARE(dialog.bytes(), 65536.0 * 1073741824.0);
    }

    void bulkDialogShowsWhatWillHappen()
    {
        // The second row has only three cells for four columns. The table must still hold an item
        // in the last one, because the check below calls text() on it.
        const QList<QStringList> rows
            = { { "web (100)", "lab", "running", "stops" }, { "db (101)", "lab", "stopped" } };
        BulkDialog dialog("Stop", "These guests will stop.", rows, "&Stop Them", false);
        QCOMPARE(dialog.size(), QSize(720, 420));
        QCOMPARE(dialog.table->accessibleName(), QStringLiteral("Guests this will act on"));
        QCOMPARE(dialog.table->rowCount(), 2);
        QCOMPARE(dialog.table->columnCount(), 4);
        QCOMPARE(dialog.table->horizontalHeaderItem(3)->text(), QStringLiteral("What will happen"));
        QCOMPARE(dialog.table->item(0, 3)->text(), QStringLiteral("stops"));
        QCOMPARE(dialog.table->item(1, 3)->text(), QString()); // a short row
        QVERIFY(!(dialog.table->item(0, 0)->flags() & Qt::ItemIsEditable));
        QVERIFY(!dialog.acceptButton->isEnabled());
        QCOMPARE(dialog.acceptButton->text(), QStringLiteral("&Stop Them"));
        cancelCloses(dialog);

        // The last argument alone decides whether the action can be accepted; the rows are the
        // same as above.
        BulkDialog acting("Stop", "", rows, "&Stop Them", true);
        QVERIFY(acting.acceptButton->isEnabled());
    }

    void pickDialogLeavesTheChoiceToItsCaller()
    {
        PickDialog dialog("Network", "Which network for the new card?", "&Add the Card");
        QCOMPARE(dialog.listBox->count(), 0);
        QCOMPARE(dialog.listBox->accessibleName(), QStringLiteral("Network"));
        QCOMPARE(dialog.width(), 460);
        dialog.noteLabel->setText("This host has no network for a new card.");
        // The dialog does not judge its own list: the caller fills it, writes the note and
        // switches the button off when there is nothing to choose.
        dialog.acceptButton->setEnabled(false);
        QCOMPARE(dialog.noteLabel->text(), QStringLiteral("This host has no network for a new card."));
        cancelCloses(dialog);

        PickDialog filled("Host", "Where?", "&Go On");
        filled.listBox->addItem("lab: a practice cluster", "lab");
        filled.listBox->addItem("pve: Proxmox VE at pve1", "pve");
        filled.listBox->setCurrentIndex(1);
        filled.open();
        QTest::mouseClick(filled.acceptButton, Qt::LeftButton);
        QCOMPARE(filled.result(), int(QDialog::Accepted));
        // The choice is still readable after the dialog has closed. It comes from the data given
        // as addItem's second argument, not from the text shown.
        QCOMPARE(filled.listBox->currentData(Qt::UserRole).toString(), QStringLiteral("pve"));
    }

    void consoleLoginNeedsAnAccountAndAPassword()
    {
        ConsoleLoginDialog dialog("hv<1>", "", "");
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Sign In to the Console"));
        QVERIFY(!dialog.acceptButton->isEnabled());
        QVERIFY(dialog.rememberBox->isChecked());
        QCOMPARE(dialog.passwordEdit->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog.accountEdit->placeholderText(), QStringLiteral("name, DOMAIN\\name or name@domain"));
        const auto labels = dialog.findChildren<QLabel*>();
        bool escaped = false;
        bool noteShown = false;
        for (auto* label : labels) {
            escaped = escaped || label->text().contains("account of hv&lt;1&gt; that may use");
            // Looks for a blank note left standing in the layout. The dialog has not been shown
            // yet, so isVisible() would be false for every label; isHidden() tells whether a label
            // was hidden on purpose.
            noteShown = noteShown || (label->text().isEmpty() && !label->isHidden() && label->wordWrap());
        }
        QVERIFY(escaped);
        QVERIFY(!noteShown);

        // An account of nothing but spaces counts as empty, so a password alone does not enable
        // the button.
        typeInto(dialog.accountEdit, "   ");
        typeInto(dialog.passwordEdit, "secret");
        QVERIFY(!dialog.acceptButton->isEnabled());
        typeInto(dialog.accountEdit, "  HV\\admin ");
        QVERIFY(dialog.acceptButton->isEnabled());
        typeInto(dialog.passwordEdit, "");
        QVERIFY(!dialog.acceptButton->isEnabled());
        typeInto(dialog.passwordEdit, " pass word ");
        dialog.rememberBox->setChecked(false);
        // The account loses its outer spaces, while the password keeps them, since a space can be
        // part of a password.
        QCOMPARE(dialog.credentials(),
            QJsonObject({ { "user", "HV\\admin" }, { "password", " pass word " }, { "remember", false } }));
    }

    void consoleLoginStartsWhereTypingIsNeeded()
    {
        ConsoleLoginDialog known("hv1", "HV\\admin", "the host did not accept that Windows account or password");
        known.show();
        // focusWidget() is only meaningful once the window is active, so the test waits for that
        // first. With the account already known, the cursor belongs in the password field.
        QVERIFY(QTest::qWaitForWindowActive(&known));
        QCOMPARE(QApplication::focusWidget(), known.passwordEdit);
        bool noteShown = false;
        for (auto* label : known.findChildren<QLabel*>())
            noteShown = noteShown || (label->text().startsWith("the host did not accept") && label->isVisible());
        QVERIFY(noteShown);
        // Closed before the next dialog is shown, so that the two windows do not compete for
        // activation and focus.
        known.close();

        ConsoleLoginDialog fresh("hv1", "", "");
        fresh.show();
        QVERIFY(QTest::qWaitForWindowActive(&fresh));
        QCOMPARE(QApplication::focusWidget(), fresh.accountEdit);
    }
};

// The caller must have created the QApplication already, since widgets cannot be built without
// one. The result is 0 when all tests pass and otherwise reflects the failures, so it can be used
// for an exit code.
int runDialogsTests(int argc, char** argv)
{
    DialogsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "widgets_dialogs_test.moc"
