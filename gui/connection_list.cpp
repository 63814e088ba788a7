#include "gui/connection_list.hpp"

#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/requests.hpp"

#include <QCoreApplication>
#include <QJsonValue>

#include <utility>

namespace stallwick::gui {

namespace {

// An answer equal to the kept array leaves the kept one: later comparisons with
// copies of it are then quick.
void keepUnlessChanged(QJsonArray& kept, const QJsonArray& answer)
{
    if (kept != answer)
        kept = answer;
}

QString notBuilt()
{
    return QCoreApplication::translate("Window", "Stallwick does not do this yet.");
}

QString capabilitySupport(const QJsonArray& capabilities, const QString& capability)
{
    for (const auto& element : capabilities) {
        const QJsonArray pair = element.toArray();
        if (pair.at(0).toString() != capability)
            continue;
        const QJsonObject support = pair.at(1).toObject();
        switch (supportFrom(support.value(QLatin1String("support")).toString())) {
        case Support::supported:
            return {};
        case Support::restricted:
            return QCoreApplication::translate("Window", "Not allowed: %1.")
                .arg(support.value(QLatin1String("reason")).toString());
        case Support::unsupported:
            return QCoreApplication::translate("Window", "This kind of server cannot do that.");
        case Support::notBuilt:
            return notBuilt();
        case Support::unknown:
            break;
        }
        break;
    }
    return QCoreApplication::translate("Window", "It is not known whether this server allows that.");
}

} // namespace

ConnectionList::ConnectionList(Core* core, QObject* parent)
    : QObject(parent)
    , m_core(core)
{
}

const Connection* ConnectionList::record(const QString& name) const
{
    const auto found = m_records.constFind(name);
    return found == m_records.constEnd() ? nullptr : &found.value();
}

void ConnectionList::reload(std::function<void()> then)
{
    m_core->ask(
        requests::connections(), this, [this, then = std::move(then)](const QJsonValue& ok, const QJsonObject& error) {
            if (!error.isEmpty()) {
                emit listNotRead(textOf(error, "text"));
            } else {
                m_listed = true;
                QMap<QString, Connection> fresh;
                for (const auto& element : ok.toArray()) {
                    const QJsonObject entry = element.toObject();
                    const QString name = textOf(entry, "name");
                    Connection record = m_records.value(name);
                    record.profile = entry;
                    record.provider = providerFrom(textOf(entry, "provider"));
                    const QJsonValue readOnly = entry.value(QLatin1String("read_only"));
                    record.readOnly = readOnly.isBool() ? readOnly.toBool() : true;
                    // The bridge's list says when a session has gone; a sign-in on its way stays.
                    if (!entry.value(QLatin1String("connected")).toBool() && record.isSignedIn())
                        record.signIn = SignIn::out;
                    fresh.insert(name, record);
                }
                m_records = fresh;
                emit listRead();
            }
            if (then)
                then();
        });
}

bool ConnectionList::signIn(const QString& name)
{
    auto found = m_records.find(name);
    if (found == m_records.end() || found->signIn == SignIn::connecting)
        return false;
    m_signInsNotMade.removeAll(name);
    found->signIn = SignIn::connecting;
    found->problem.clear();
    emit recordChanged(name);
    m_core->ask(requests::open(name), this, [this, name](const QJsonValue& ok, const QJsonObject& error) {
        auto record = m_records.find(name);
        if (record == m_records.end())
            return;
        if (!error.isEmpty()) {
            record->signIn = SignIn::out;
            record->problem = textOf(error, "text");
            emit signInFailed(name);
            return;
        }
        const QJsonObject answer = ok.toObject();
        record->signIn = SignIn::in;
        record->server = answer.value(QLatin1String("server")).toObject();
        record->capabilities = answer.value(QLatin1String("capabilities")).toArray();
        const QJsonValue readOnly = answer.value(QLatin1String("read_only"));
        record->readOnly = readOnly.isBool() ? readOnly.toBool() : true;
        emit signedIn(name);
    });
    return true;
}

bool ConnectionList::signOut(const QString& name)
{
    if (!m_records.contains(name))
        return false;
    m_signInsNotMade.removeAll(name);
    m_core->ask(requests::close(name), this, [this, name](const QJsonValue&, const QJsonObject&) {
        auto record = m_records.find(name);
        if (record == m_records.end())
            return;
        // A sign-in still on its way is answered by itself.
        if (record->isSignedIn())
            record->signIn = SignIn::out;
        record->nodes = {};
        record->guests = {};
        record->storages = {};
        record->problem.clear();
        emit signedOut(name);
        emit inventoryChanged(name);
    });
    return true;
}

void ConnectionList::readInventory(const QString& name)
{
    m_core->ask(requests::inventory(name), this, [this, name](const QJsonValue& ok, const QJsonObject& error) {
        auto record = m_records.find(name);
        if (record == m_records.end() || !record->isSignedIn())
            return;
        if (error.isEmpty()) {
            const QJsonObject answer = ok.toObject();
            keepUnlessChanged(record->nodes, answer.value(QLatin1String("nodes")).toArray());
            keepUnlessChanged(record->guests, answer.value(QLatin1String("guests")).toArray());
            keepUnlessChanged(record->storages, answer.value(QLatin1String("storages")).toArray());
            record->problem.clear();
        } else {
            record->problem = QCoreApplication::translate("Window", "Not refreshed: %1").arg(textOf(error, "text"));
        }
        emit inventoryRead(name, error.isEmpty());
        emit inventoryChanged(name);
    });
}

QString ConnectionList::supportText(const QString& name, const QString& capability) const
{
    const Connection* found = record(name);
    if (!found || !found->isSignedIn())
        return QCoreApplication::translate("Window", "Connect first.");
    if (found->readOnly)
        return QCoreApplication::translate(
            "Window", "This connection is read-only. Choose File, Allow Changes to switch that off.");
    return capabilitySupport(found->capabilities, capability);
}

QStringList ConnectionList::signInsToSave() const
{
    QStringList names;
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        if (it->isSignedIn() || m_signInsNotMade.contains(it.key()))
            names.append(it.key());
    }
    return names;
}

} // namespace stallwick::gui
