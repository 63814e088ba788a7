// Bridges freed at once after an inventory, while its readings are still being
// written on the blocking pool, many rounds over, in several processes that
// share one core so that the scheduler cuts in everywhere. A job that lets go of
// its run time after that run time was destroyed is a heap-use-after-free under
// AddressSanitizer; what a freed bridge keeps (threads, descriptors) shows as a
// count that grows with the rounds.
//
// Arguments: rounds per process (default 60), processes (default 4).

#include "ffi/bridge.h"
#include "ffi/tests/one_core.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr auto k_patience = std::chrono::seconds(120);
// Threads and descriptors a process may gain over all its rounds: the blocking
// pool's threads and the readings database of the last bridge.
constexpr std::size_t k_slack = 8;

struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    bool opened = false;
    std::string failure;
};

void on_text(void* context, const char* text)
{
    auto* inbox = static_cast<Inbox*>(context);
    const std::string_view answer(text);
    const std::lock_guard lock(inbox->lock);
    if (answer.find("\"id\":1,") == std::string_view::npos && answer.find("\"id\":1}") == std::string_view::npos)
        return;
    if (answer.find("\"ok\"") == std::string_view::npos)
        inbox->failure = answer;
    inbox->opened = true;
    inbox->arrived.notify_all();
}

std::size_t entries(const char* folder)
{
    std::size_t count = 0;
    std::error_code ignored;
    for (auto it = fs::directory_iterator(folder, ignored); it != fs::directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

int fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "bridge_free_race_test: %s %s\n", what, detail.c_str());
    return 1;
}

// One process's rounds: create, open the demo lab, ask for an inventory, free.
int rounds(const fs::path& folder, int count)
{
    const fs::path config = folder / "config";
    const fs::path data = folder / "data";
    fs::create_directories(config);
    std::ofstream(config / "connections.toml") << "[[connection]]\nname = \"lab\"\nprovider = \"mock\"\n"
                                                  "host = \"demo\"\nport = 8006\nuser = \"\"\nread_only = false\n";
    std::size_t threads_before = 0;
    std::size_t files_before = 0;
    for (int round = 0; round < count; ++round) {
        Inbox inbox;
        BridgeHandle* bridge = bridge_create(config.c_str(), data.c_str(), 1, &on_text, &inbox);
        if (bridge == nullptr)
            return fail("the bridge did not start");
        bridge_request(bridge, 1, R"({"op":"open","connection":"lab"})");
        {
            std::unique_lock lock(inbox.lock);
            if (!inbox.arrived.wait_for(lock, k_patience, [&] { return inbox.opened; }))
                return fail("no answer to open");
            if (!inbox.failure.empty())
                return fail("open failed:", inbox.failure);
        }
        bridge_request(bridge, 2, R"({"op":"inventory","connection":"lab"})");
        bridge_free(bridge);
        if (round == 0) {
            // The first round has started what stays for the program's life.
            threads_before = entries("/proc/self/task");
            files_before = entries("/proc/self/fd");
        }
    }
    const std::size_t threads = entries("/proc/self/task");
    const std::size_t files = entries("/proc/self/fd");
    if (threads > threads_before + k_slack)
        return fail("threads left behind:", std::to_string(threads_before) + " -> " + std::to_string(threads));
    if (files > files_before + k_slack)
        return fail("descriptors left behind:", std::to_string(files_before) + " -> " + std::to_string(files));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 60;
    const int processes = argc > 2 ? std::atoi(argv[2]) : 4;

    // Every process on the first core this one may use.
    pin_to_one_core();

    char folder_template[] = "/tmp/bridge-free-race-XXXXXX";
    const char* folder = ::mkdtemp(folder_template);
    if (folder == nullptr)
        return fail("no scratch folder");
    int status = 0;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(rounds(fs::path(folder) / std::to_string(i), count));
        if (child < 0)
            status = fail("fork failed");
    }
    for (int i = 0; i < processes; ++i) {
        int child_status = 0;
        if (::wait(&child_status) < 0)
            break;
        if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0)
            status = fail("a process failed:", std::to_string(child_status));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
