#include "gui/tests/gui_lab.hpp"

#include "gui/tree_model.hpp"

#include <QJsonArray>
#include <QSettings>
#include <QTest>

namespace stallwick::gui::testing {

QJsonObject demoProfile(const QString& name, bool readOnly)
{
    return { { "name", name }, { "provider", "mock" }, { "host", "demo" }, { "port", 0 }, { "user", "" },
        { "read_only", readOnly } };
}

GuiLab::GuiLab(const QList<LabConnection>& connections)
{
    QSettings().clear();
    m_core = std::make_unique<Core>(m_folders.filePath("config"), m_folders.filePath("data"), true);
    for (const LabConnection& connection : connections) {
        QJsonObject error;
        if (!ask({ { "op", "connection_add" }, { "profile", demoProfile(connection.name, connection.readOnly) },
                     { "secret", "demo" } },
                nullptr, &error))
            qWarning("saving the connection %s failed: %s", qPrintable(connection.name),
                qPrintable(error.value("text").toString()));
    }
}

GuiLab::~GuiLab()
{
    m_window.reset();
    m_core.reset();
}

bool GuiLab::makeWindow()
{
    m_window = std::make_unique<Window>(m_core.get());
    m_window->confirmer = [this](const QString& what) {
        asked.append(what);
        return answer;
    };
    m_window->saveChooser = [this](const QString& name, const QString&) {
        saveNames.append(name);
        return savePath;
    };
    if (!QTest::qWaitFor([this] { return !m_window->connections.isEmpty(); }, k_limit))
        return false;
    return waitIdle();
}

bool GuiLab::signIn(const QString& name)
{
    m_window->connectTo(name);
    const bool in = QTest::qWaitFor(
        [&] {
            const Window::Connection record = m_window->connections.value(name);
            return record.connected && !record.guests.isEmpty();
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
    m_core->ask(request, &context, [&](const QJsonValue& value, const QJsonObject& problem) {
        answered = true;
        succeeded = problem.isEmpty();
        if (ok)
            *ok = value;
        if (error)
            *error = problem;
    });
    return QTest::qWaitFor([&] { return answered; }, k_limit) && succeeded;
}

QJsonObject GuiLab::guest(const QString& connection, const QString& id) const
{
    if (!m_window)
        return {};
    for (const QJsonValue& entry : m_window->connections.value(connection).guests) {
        const QJsonObject record = entry.toObject();
        if (record.value("guest").toObject().value("id").toString() == id)
            return record;
    }
    return {};
}

QModelIndex GuiLab::guestIndex(const QString& connection, const QString& id) const
{
    const TreeModel* model = m_window->treeModel;
    std::function<QModelIndex(const TreeRow&)> find = [&](const TreeRow& row) -> QModelIndex {
        for (const auto& child : row.children) {
            if (child->group.isEmpty() && child->connection == connection
                && child->guest.value("guest").toObject().value("id").toString() == id)
                return model->indexOf(child.get());
            if (const QModelIndex below = find(*child); below.isValid())
                return below;
        }
        return {};
    };
    return find(model->root());
}

} // namespace stallwick::gui::testing
