// stallwick-scenes NAME OUT.png [light|dark]: sets one scene up over the demo lab
// and saves a picture of it; stallwick-scenes --list names them all.

#include "gui/core.hpp"
#include "gui/requests.hpp"
#include "gui/theme.hpp"
#include "gui/tools/scene.hpp"
#include "gui/window.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPixmap>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <map>
#include <string>

namespace stallwick::gui::scenes {

namespace {

std::map<std::string, SetUp>& registry()
{
    // The scenes are already registered when main looks them up, and the order in which files
    // initialise their statics is not fixed. A static inside the function is built by whichever
    // call comes first, so no registration meets an unbuilt map.
    static std::map<std::string, SetUp> scenes;
    return scenes;
}

// Saves a demo lab connection and waits for the answer.
bool saveConnection(Core& core, const QString& name)
{
    const QJsonObject profile { { "name", name }, { "provider", "mock" }, { "host", "demo" }, { "port", 0 },
        { "user", "" }, { "read_only", false } };
    bool answered = false;
    bool saved = false;
    core.ask(requests::addConnection(profile, QStringLiteral("demo")), &core,
        [&](const QJsonValue&, const QJsonObject& error) {
            answered = true;
            saved = error.isEmpty();
        });
    // True needs both an answer within 20 seconds and no error in it; a timeout gives false as
    // well.
    return QTest::qWaitFor([&] { return answered; }, 20000) && saved;
}

} // namespace

bool add(const char* name, SetUp setUp)
{
    // emplace keeps the first scene of a name, so a second one under the same name is dropped, and
    // the result is true all the same.
    registry().emplace(name, std::move(setUp));
    return true;
}

// Looks every 50 ms, for at most 20 seconds, and needs two things at once: the caller's condition
// and no request pending in the core. An empty condition counts as met.
bool settle(Stage& stage, const std::function<bool()>& ready)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        // The wait comes before the first look and runs the event loop, so events already queued
        // can still send their requests before the pending ones are counted.
        QTest::qWait(50);
        if ((!ready || ready()) && stage.core->pendingCount() == 0)
            return true;
    }
    return false;
}

QWidget* mainWindow(Stage& stage)
{
    return stage.window;
}

SW_SCENE("main-window", mainWindow);

} // namespace stallwick::gui::scenes

int main(int argc, char** argv)
{
    using namespace stallwick::gui;
    auto& scenes = scenes::registry();
    // Answered before the application object exists, so listing needs no display. The map is
    // ordered, so the names come out sorted.
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const auto& [name, setUp] : scenes)
            std::printf("%s\n", name.c_str());
        return 0;
    }
    // Window opens QSettings without naming a place, and Qt finds it by these two names, so they
    // are set before any window is built.
    QApplication::setOrganizationName("Stallwick");
    QApplication::setApplicationName("stallwick");
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() < 3 || arguments.size() > 4) {
        std::fprintf(stderr, "usage: stallwick-scenes NAME OUT.png [light|dark] | --list\n");
        return 2;
    }
    // The name is checked before the lab is set up, so a wrong one ends at once. Exit code 2 means
    // a wrong call, 1 a failure while working.
    const auto scene = scenes.find(arguments[1].toStdString());
    if (scene == scenes.end()) {
        std::fprintf(stderr, "stallwick-scenes: no scene \"%s\"\n", qPrintable(arguments[1]));
        return 2;
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    Theme::instance()->load();
    // value(3) is empty when the argument is left out, so anything but "dark" selects 1.
    Theme::instance()->select(QStringLiteral("default"), arguments.value(3) == "dark" ? 2 : 1);

    // Declared before the core and the window, so it is destroyed after them and the folders go
    // only when nothing uses them any more.
    QTemporaryDir folders;
    Core core(folders.filePath("config"), folders.filePath("data"), true);
    for (const char* name : { "lab", "practice" })
        if (!scenes::saveConnection(core, QLatin1String(name))) {
            std::fprintf(stderr, "stallwick-scenes: the demo lab could not be saved\n");
            return 1;
        }
    // The window is filled in two lines below. Both connections are saved before it is built, so
    // its first reading of the list can find them.
    scenes::Stage stage { &core, nullptr };
    Window window(&core);
    stage.window = &window;
    window.resize(1280, 800);
    window.show();
    scenes::settle(stage, [&] { return window.connectionList().records().contains(QStringLiteral("lab")); });
    window.connectTo(QStringLiteral("lab"));
    // Signing in is not enough: the scenes look for the guest "web" in this record, so the guests
    // must have arrived too. This wait also catches a lab that the one above did not find.
    const bool signedIn = scenes::settle(stage, [&] {
        const Window::Connection record = window.connectionList().records().value(QStringLiteral("lab"));
        return record.isSignedIn() && !record.guests.isEmpty();
    });
    if (!signedIn) {
        std::fprintf(stderr, "stallwick-scenes: the demo lab did not answer\n");
        return 1;
    }
    QWidget* subject = scene->second(stage);
    if (!subject) {
        std::fprintf(stderr, "stallwick-scenes: the scene \"%s\" could not be set up\n", qPrintable(arguments[1]));
        return 1;
    }
    // Opening the scene may have sent more requests. The result is not looked at, so after the
    // time limit the picture is taken as things stand.
    scenes::settle(stage);
    if (!subject->grab().save(arguments[2], "PNG")) {
        std::fprintf(stderr, "stallwick-scenes: the picture could not be saved\n");
        return 1;
    }
    return 0;
}
