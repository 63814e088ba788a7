/*
 * Drives the desktop's core and main window from a test by spinning the event loop until a
 * condition holds or k_limit runs out, reporting the outcome as a bool. A lab first saves its
 * connections through the core, then makeWindow() puts a window over that core, and signIn() and
 * the row lookups work on that window. Modal windows block the test inside exec(), so watches
 * answer them from timers that fire in that nested loop, sharing one list that settles who goes
 * first. The table readers and record builders keep no state of the lab.
 */
#include "gui/tests/gui_lab.hpp"

#include "gui/requests.hpp"
#include "gui/tree_model.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTableWidget>
#include <QTest>

namespace stallwick::gui::testing {

namespace {

// Marks a window one watch has answered, so that no other takes it.
constexpr char k_answered[] = "stallwick-test-answered";

// The watches still waiting for a window, oldest first.
QList<ModalWatchBase*>& waiting()
{
    static QList<ModalWatchBase*> watches;
    return watches;
}

} // namespace

QString questionOf(const QWidget* window)
{
    if (const auto* box = qobject_cast<const QMessageBox*>(window))
        return box->text();
    if (const auto* input = qobject_cast<const QInputDialog*>(window))
        return input->labelText();
    // Reached for plain dialogs. The search goes through nested children in object order, which
    // need not be the order on screen.
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->text().isEmpty())
            return label->text();
    }
    return {};
}

ModalWatchBase::ModalWatchBase()
    : m_deadline(k_limit)
{
    // The list holds plain pointers in order of construction, which is what poll() relies on to
    // find older watches. The timer can fire only once control is back in an event loop, so the
    // pure virtual fits() is not called during construction.
    waiting().append(this);
    m_poll.setInterval(10);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
    m_poll.start();
}

ModalWatchBase::~ModalWatchBase()
{
    // Without this the shared list would keep a dangling pointer that a younger watch's poll()
    // would call. Running it again after poll() has already finished the watch is harmless.
    finish();
}

void ModalWatchBase::finish()
{
    m_poll.stop();
    waiting().removeOne(this);
}

void ModalWatchBase::poll()
{
    // An expired watch leaves the list too, so it stops holding younger watches back from windows
    // that fit both.
    if (m_deadline.hasExpired()) {
        finish();
        return;
    }
    QWidget* window = QApplication::activeModalWidget();
    if (!window || !window->isVisible() || window->property(k_answered).toBool() || !fits(window))
        return;
    // Timers of several watches may fire in any order, so a watch yields to an older one that also
    // fits. With a message box watch made before a watch for any window, a message box is left to
    // the first, while an input dialog goes to the second at once.
    for (const ModalWatchBase* older : std::as_const(waiting())) {
        if (older == this)
            break;
        if (older->fits(window))
            return;
    }
    // Retire the watch and mark the window before answering: the answer may run an event loop of
    // its own, where this watch or another could otherwise take the same window again.
    finish();
    window->setProperty(k_answered, true);
    seen = true;
    // Read now, since the answer may close or delete the window. The guarded pointer below turns
    // null if it is deleted.
    title = window->windowTitle();
    text = questionOf(window);
    const QPointer<QWidget> shown(window);
    answer(window);
    if (!shown || !shown->isVisible())
        return;
    if (auto* dialog = qobject_cast<QDialog*>(shown.data()))
        dialog->reject();
    else
        shown->close();
}

QString cellText(const QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}

QStringList column(const QTableWidget* table, int column)
{
    QStringList texts;
    // Cells without an item still add an empty text, so position i in the result is table row i.
    for (int row = 0; row < table->rowCount(); ++row)
        texts.append(cellText(table, row, column));
    return texts;
}

QStringList rowTexts(const QTableWidget* table, int row)
{
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column)
        texts.append(cellText(table, row, column));
    return texts;
}

QList<QStringList> rowsOf(const QTableWidget* table)
{
    QList<QStringList> rows;
    for (int row = 0; row < table->rowCount(); ++row)
        rows.append(rowTexts(table, row));
    return rows;
}

