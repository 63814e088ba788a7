/*
 * Builds the JSON objects that name an operation under "op" and carry its arguments beside it;
 * sending them is left to the caller. Builders for one guest mostly go through onGuest, which
 * hands on to onConnection, which hands on to withOp; those without a connection call withOp
 * directly. For config("lab", g) the object grows from {"guest": g} by "connection": "lab" and
 * then by "op": "config". No state is kept between calls, and arguments are not checked.
 */
#include "gui/requests.hpp"

namespace stallwick::gui::requests {

namespace {

QJsonObject onConnection(const char* op, const QString& connection, QJsonObject fields = {})
{
    // Inserting replaces a value already under the key, so the argument wins over a "connection"
    // among the fields.
    fields.insert(QLatin1String("connection"), connection);
    return withOp(QLatin1String(op), std::move(fields));
}

// An undefined `guest`, as a lookup of a missing key gives, adds no "guest" key at all; a null one
// is kept as null.
QJsonObject onGuest(const char* op, const QString& connection, const QJsonValue& guest)
{
    return onConnection(op, connection, { { QLatin1String("guest"), guest } });
}

} // namespace

QJsonObject withOp(const QString& op, QJsonObject fields)
{
    // Put in last, so {"op": "x", "limit": 5} passed with the operation "tasks" comes out as
    // {"op": "tasks", "limit": 5}.
    fields.insert(QLatin1String("op"), op);
    return fields;
}

QJsonObject connections()
{
    return withOp(QStringLiteral("connections"));
}

// An empty secret still goes out as "secret": "", which is not the same request as the overload
// without the key.
QJsonObject addConnection(const QJsonObject& profile, const QString& secret)
{
    return withOp(QStringLiteral("connection_add"),
        { { QLatin1String("profile"), profile }, { QLatin1String("secret"), secret } });
}

QJsonObject addConnection(const QJsonObject& profile)
{
    return withOp(QStringLiteral("connection_add"), { { QLatin1String("profile"), profile } });
}

QJsonObject removeConnection(const QString& connection)
{
    return onConnection("connection_remove", connection);
}

QJsonObject setReadOnly(const QString& connection, bool readOnly)
{
    return onConnection("set_read_only", connection, { { QLatin1String("read_only"), readOnly } });
}

QJsonObject secretVariable(const QString& connection)
{
    return onConnection("secret_variable", connection);
}

// The server is named by host and port alone, so no "connection" is put in.
QJsonObject fingerprint(const QString& host, int port, Provider provider)
{
    return withOp(QStringLiteral("fingerprint"),
        { { QLatin1String("host"), host }, { QLatin1String("port"), port },
            { QLatin1String("provider"), providerWord(provider) } });
}

QJsonObject open(const QString& connection)
{
    return onConnection("open", connection);
}

QJsonObject close(const QString& connection)
{
    return onConnection("close", connection);
}

QJsonObject inventory(const QString& connection)
{
    return onConnection("inventory", connection);
}

QJsonObject tasks(const QString& connection, int limit)
{
    return onConnection("tasks", connection, { { QLatin1String("limit"), limit } });
}

QJsonObject networks(const QString& connection)
{
    return onConnection("networks", connection);
}

QJsonObject media(const QString& connection)
{
    return onConnection("media", connection);
}

QJsonObject nextGuestId(const QString& connection)
{
    return onConnection("next_guest_id", connection);
}

QJsonObject backups(const QString& connection, const QString& store)
{
    QJsonObject fields;
    // An empty name leaves the key out instead of asking for a store called "".
    if (!store.isEmpty())
        fields.insert(QLatin1String("store"), store);
    return onConnection("backups", connection, std::move(fields));
}

QJsonObject config(const QString& connection, const QJsonValue& guest)
{
    return onGuest("config", connection, guest);
}

QJsonObject hardware(const QString& connection, const QJsonValue& guest)
{
    return onGuest("hardware", connection, guest);
}

QJsonObject snapshots(const QString& connection, const QJsonValue& guest)
{
    return onGuest("snapshots", connection, guest);
}

QJsonObject history(const QString& connection, const QJsonObject& target, const QString& range)
{
    return onConnection(
        "history", connection, { { QLatin1String("target"), target }, { QLatin1String("range"), range } });
}

QJsonObject report(const QString& connection, const QString& kind)
{
    return onConnection("report", connection, { { QLatin1String("kind"), kind } });
}

// The change's fields stay at the top level: {"change": "x", "n": 1} on "lab" gains "connection":
// "lab" and "op": "apply" beside them.
QJsonObject apply(const QString& connection, const QJsonObject& change)
{
    return onConnection("apply", connection, change);
}

// Unlike in apply, `request` is nested under its own key, so its fields cannot collide with
// "guest", "to" or "op". `connection` is the side the guest is copied from.
QJsonObject copyGuest(const QString& connection, const QJsonValue& guest, const QString& to, const QJsonObject& request)
{
    return onConnection("copy_guest", connection,
        { { QLatin1String("guest"), guest }, { QLatin1String("to"), to }, { QLatin1String("request"), request } });
}

QJsonObject openConsole(const QString& connection, const QJsonValue& guest, const QJsonObject& login)
{
    QJsonObject fields { { QLatin1String("guest"), guest } };
    if (!login.isEmpty())
        fields.insert(QLatin1String("login"), login);
    return onConnection("console_open", connection, std::move(fields));
}

QJsonObject closeConsole(quint64 console)
{
    // QJsonValue takes no unsigned 64-bit number, so the id is passed as signed; values up to 2^63
    // - 1 keep their sign.
    return withOp(QStringLiteral("console_close"), { { QLatin1String("console"), static_cast<qint64>(console) } });
}

// The flag is sent when false too, so the request always states which list is wanted.
QJsonObject alerts(bool openOnly)
{
    return withOp(QStringLiteral("alerts"), { { QLatin1String("open_only"), openOnly } });
}

QJsonObject acknowledgeAlert(const QJsonValue& id)
{
    return withOp(QStringLiteral("alert_ack"), { { QLatin1String("id"), id } });
}

QJsonObject quietAlerts(const QString& connection, qint64 until)
{
    return onConnection("alert_quiet", connection, { { QLatin1String("until"), QJsonValue(until) } });
}

QJsonObject alertRules()
{
    return withOp(QStringLiteral("alert_rules"));
}

QJsonObject setAlertRules(const QJsonObject& rules)
{
    return withOp(QStringLiteral("alert_rules_set"), { { QLatin1String("rules"), rules } });
}

QJsonObject alertSending()
{
    return withOp(QStringLiteral("alert_sending"));
}

QJsonObject setAlertSending(const QJsonObject& sending, const std::optional<QString>& password)
{
    QJsonObject fields { { QLatin1String("sending"), sending } };
    // Tests whether a password was given, not whether it has text: nullopt leaves the key out,
    // while an empty string is sent as "password": "".
    if (password)
        fields.insert(QLatin1String("password"), *password);
    return withOp(QStringLiteral("alert_sending_set"), std::move(fields));
}

QJsonObject sendTestAlert()
{
    return withOp(QStringLiteral("alert_send_test"));
}

QJsonObject timedReports()
{
    return withOp(QStringLiteral("timed_reports"));
}

// An empty array is sent as "reports": [] and not left out.
QJsonObject setTimedReports(const QJsonArray& reports)
{
    return withOp(QStringLiteral("timed_reports_set"), { { QLatin1String("reports"), reports } });
}

} // namespace stallwick::gui::requests
