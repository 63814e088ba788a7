// Inventories of a large synthetic lab through the bridge against the core alone.
//
// 50 connections of 200 guests each (10,000 guests), 2 hosts and 4 stores
// each, served from memory by a provider that lives only here. Each round
// asks every connection once, all at once: through the bridge as "inventory"
// requests answered through the callback (JSON written and sent), and through
// the core as the same three session reads on a run time of two workers.
// The two sides take turns round by round. Prints the median wall time and
// the median processor time (all threads of the program; only one side works
// at a time) per request of each side and how much the bridge adds (goal:
// under 25 %); on a loaded machine the processor time is the steadier figure.
// No figure is asserted.
//
//   bridge-bench [--quick]

#include "bench/common/synthetic_lab.hpp"
#include "core/session.hpp"
#include "ffi/answer_text.hpp"
#include "ffi/bridge.h"
#include "ffi/bridge_sessions.hpp"
#include "platform/strands.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace stallwick;
using provider::Async;
using Clock = std::chrono::steady_clock;

// Processor time of the whole program.
std::chrono::nanoseconds cpu_now()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Round {
    Clock::duration wall;
    std::chrono::nanoseconds cpu;
};

constexpr int k_connections = 50;
using bench::k_guests_each;
using bench::Lab;
using bench::make_lab;
using bench::SyntheticProvider;

std::vector<std::shared_ptr<core::Session>> open_sessions()
{
    std::vector<std::shared_ptr<core::Session>> sessions;
    for (int c = 0; c < k_connections; ++c) {
        sessions.push_back(std::make_shared<core::Session>(fmt::format("lab{}", c), core::Access::read_only,
            std::make_unique<SyntheticProvider>(make_lab(c)), nullptr));
    }
    return sessions;
}

struct Answers {
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
    std::size_t bytes = 0;
    int failures = 0;
};

void on_text(void* context, const char* text)
{
    auto* answers = static_cast<Answers*>(context);
    const std::size_t length = std::strlen(text);
    std::lock_guard lock(answers->lock);
    // Keys are sorted, so a failed request's answer starts with its error.
    if (std::strncmp(text, "{\"error\":", 9) == 0)
        ++answers->failures;
    ++answers->count;
    answers->bytes += length;
    answers->arrived.notify_all();
}

// One round through the bridge: every connection asked at once, until all answered.
Round bridge_round(BridgeHandle* bridge, Answers& answers, std::uint64_t& id)
{
    {
        std::lock_guard lock(answers.lock);
        answers.count = 0;
    }
    const auto cpu_start = cpu_now();
    const auto start = Clock::now();
    for (int c = 0; c < k_connections; ++c) {
        const auto request = fmt::format(R"({{"op":"inventory","connection":"lab{}"}})", c);
        bridge_request(bridge, ++id, request.c_str());
    }
    std::unique_lock lock(answers.lock);
    answers.arrived.wait(lock, [&] { return answers.count == k_connections; });
    return Round { Clock::now() - start, cpu_now() - cpu_start };
}

asio::awaitable<void> core_inventory(std::shared_ptr<core::Session> session, std::atomic<int>& done)
{
    using namespace asio::experimental::awaitable_operators;
    auto hosts_read = session->nodes();
    auto guests_read = session->guests();
    auto storages_read = session->storages();
    auto [hosts, guests, storages]
        = co_await (std::move(hosts_read) && std::move(guests_read) && std::move(storages_read));
    if (hosts && guests && storages)
        done.fetch_add(1);
    else
        done.fetch_add(1000);
}

// The same round through the core alone, on a run time like the bridge's: two threads, each
// connection's reads a task on a strand of its own.
Round core_round(asio::io_context& context, const std::vector<std::shared_ptr<core::Session>>& sessions)
{
    std::atomic<int> done = 0;
    const auto cpu_start = cpu_now();
    const auto start = Clock::now();
    for (const auto& session : sessions)
        platform::spawn_task(context, core_inventory(session, done), asio::detached);
    context.restart();
    std::thread second([&] { context.run(); });
    context.run();
    second.join();
    if (done.load() != k_connections)
        fmt::print(stderr, "core reads failed\n");
    return Round { Clock::now() - start, cpu_now() - cpu_start };
}