QStringList headers(const QTableWidget* table)
{
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column) {
        const QTableWidgetItem* item = table->horizontalHeaderItem(column);
        // A column without a header item reads as empty here, although the table paints its
        // number.
        texts.append(item ? item->text() : QString());
    }
    return texts;
}

QStringList items(const QComboBox* box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts.append(box->itemText(i));
    return texts;
}

QJsonObject demoProfile(const QString& name, bool readOnly)
{
    return { { "name", name }, { "provider", "mock" }, { "host", "demo" }, { "port", 0 }, { "user", "" },
        { "read_only", readOnly } };
}

QJsonObject guestEntry(const QString& id, const QString& state, const QString& node, const QJsonObject& more)
{
    QJsonObject entry { { "guest", QJsonObject { { "node", node }, { "kind", "vm" }, { "id", id } } },
        { "name", "g" + id }, { "state", QJsonObject { { "state", state } } }, { "is_template", false },
        { "lock", QJsonValue() } };
    // Replacement is by whole top-level member, not merged: a `more` holding "guest" with just a
    // node loses the "kind" and "id" set above.
    for (auto it = more.begin(); it != more.end(); ++it)
        entry.insert(it.key(), it.value());
    return entry;
}

QJsonObject storageRecord(
    const QString& name, const QString& node, const QStringList& content, const QJsonValue& active)
{
    QJsonObject record { { "name", name }, { "node", node }, { "content", QJsonArray::fromStringList(content) } };
    // The default argument is a null value and leaves the member out, while an explicit false is
    // written.
    if (!active.isNull() && !active.isUndefined())
        record.insert("active", active);
    return record;
}

QJsonArray capabilityList(const QStringList& names, const QString& support)
{
    static const QStringList every { "inventory", "containers", "power", "snapshots", "storage", "tasks", "console",
        "backup", "migration", "metrics", "create", "hardware" };
    QJsonArray list;
    // Each element is a pair, such as ["power", {"support": "supported"}].
    for (const QString& name : names.isEmpty() ? every : names)
        list.append(QJsonArray { name, QJsonObject { { "support", support } } });
    return list;
}

StandInPage::StandInPage(const QString& connectionName, const QString& key, const QString& title)
    : m_key(key)
    , m_title(title)
{
    connection = connectionName;
}

void StandInPage::retitle(const QString& title)
{
    // Set before the signal, so a directly connected slot calling title() reads the new one. An
    // empty title falls back to the key.
    m_title = title;
    emit titleChanged();
}

GuiLab::GuiLab(const QList<LabConnection>& connections)
{
    // Settings are cleared before the core and any window exist, so neither starts from values
    // left by an earlier test.
    QSettings().clear();
    m_core = std::make_unique<Core>(m_folders.filePath("config"), m_folders.filePath("data"), true);
    for (const LabConnection& connection : connections) {
        QJsonObject error;
        // A failed save only warns and the loop goes on. After a timeout the warning's text is
        // empty, because `error` is filled in only by an answer.
        if (!ask(requests::addConnection(demoProfile(connection.name, connection.readOnly), "demo"), nullptr, &error))
            qWarning("saving the connection %s failed: %s", qPrintable(connection.name),
                qPrintable(error.value("text").toString()));
    }
}

GuiLab::~GuiLab()
{
    // The window holds a plain pointer to the core, so it has to go first.
    m_window.reset();
    m_core.reset();
}

bool GuiLab::makeWindow()
{
    // Plain assignment would build the new window while the old one still lived on the same core.
    m_window.reset();
    m_window = std::make_unique<Window>(m_core.get());
    // `answer` is read when the question comes, so a test may change it between questions; the
    // same holds for `savePath` below.
    m_window->confirmer = [this](const QString& what) {
        asked.append(what);
        return answer;
    };
    m_window->saveChooser = [this](const QString& name, const QString&) {
        saveNames.append(name);
        return savePath;
    };
    // A lab whose list stays empty waits out the whole k_limit and fails.
    if (!QTest::qWaitFor([this] { return !m_window->connectionList().records().isEmpty(); }, k_limit))
        return false;
    return waitIdle();
}

