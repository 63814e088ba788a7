// The desktop's saved state: the input is the program's settings file (the Ini file QSettings
// keeps for organisation "Stallwick", application "stallwick"), read by the main window as at
// start over the real bridge in practice mode with the demo connections "lab" and "spare":
// its geometry and layout, the folded rows and groups, the connections to sign in to and the
// pages to open again, then its first workspace, and the state it saves when it closes.
//
// Beyond "no crash": what the window saves is read back by a second window without a layout
// problem, and the second window saves the same connections and pages again.
//
// FUZZ_SHOW=1 prints each answer and what the console read. With FUZZ_RECORD set to a folder, each input's saved file
// is written there as a new seed.

#include "ffi/bridge.h"
#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "gui/core.hpp"
#include "gui/requests.hpp"
#include "gui/window.hpp"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace window_state_target {
namespace {

using namespace stallwick;
using stallwick::gui::Core;
using stallwick::gui::Window;

constexpr int k_limit = 8000;

struct Lab {
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QTemporaryDir> folders;
    std::unique_ptr<Core> core;
    int round = 0;
};

// Set on this target's first run. The whole fuzz program links with --wrap=bridge_request, so
// the requests of its other targets pass the wrapper too; only this one's are recorded.
bool g_window_state_runs = false;

bool ask(Core& core, const QJsonObject& request)
{
    bool answered = false;
    bool succeeded = false;
    QObject context;
    core.ask(request, &context, [&](const QJsonValue&, const QJsonObject& error) {
        answered = true;
        succeeded = error.isEmpty();
    });
    return QTest::qWaitFor([&] { return answered; }, k_limit) && succeeded;
}

// Made on first use. The bridge and the folders end before the program's other statics go;
// the application is left to the end of the process (QApplication does not end well after
// main has returned).
Lab& lab()
{
    static Lab* made = nullptr;
    if (made)
        return *made;
    made = new Lab;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "window_state";
    static char* argv[] = { name, nullptr };
    made->application = std::make_unique<QApplication>(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Stallwick"));
    QApplication::setApplicationName(QStringLiteral("stallwick"));
    made->folders = std::make_unique<QTemporaryDir>();
    made->core = std::make_unique<Core>(made->folders->filePath("config"), made->folders->filePath("data"), true);
    std::atexit([] {
        made->core.reset();
        made->folders.reset();
    });
    for (const char* connection : { "lab", "spare" }) {
        const QJsonObject profile { { "name", connection }, { "provider", "mock" }, { "host", "demo" }, { "port", 0 },
            { "user", "" }, { "read_only", false } };
        FUZZ_CHECK(ask(*made->core, gui::requests::addConnection(profile, "demo")), connection);
    }
    return *made;
}

// Until the window lists its connections and the bridge has answered all it was asked,
// including what those answers led to.
void waitIdle(const Window& window, const Core& core)
{
    int quiet = 0;
    const bool settled = QTest::qWaitFor(
        [&] {
            quiet = !window.connectionList().records().isEmpty() && core.pendingCount() == 0 ? quiet + 1 : 0;
            return quiet >= 3;
        },
        k_limit);
    FUZZ_CHECK(settled, "the window did not settle");
}

// The settings file of a fresh folder for this round, so that nothing of an earlier round's
// file is kept in QSettings' cache.
QString settingsFile(Lab& lab)
{
    const QString folder = lab.folders->filePath(QStringLiteral("settings-%1").arg(++lab.round));
    QDir(lab.folders->filePath(QStringLiteral("settings-%1").arg(lab.round - 1))).removeRecursively();
    QDir().mkpath(folder + QStringLiteral("/Stallwick"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    return folder + QStringLiteral("/Stallwick/stallwick.conf");
}

struct Saved {
    QStringList connected;
    QJsonObject pages; // each connection's entries, in their order
};

// The pages as saved, each connection's apart (connections reopen their pages as each one's
// inventory comes, in no set order), a page window's place reduced to its being there (a
// window manager may move a window it places).
QJsonObject comparable(const QJsonArray& pages)
{
    QJsonObject byConnection;
    for (const auto& element : pages) {
        QJsonObject entry = element.toObject();
        if (entry.contains(QLatin1String("own")))
            entry.insert(QStringLiteral("own"), true);
        const QString connection = entry.value(QLatin1String("connection")).toString();
        QJsonArray entries = byConnection.value(connection).toArray();
        entries.append(entry);
        byConnection.insert(connection, entries);
    }
    return byConnection;
}

Saved savedState()
{
    QSettings settings;
    const QByteArray pages = settings.value(QStringLiteral("session/pages")).toByteArray();
    const QJsonDocument document = QJsonDocument::fromJson(pages);
    // Entries of connections not reopened are written back as they were, whatever they hold.
    FUZZ_CHECK(document.isArray(), pages.toStdString());
    return { settings.value(QStringLiteral("session/connected")).toStringList(), comparable(document.array()) };
}

// One start of the main window over the settings file: it reads the saved state, opens the
// first workspace, and saves the state again as it closes.
void runWindow(Core& core, QString* problem)
{
    auto window = std::make_unique<Window>(&core);
    window->confirmer = [](const QString&) { return false; };
    waitIdle(*window, core);
    *problem = window->layoutProblem;
    const QStringList workspaces = window->workspaces().keys();
    if (!workspaces.isEmpty()) {
        window->openWorkspace(workspaces.first());
        waitIdle(*window, core);
    }
    window->close();
    window.reset();
    QApplication::processEvents();
}

// With FUZZ_RECORD set, a request of the desktop is added to the folder's "requests".
void recordRequest(const char* text)
{
    const QByteArray record = qgetenv("FUZZ_RECORD");
    if (record.isEmpty())
        return;
    QFile requests(QString::fromLocal8Bit(record) + QStringLiteral("/requests"));
    if (requests.open(QIODevice::Append))
        requests.write(QByteArray(text) + '\n');
}

} // namespace

// The desktop's requests on their way to the bridge (the program links with
// --wrap=bridge_request).
extern "C" void __real_bridge_request(BridgeHandle* handle, uint64_t id, const char* text);
extern "C" void __wrap_bridge_request(BridgeHandle* handle, uint64_t id, const char* text)
{
    if (g_window_state_runs)
        recordRequest(text);
    __real_bridge_request(handle, id, text);
}

// fontconfig keeps its caches for the life of the process, allocated on first use (by the
// targets with Qt).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

int window_state(const std::uint8_t* data, std::size_t size)
{
    g_window_state_runs = true;
    Lab& state = lab();
    const QString path = settingsFile(state);
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly), path.toStdString());
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }

    QString problem;
    runWindow(*state.core, &problem);
    const Saved first = savedState();
    if (const QByteArray record = qgetenv("FUZZ_RECORD"); !record.isEmpty()) {
        QFile saved(path);
        FUZZ_CHECK(saved.open(QIODevice::ReadOnly), path.toStdString());
        const QByteArray bytes = saved.readAll();
        const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
        QFile out(QString::fromLocal8Bit(record) + QLatin1Char('/') + name);
        if (out.open(QIODevice::WriteOnly))
            out.write(bytes);
    }

    // What the window saved is read whole by the next one, which saves it again.
    runWindow(*state.core, &problem);
    FUZZ_CHECK(problem.isEmpty(), problem.toStdString());
    const Saved second = savedState();
    FUZZ_CHECK(second.connected == first.connected, second.connected.join(' ').toStdString());
    FUZZ_CHECK(second.pages == first.pages, QJsonDocument(second.pages).toJson().toStdString());
    return 0;
}

const stallwick::fuzz::Registration k_registration({ .name = "window_state", .run = window_state });

} // namespace
} // namespace window_state_target