template <class Figure> Figure median(const std::vector<Round>& rounds, Figure Round::*which)
{
    std::vector<Figure> figures;
    for (const auto& round : rounds)
        figures.push_back(round.*which);
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

template <class Duration> double median_ms_per_request(const std::vector<Round>& rounds, Duration Round::*which)
{
    return std::chrono::duration<double, std::milli>(median(rounds, which)).count() / k_connections;
}

// The least processor time of any round: what a round costs with the least
// disturbance from other programs.
double least_cpu_ms_per_request(const std::vector<Round>& rounds)
{
    auto least = rounds.front().cpu;
    for (const auto& round : rounds)
        least = std::min(least, round.cpu);
    return std::chrono::duration<double, std::milli>(least).count() / k_connections;
}

void print_side(std::string_view name, double wall_ms, double cpu_ms, double least_cpu_ms)
{
    fmt::print("  {:<11} {:.3f} ms per request; processor time {:.3f} ms, least {:.3f} ms\n", name, wall_ms, cpu_ms,
        least_cpu_ms);
}

double added(double bridge, double core)
{
    return core > 0 ? 100.0 * (bridge - core) / core : 0.0;
}

// The text of one connection's inventory answer written alone, on one thread.
double writing_ms_per_answer(int repeats)
{
    const Lab lab = make_lab(0);
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r)
        bytes += ffi::inventory_text(lab.nodes, lab.guests, lab.storages).size();
    const auto spent = Clock::now() - start;
    if (bytes == 0)
        fmt::print(stderr, "nothing written\n");
    return std::chrono::duration<double, std::milli>(spent).count() / repeats;
}

// Copying one connection's lists, as a session read hands them over, on one thread.
double copying_ms_per_answer(int repeats)
{
    const Lab lab = make_lab(0);
    std::size_t count = 0;
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r) {
        Lab copy = lab;
        count += copy.guests.size();
    }
    const auto spent = Clock::now() - start;
    if (count == 0)
        fmt::print(stderr, "nothing copied\n");
    return std::chrono::duration<double, std::milli>(spent).count() / repeats;
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 2 : 60;

    const auto folder = std::filesystem::temp_directory_path() / fmt::format("sw-bridge-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    Answers answers;
    // A data folder that is a file: no readings store, so an inventory is the
    // three reads and their JSON, the same work as the core side.
    const auto not_a_folder = folder / "file";
    {
        std::FILE* file = std::fopen(not_a_folder.c_str(), "w");
        if (file)
            std::fclose(file);
    }
    BridgeHandle* bridge = bridge_create(folder.c_str(), not_a_folder.c_str(), 1, on_text, &answers);
    if (!bridge) {
        fmt::print(stderr, "the bridge did not start\n");
        return 1;
    }
    for (auto& session : open_sessions())
        ffi::adopt_session(bridge, std::move(session));

    // Turns round by round, so a change in the machine's load falls on both alike.
    asio::io_context context(2);
    const auto sessions = open_sessions();
    std::uint64_t id = 0;
    std::vector<Round> through_bridge;
    std::vector<Round> through_core;
    bridge_round(bridge, answers, id); // warm-up
    core_round(context, sessions);
    for (int r = 0; r < rounds; ++r) {
        through_bridge.push_back(bridge_round(bridge, answers, id));
        through_core.push_back(core_round(context, sessions));
    }
    const std::size_t bytes = answers.bytes;
    const int failures = answers.failures;
    bridge_free(bridge);
    std::filesystem::remove_all(folder);

    const double bridge_ms = median_ms_per_request(through_bridge, &Round::wall);
    const double core_ms = median_ms_per_request(through_core, &Round::wall);
    const double bridge_cpu = median_ms_per_request(through_bridge, &Round::cpu);
    const double core_cpu = median_ms_per_request(through_core, &Round::cpu);
    const double bridge_least = least_cpu_ms_per_request(through_bridge);
    const double core_least = least_cpu_ms_per_request(through_core);
    fmt::print(
        "inventory of {} guests on {} connections, {} rounds\n", k_connections * k_guests_each, k_connections, rounds);
    print_side("core alone:", core_ms, core_cpu, core_least);
    print_side("bridge:", bridge_ms, bridge_cpu, bridge_least);
    fmt::print("  {} bytes of answers per request\n", bytes / static_cast<std::size_t>((rounds + 1) * k_connections));
    fmt::print("  the bridge's JSON adds {:.0f} % of wall time, {:.0f} % of processor time, {:.0f} % of the least "
               "(goal: under 25 %)\n",
        added(bridge_ms, core_ms), added(bridge_cpu, core_cpu), added(bridge_least, core_least));
    const int repeats = quick ? 10 : 2000;
    fmt::print("  one thread alone: writing one answer {:.3f} ms, copying its lists {:.3f} ms\n",
        writing_ms_per_answer(repeats), copying_ms_per_answer(repeats));
    if (failures != 0) {
        fmt::print(stderr, "{} requests failed\n", failures);
        return 1;
    }
    return 0;
}