bool GuiLab::signIn(const QString& name)
{
    // Needs makeWindow() first.
    m_window->connectTo(name);
    const bool in = QTest::qWaitFor(
        [&] {
            // Fetched afresh on each check, as the events handled between checks can change the
            // record.
            const Window::Connection record = m_window->connectionList().records().value(name);
            return record.isSignedIn() && !record.guests.isEmpty();
        },
        k_limit);
    return in && waitIdle();
}

bool GuiLab::waitIdle()
{
    return QTest::qWaitFor([this] { return m_core->pendingCount() == 0; }, k_limit);
}

bool GuiLab::ask(const QJsonObject& request, QJsonValue* ok, QJsonObject* error)
{
    bool answered = false;
    bool succeeded = false;
    QObject context;
    // The callback writes to locals of this call, so `context` is a local as well and ends with
    // them. `ok` and `error` stay untouched when no answer comes.
    m_core->ask(request, &context, [&](const QJsonValue& value, const QJsonObject& problem) {
        answered = true;
        succeeded = problem.isEmpty();
        if (ok)
            *ok = value;
        if (error)
            *error = problem;
    });
    // The wait must stand on the left: `succeeded` means something only after the callback has
    // run.
    return QTest::qWaitFor([&] { return answered; }, k_limit) && succeeded;
}

QJsonObject GuiLab::guest(const QString& connection, const QString& id) const
{
    if (!m_window)
        return {};
    for (const QJsonValue& entry : m_window->connectionList().records().value(connection).guests) {
        const QJsonObject record = entry.toObject();
        if (record.value("guest").toObject().value("id").toString() == id)
            return record;
    }
    return {};
}

QModelIndex GuiLab::guestIndex(const QString& connection, const QString& id) const
{
    // Unlike guest(), which returns an empty record without a window, this needs one to exist.
    return treeRow(*m_window, [&](const TreeRow& row) {
        return row.group.isEmpty() && row.connection == connection
            && row.guest.value("guest").toObject().value("id").toString() == id;
    });
}

QModelIndex treeRow(const Window& window, const std::function<bool(const TreeRow&)>& wanted)
{
    const TreeModel* model = window.parts().treeModel;
    // A std::function so that the lambda can call itself. A row is tested before its children, and
    // its whole subtree before the next sibling, so a match deep under the first connection wins
    // over the second connection's own row.
    std::function<QModelIndex(const QModelIndex&)> walk = [&](const QModelIndex& parent) -> QModelIndex {
        for (int r = 0; r < model->rowCount(parent); ++r) {
            const QModelIndex index = model->index(r, 0, parent);
            const TreeRow* row = model->rowAt(index);
            if (row && wanted(*row))
                return index;
            if (const QModelIndex below = walk(index); below.isValid())
                return below;
        }
        return {};
    };
    return walk({});
}

void selectRow(Window& window, const QModelIndex& row)
{
    window.parts().tree->selectionModel()->setCurrentIndex(
        row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QModelIndex treeRowOf(
    const Window& window, const QString& connection, const QString& node, const QString& guestId, const QString& group)
{
    return treeRow(window, [&](const TreeRow& row) {
        // Every field is compared, including those left at their empty defaults. Connection "lab"
        // with node "alpha" therefore matches the host's row but not its guests, whose id is not
        // empty; the storage test keeps out storage rows of that host, which would otherwise match
        // as well.
        return row.connection == connection && row.node == node
            && row.guest.value("guest").toObject().value("id").toString() == guestId && row.group == group
            && row.storage.isEmpty();
    });
}

void WindowSteps::makeWindow()
{
    // QVERIFY returns from this helper only. The calling test runs on after a failure unless it
    // checks QTest::currentTestFailed(), and the same goes for the two steps below.
    QVERIFY(m_lab->makeWindow());
}

void WindowSteps::waitIdle()
{
    QVERIFY(m_lab->waitIdle());
}

void WindowSteps::signIn(const QString& name)
{
    QVERIFY(m_lab->signIn(name));
}

QModelIndex WindowSteps::rowOf(
    const QString& connection, const QString& node, const QString& guestId, const QString& group) const
{
    return treeRowOf(*m_lab->window(), connection, node, guestId, group);
}

void WindowSteps::select(const QModelIndex& index)
{
    selectRow(*m_lab->window(), index);
}

} // namespace stallwick::gui::testing
