// A callback that ends the program, with exit() in the handler of an answer (on a worker of the
// bridge) or of a console's first event (on the console's thread), ends it: the exit handler
// switches the callback off without waiting for the call it is made from, and the run time
// ends as at any other exit.

#include "ffi/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr auto k_exit_patience = std::chrono::seconds(120);
constexpr int k_exit_status = 7;

// What the callback of one run sees; it exits on the first text that starts with `trigger`.
struct ExitingFrontEnd {
    std::string trigger;
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
};

void exit_on_trigger(void* context, const char* text)
{
    auto& front_end = *static_cast<ExitingFrontEnd*>(context);
    const std::string_view seen(text);
    if (seen.starts_with(front_end.trigger))
        std::exit(k_exit_status);
    if (seen.starts_with(R"({"id":1,"ok":)")) {
        const std::lock_guard held(front_end.lock);
        front_end.opened = true;
        front_end.changed.notify_all();
    }
}

// Opens the demo lab, then sends `request` as id 2 with consoles opening beside it, and waits
// for the callback to end the process. A process that does not end is ended by the alarm.
[[noreturn]] void run_until_the_callback_exits(const fs::path& folder, const std::string& trigger, const char* request)
{
    ::alarm(static_cast<unsigned>(k_exit_patience.count()));
    fs::create_directories(folder);
    std::ofstream(folder / "connections.toml") << "[[connection]]\nname = \"lab\"\nprovider = \"mock\"\n"
                                                  "host = \"demo\"\nport = 8006\nuser = \"\"\nread_only = false\n";
    static ExitingFrontEnd front_end;
    front_end.trigger = trigger;
    BridgeHandle* bridge = bridge_create(folder.c_str(), folder.c_str(), 1, exit_on_trigger, &front_end);
    if (bridge == nullptr)
        std::_Exit(2);
    bridge_request(bridge, 1, R"({"op":"open","connection":"lab"})");
    {
        std::unique_lock held(front_end.lock);
        if (!front_end.changed.wait_for(held, k_exit_patience, [] { return front_end.opened; }))
            std::_Exit(3);
    }
    bridge_request(bridge, 2, request);
    for (std::uint64_t id = 3; id < 8; ++id)
        bridge_request(bridge, id, R"({"op":"console_open","connection":"lab","guest":["beta","vm","102"]})");
    for (;;)
        ::pause();
}

// The runs are this program started again (the thread-safe death tests): they find the
// folder of the test that started them in the environment.
constexpr const char* k_root_variable = "STALLWICK_TEST_CALLBACK_EXIT_ROOT";

fs::path scratch_root()
{
    if (const char* given = std::getenv(k_root_variable))
        return given;
    char name[] = "/tmp/bridge-callback-exit-XXXXXX";
    if (::mkdtemp(name) == nullptr)
        return {};
    ::setenv(k_root_variable, name, 1);
    return name;
}

TEST(BridgeCallbackExit, ExitInsideTheCallbackEndsTheProgram)
{
    // Each run is a fresh process of this program: the bridge's threads are its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* trigger;
        const char* request;
    };
    const Case cases[] = {
        { "on an answer", R"({"id":2,)", R"({"op":"inventory","connection":"lab"})" },
        { "on a console's first event", R"({"console":)",
            R"({"op":"console_open","connection":"lab","guest":["beta","vm","102"]})" },
    };
    const fs::path root = scratch_root();
    ASSERT_FALSE(root.empty());
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root / std::to_string(run++);
        EXPECT_EXIT(
            run_until_the_callback_exits(folder, c.trigger, c.request), ::testing::ExitedWithCode(k_exit_status), "");
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    ::unsetenv(k_root_variable);
}

} // namespace
