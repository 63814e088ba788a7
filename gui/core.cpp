/*
 * Numbers each outgoing JSON request, keeps its reply function in m_pending under that number and
 * matches the bridge's answer to it. Answers take the path onNativeReply, a queued call, deliver,
 * and then the reply or a signal. The tables have no lock: onNativeReply leaves them alone, and
 * ask must be called on the thread this object lives on.
 */
#include "gui/core.hpp"

#include "ffi/bridge.h"
#include "gui/requests.hpp"
#include "gui/start_failure.hpp"

#include <QJsonDocument>
#include <QMetaObject>

#include <cstdlib>

namespace stallwick::gui {

namespace {

// A JSON number as a 64-bit count; anything else (or out of range) is 0.
qulonglong countOf(const QJsonValue& value)
{
    const double number = value.toDouble();
    // The bound is 2^64, the first value that does not fit; casting it would be undefined. The
    // negated test also catches NaN. So 7.9 gives 7 and -1 gives 0.
    if (!(number >= 0) || number >= 18446744073709551616.0)
        return 0;
    return static_cast<qulonglong>(number);
}

} // namespace

Core::Core(const QString& configDir, const QString& dataDir, bool practice, QObject* parent)
    : QObject(parent)
{
    // Named locals keep the bytes alive while bridge_create reads the pointers into them.
    const QByteArray config = configDir.toUtf8();
    const QByteArray data = dataDir.toUtf8();
    m_bridge = bridge_create(config.isEmpty() ? nullptr : config.constData(),
        data.isEmpty() ? nullptr : data.constData(), practice ? 1 : 0, &Core::onNativeReply, this);
    // Nothing can work without the bridge: the program says why and ends here.
    if (!m_bridge)
        std::exit(refuseStart(QString::fromUtf8(k_coreStartFailure)));
}

Core::~Core()
{
    // After this returns no callback can arrive; replies still waiting are dropped.
    bridge_free(m_bridge);
    m_pending.clear();
}

void Core::ask(const QJsonObject& request, QObject* context, Reply reply, ContextGone gone)
{
    const std::uint64_t id = ++m_lastId;
    Pending pending { context, std::move(reply) };
    if (context && gone == ContextGone::stops) {
        pending.stopsWith = context;
        pending.opensConsole = request.value(QLatin1String("op")).toString() == QLatin1String("console_open");
        // One connection serves all requests of a context: three reads by one page add a single
        // watch.
        if (!m_watched.contains(context))
            m_watched.insert(
                context, connect(context, &QObject::destroyed, this, [this, context] { stopRequestsOf(context); }));
    }
    // The entry exists before the text leaves, so no answer finds its id missing.
    m_pending.insert(id, pending);
    const QByteArray text = QJsonDocument(request).toJson(QJsonDocument::Compact);
    bridge_request(m_bridge, id, text.constData());
}

void Core::stopRequestsOf(const QObject* context)
{
    // Forgotten here so that a later object at the same address is watched anew.
    m_watched.remove(context);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        Pending& pending = it.value();
        if (pending.stopsWith != context || pending.stopped)
            continue;
        // The entry stays until the bridge answers, so that deliver can still close a console that
        // opened late. Emptying the reply frees what it captured. Answers are queued, so
        // bridge_cancel cannot change the table during this loop.
        pending.stopped = true;
        pending.stopsWith = nullptr;
        pending.reply = {};
        bridge_cancel(m_bridge, it.key());
    }
}

// Null or unreadable text becomes an empty object, which deliver matches to no request.
void Core::onNativeReply(void* context, const char* json)
{
    const QByteArray text(json ? json : "");
    const QJsonObject answer = QJsonDocument::fromJson(text).object();
    QMetaObject::invokeMethod(static_cast<Core*>(context), "deliver", Qt::QueuedConnection, Q_ARG(QJsonObject, answer));
}

void Core::deliver(const QJsonObject& answer)
{
    if (answer.contains(QLatin1String("event"))) {
        if (answer.value(QLatin1String("event")).toString() == QLatin1String("alert")) {
            QJsonObject alert = answer.value(QLatin1String("alert")).toObject();
            if (answer.contains(QLatin1String("text")))
                alert.insert(QLatin1String("text"), answer.value(QLatin1String("text")));
            alert.insert(QLatin1String("quiet"), answer.value(QLatin1String("quiet")).toBool());
            emit alertEvent(answer.value(QLatin1String("what")).toString(), alert);
            return;
        }
        // Every event other than an alert goes out as a console event, with console 0 when it
        // names none.
        const qulonglong console = countOf(answer.value(QLatin1String("console")));
        emit consoleEvent(console, answer);
        return;
    }
    // Ids start at 1, so the 0 that stands for a missing or bad id finds nothing.
    const std::uint64_t id = countOf(answer.value(QLatin1String("id")));
    const auto found = m_pending.find(id);
    if (found != m_pending.end()) {
        // Taken out before the reply runs, because the reply may call ask, and an insertion can
        // invalidate the iterator.
        Pending pending = std::move(found.value());
        m_pending.erase(found);
        const QJsonValue ok = answer.value(QLatin1String("ok"));
        // A console that opened before its stop came has nobody to show it: it is closed.
        if (pending.stopped && pending.opensConsole && ok.isObject())
            ask(requests::closeConsole(countOf(ok.toObject().value(QLatin1String("console")))), nullptr, {});
        if (pending.reply && pending.context)
            pending.reply(ok, answer.value(QLatin1String("error")).toObject());
    }
    // Tested after the reply, so a follow-up request sent by it, or the closing of a console
    // above, holds idle back.
    if (m_pending.isEmpty())
        emit idle();
}

} // namespace stallwick::gui
