// The live heap of `watch` over many turns, in one run: the command line's own turn
// (cli::watch_turn, which `stallwick-cli watch` runs between its pauses) run back to back
// without the pause, first on a demo lab connection, then on a Proxmox VE connection to the
// HTTPS stand-in of a three-host cluster on 127.0.0.1. Both are saved connections, opened
// the way the command opens them (connections file, secret from its variable, one readings
// store of the run). The stand-in runs in a child process, so what it keeps of each request
// is not counted; it keeps connections open as a real server does.
//
// After each turn the bytes the allocator holds for the program (mallinfo2: in use plus
// mapped, with the per-thread caches off, so live bytes) are taken. Printed per side: the bytes held after the warm-up
// and at the end, and the growth per turn over the second half, by a least-squares line through the samples; then the
// Proxmox side's growth against the demo lab's (goal: flat, the lab's within a few bytes per turn). No figure is
// asserted; a turn that fails to read fails the run.
//
// With --paused SECONDS the turns on the Proxmox VE connection have the command's pause
// between them, long enough for idle threads of blocking work to end, and the allocator keeps
// its per-thread caches: the program's resident size is taken after each pause, first with the
// turns alone, then with each turn followed by what the command does before it sleeps
// (platform::give_back_freed_memory), then the same on the demo lab connection. Printed: the
// resident size's growth per turn of each.
//
//   watch-bench [--quick] [--turns N] [--paused SECONDS]

#include "cli/open_connection.hpp"
#include "cli/runner.hpp"
#include "core/connections.hpp"
#include "core/folders.hpp"
#include "core/readings_store.hpp"
#include "core/secrets.hpp"
#include "platform/memory.hpp"
#include "platform/run_time.hpp"
#include "platform/run_time_owner.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fixture_files.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "testing/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace stallwick;

constexpr const char* k_secret = "pw";

// The allocator's per-thread caches hold freed chunks that it counts as in use; with them off
// (set before the program starts, so it runs itself again) its count is the live bytes.
constexpr std::string_view k_no_thread_caches = "glibc.malloc.tcache_count=0";

void run_without_thread_caches(char** argv)
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::string_view(tunables).find(k_no_thread_caches) != std::string_view::npos)
        return;
    std::string value(k_no_thread_caches);
    if (tunables != nullptr && *tunables != '\0')
        value = std::string(tunables) + ":" + value;
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    // Without it the figures still come, with the caches' noise in them.
}

// Bytes the allocator holds for the program: chunks in use in every arena, and mapped ones.
std::int64_t heap_in_use()
{
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The program's resident size in bytes, as the system counts it.
std::int64_t resident_bytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    long resident = 0;
    const bool read = statm != nullptr && std::fscanf(statm, "%ld %ld", &pages, &resident) == 2;
    if (statm != nullptr)
        std::fclose(statm);
    return read ? static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) : 0;
}

// Swallows what the turns print and counts the lines.
class CountingBuffer : public std::streambuf {
public:
    std::size_t lines = 0;
    std::string first_line;

protected:
    int overflow(int c) override
    {
        if (c == '\n')
            ++lines;
        else if (c != traits_type::eof() && lines == 0 && first_line.size() < 300)
            first_line.push_back(static_cast<char>(c));
        return c == traits_type::eof() ? 0 : c;
    }
};

// --- the stand-in, in a child process ---------------------------------------------------

struct StandIn {
    pid_t pid = -1;
    int to_child = -1; // closed to stop it
    std::uint16_t port = 0;
    std::string fingerprint;
};

// In the child: makes the certificate and starts the stand-in, writes "PORT FINGERPRINT\n"
// to `report`, then serves until `stop` ends.
[[noreturn]] void serve(const std::filesystem::path& folder, int report, int stop)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    auto certificate = proxmox::test_peers::make_certificate(folder, "server", "DNS:localhost,IP:127.0.0.1");
    if (!certificate) {
        fmt::print(stderr, "the certificate was not made: {}\n", certificate.error());
        std::_Exit(1);
    }
    proxmox::testing::FakeApiOptions options;
    options.fixtures = proxmox::testing::three_host_cluster();
    options.keep_alive = true;
    auto server = proxmox::testing::FakeApiServer::start(*certificate, options);
    if (!server) {
        fmt::print(stderr, "the stand-in did not start: {}\n", server.error());
        std::_Exit(1);
    }
    const std::string line = fmt::format("{} {}\n", (*server)->port(), certificate->fingerprint);
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::_Exit(1);
    ::close(report);
    char byte = 0;
    while (::read(stop, &byte, 1) > 0) { }
    server->reset();
    std::_Exit(0);
}

