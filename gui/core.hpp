#pragma once

// Core: the desktop front end's one channel to the bridge. Every request gets
// the next id (from 1) and a reply function that runs on the GUI thread, and
// only while its context object still exists; events become signals. A request
// asked for its context alone is stopped in the bridge when the context goes first.

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>

struct BridgeHandle;

namespace stallwick::gui {

class Core : public QObject {
    Q_OBJECT

public:
    using Reply = std::function<void(const QJsonValue& ok, const QJsonObject& error)>;

    // What becomes of a request whose context is destroyed before its answer comes.
    enum class ContextGone : unsigned char {
        runsOn, // it runs to its end; only the reply is dropped
        stops, // it is stopped in the bridge (a page's reads and its console's opening)
    };

    struct Pending {
        QPointer<QObject> context;
        Reply reply;
        // Compared only, never followed: the context this request stops with.
        const QObject* stopsWith = nullptr;
        bool stopped = false;
        bool opensConsole = false;
    };

    // Creates the bridge; empty folders mean the core's default folders. When the
    // bridge cannot be created the program says so (refuseStart) and ends with status 1.
    explicit Core(
        const QString& configDir = {}, const QString& dataDir = {}, bool practice = false, QObject* parent = nullptr);
    ~Core() override;

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Sends one request; never blocks. A null context means no reply is wanted.
    void ask(const QJsonObject& request, QObject* context, Reply reply, ContextGone gone = ContextGone::runsOn);

    // The callback given to the bridge: copies and parses the text on the bridge's
    // thread and queues it onto the GUI thread.
    static void onNativeReply(void* context, const char* json);

    // The bridge itself, for benchmarks and tests that put sessions of their own into it.
    BridgeHandle* bridge() const { return m_bridge; }

    // Requests whose answers have not been handled yet, stopped ones included until the
    // bridge has answered them (then they have ended there).
    int pendingCount() const { return int(m_pending.size()); }

signals:
    void idle();
    void consoleEvent(qulonglong console, const QJsonObject& event);
    void alertEvent(const QString& what, const QJsonObject& alert);

private slots:
    void deliver(const QJsonObject& answer);

private:
    void stopRequestsOf(const QObject* context);

    BridgeHandle* m_bridge = nullptr;
    std::uint64_t m_lastId = 0;
    QHash<std::uint64_t, Pending> m_pending;
    // The contexts whose destruction is watched, each once.
    QHash<const QObject*, QMetaObject::Connection> m_watched;
};

// The message the program stops with when the bridge cannot be created.
inline constexpr const char* k_coreStartFailure = "Stallwick could not start its core (is the settings folder usable?)";

} // namespace stallwick::gui
