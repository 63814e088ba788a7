#pragma once

// Scenes for pictures of the desktop program: each sets up the main window over
// the demo lab (a page opened, a dialog shown) and names the widget to picture.
// stallwick-scenes runs one by name; scripts/screenshots runs them all.

#include <QString>

#include <functional>

class QWidget;

namespace stallwick::gui {

class Core;
class Window;

namespace scenes {

struct Stage {
    Core* core = nullptr;
    // Signed in to "lab" (writable); "practice" is saved and signed out.
    Window* window = nullptr;
};

// Sets the scene up and returns the widget to picture (the window, a page, a
// shown dialog), or null when the scene could not be set up. It may wait with
// `settle`, which runs the event loop until `ready` holds or the limit passes.
using SetUp = std::function<QWidget*(Stage& stage)>;

// Adds a scene; used through SW_SCENE at namespace scope of a scene file.
bool add(const char* name, SetUp setUp);

// Runs the event loop until `ready` holds (at most 20 s) and no request is pending.
bool settle(Stage& stage, const std::function<bool()>& ready = {});

} // namespace scenes
} // namespace stallwick::gui

#define SW_SCENE_JOIN2(a, b) a##b
#define SW_SCENE_JOIN(a, b) SW_SCENE_JOIN2(a, b)
#define SW_SCENE(name, function)                                                                                       \
    [[maybe_unused]] static const bool SW_SCENE_JOIN(sw_scene_, __COUNTER__)                                           \
        = ::stallwick::gui::scenes::add(name, function)