// Forked before this process starts any thread.
std::optional<StandIn> start_stand_in(const std::filesystem::path& folder)
{
    int report[2];
    int stop[2];
    if (::pipe(report) != 0 || ::pipe(stop) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::close(report[0]);
        ::close(stop[1]);
        serve(folder, report[1], stop[0]);
    }
    ::close(report[1]);
    ::close(stop[0]);
    StandIn stand_in { pid, stop[1], 0, {} };
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    const auto space = text.find(' ');
    if (space == std::string::npos || text.back() != '\n') {
        ::close(stand_in.to_child);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    stand_in.port = static_cast<std::uint16_t>(std::stoul(text.substr(0, space)));
    stand_in.fingerprint = text.substr(space + 1, text.size() - space - 2);
    return stand_in;
}

void stop_stand_in(StandIn& stand_in)
{
    ::close(stand_in.to_child);
    ::waitpid(stand_in.pid, nullptr, 0);
}

// --- the turns ----------------------------------------------------------------------------

struct Side {
    std::string connection;
    std::vector<std::int64_t> held; // after each turn
    std::string failure;
    double seconds = 0;
    // With a pause: the resident size after each pause, and whether each turn ends as the
    // command's loop ends it before it sleeps.
    std::chrono::seconds pause { 0 };
    bool give_back = false;
};

asio::awaitable<void> run_turns(Side& side, int turns)
{
    auto opening = cli::open_connection(side.connection);
    auto opened = co_await std::move(opening);
    if (!opened) {
        side.failure = opened.error().display_text();
        co_return;
    }
    auto store = core::open_metrics_store();
    if (!store) {
        side.failure = store.error().display_text();
        co_return;
    }
    core::CredentialStore secrets;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    cli::StoreNotes notes;
    for (int t = 0; t < turns; ++t) {
        auto turn = cli::watch_turn(secrets, **opened, *store, notes);
        co_await std::move(turn);
        if (side.pause.count() == 0) {
            side.held.push_back(heap_in_use());
            continue;
        }
        if (side.give_back)
            platform::give_back_freed_memory();
        timer.expires_after(side.pause);
        auto sleeping = timer.async_wait(asio::use_awaitable);
        co_await std::move(sleeping);
        side.held.push_back(resident_bytes());
    }
}

void run_side(asio::io_context& context, Side& side, int turns)
{
    std::promise<void> done;
    auto finished = done.get_future();
    const auto start = std::chrono::steady_clock::now();
    platform::spawn_owned(asio::make_strand(context), run_turns(side, turns), [&](std::exception_ptr failure) {
        if (failure)
            side.failure = "the turns threw";
        done.set_value();
    });
    finished.wait();
    side.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes per turn of the least-squares line through held[from..].
double growth_per_turn(const std::vector<std::int64_t>& held, std::size_t from)
{
    const std::size_t n = held.size() - from;
    if (n < 2)
        return 0.0;
    double mean_x = 0;
    double mean_y = 0;
    for (std::size_t i = from; i < held.size(); ++i) {
        mean_x += static_cast<double>(i);
        mean_y += static_cast<double>(held[i]);
    }
    mean_x /= static_cast<double>(n);
    mean_y /= static_cast<double>(n);
    double covariance = 0;
    double spread = 0;
    for (std::size_t i = from; i < held.size(); ++i) {
        const double dx = static_cast<double>(i) - mean_x;
        covariance += dx * (static_cast<double>(held[i]) - mean_y);
        spread += dx * dx;
    }
    return covariance / spread;
}

void print_side(const std::string& name, const Side& side)
{
    const std::size_t half = side.held.size() / 2;
    fmt::print("  {:<26} {:>10} bytes after warm-up, {:>10} at the end; {:>9.1f} bytes per turn in the first "
               "half, {:>9.1f} in the second; {:.1f} ms per turn\n",
        name, side.held[half], side.held.back(),
        growth_per_turn(std::vector(side.held.begin(), side.held.begin() + half), 1), growth_per_turn(side.held, half),
        1000.0 * side.seconds / static_cast<double>(side.held.size()));
}

} // namespace

int main(int argc, char** argv)
{
    int turns = 0;
    int pause = 0;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--quick") == 0)
            turns = 20;
        else if (std::strcmp(argv[a], "--turns") == 0 && a + 1 < argc)
            turns = std::max(4, std::atoi(argv[++a]));
        else if (std::strcmp(argv[a], "--paused") == 0 && a + 1 < argc)
            pause = std::max(1, std::atoi(argv[++a]));
    }
    if (pause == 0)
        run_without_thread_caches(argv);
    if (turns == 0)
        turns = pause == 0 ? 4000 : 30;

    testing::ScratchFolder folder("sw-watch-bench");
    auto stand_in = start_stand_in(folder.path());
    if (!stand_in) {
        fmt::print(stderr, "the Proxmox stand-in did not start\n");
        return 1;
    }

    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("STALLWICK_SECRET_PVE", k_secret, 1);
    std::vector<core::ConnectionProfile> profiles(2);
    profiles[0].name = "lab";
    profiles[0].provider = provider::ProviderKind::mock;
    profiles[1].name = "pve";
    profiles[1].provider = provider::ProviderKind::proxmox;
    profiles[1].host = "127.0.0.1";
    profiles[1].port = stand_in->port;
    profiles[1].user = "root@pam";
    profiles[1].fingerprint = stand_in->fingerprint;
    const auto path = core::connections_path();
    const auto text = core::render_profiles(profiles);
    std::error_code made;
    if (path)
        std::filesystem::create_directories(path->parent_path(), made);
    if (!path || !text || made || !testing::write_file(*path, *text)) {
        fmt::print(stderr, "the connections file was not written\n");
        stop_stand_in(*stand_in);
        return 1;
    }

    CountingBuffer printed;
    CountingBuffer complained;
    auto* const out = std::cout.rdbuf(&printed);
    auto* const err = std::cerr.rdbuf(&complained);

    // The command line's run time: one thread, and two more once a command runs.
    auto started = platform::RunTime::start("watch-bench", 3, {});
    if (!started) {
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
        fmt::print(stderr, "the run time did not start: {}\n", started.error().message());
        stop_stand_in(*stand_in);
        return 1;
    }
    const std::unique_ptr<platform::RunTime> run_time = std::move(*started);

    // Without a pause: the demo lab, then Proxmox VE. With one: Proxmox VE twice, the turns
    // alone and then as the command's loop ends them.
    Side first { pause == 0 ? "lab" : "pve", {}, {}, 0, std::chrono::seconds(pause), false };
    Side second { "pve", {}, {}, 0, std::chrono::seconds(pause), pause != 0 };
    // With a pause, the demo lab as the command's loop runs it too: what grows there as well
    // (the readings store's page cache filling as its file grows) is no fault of Proxmox's.
    Side third { "lab", {}, {}, 0, std::chrono::seconds(pause), true };
    run_side(run_time->context(), first, turns);
    run_side(run_time->context(), second, turns);
    if (pause != 0)
        run_side(run_time->context(), third, turns);
    run_time->end();
    (void)run_time->wait_for_blocking_jobs(std::chrono::seconds(10));
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    stop_stand_in(*stand_in);

    for (const Side* side : { &first, &second, &third }) {
        if (side == &third && pause == 0)
            continue;
        if (!side->failure.empty() || side->held.size() != static_cast<std::size_t>(turns)) {
            fmt::print(stderr, "{}: {}\n", side->connection, side->failure);
            return 1;
        }
    }
    if (complained.lines > 0) {
        fmt::print(stderr, "{} lines on standard error, the first: {}\n", complained.lines, complained.first_line);
        return 1;
    }
    if (pause != 0) {
        fmt::print("watch on Proxmox VE (stand-in), {} turns with a pause of {} s, resident size after each pause\n",
            turns, pause);
        const auto print_paused = [](const char* name, const Side& side) {
            const std::size_t half = side.held.size() / 2;
            fmt::print("  {:<34} {:>10} bytes after warm-up, {:>10} at the end; {:>9.1f} bytes per turn over the "
                       "second half\n",
                name, side.held[half], side.held.back(), growth_per_turn(side.held, half));
        };
        print_paused("the turns alone:", first);
        print_paused("freed memory given back each turn:", second);
        print_paused("the demo lab, given back each turn:", third);
        return 0;
    }
    const Side& lab = first;
    const Side& pve = second;
    fmt::print("watch, {} turns without the pause on each connection\n", turns);
    print_side("demo lab:", lab);
    print_side("Proxmox VE (stand-in):", pve);
    const double lab_growth = growth_per_turn(lab.held, lab.held.size() / 2);
    const double pve_growth = growth_per_turn(pve.held, pve.held.size() / 2);
    fmt::print("  Proxmox VE grows {:.1f} bytes per turn more than the demo lab after warm-up (goal: flat, within a "
               "few bytes)\n",
        pve_growth - lab_growth);
    return 0;
}
