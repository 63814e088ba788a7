// A Backup Server's list of 50,004 snapshots (about 28 MB of JSON, in the server's own compact
// form) through `stallwick-cli backups`, as the table and with `-o json`, from the tests'
// HTTPS stand-in on loopback. For each output and each program given it prints:
// - the peak memory of the command above that of the same command on an empty datastore, as
//   a ratio against the answer's size (goal: at most 3);
// - its wall and processor time (medians) as ratios against a baseline measured in the same
//   run: one nlohmann::json::parse of the same answer in this program (goal: no worse than
//   before the change; give the older program with a second --cli to see both side by side).
// The outputs of every program given are compared byte for byte. No figure is asserted.
//
//   pbs-list-bench --cli [NAME=]PATH [--cli NAME=PATH ...] [--quick] [--runs N]

#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "testing/files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

// Times command-line programs against a synthetic snapshot list by running this executable in two
// roles. As the benchmark, main builds the answer, serves it, saves a connection through the first
// program, then measures each output format of each program. Each measured run goes from run_once
// to a second copy of this executable started with --measure, which starts the program through
// run_directly and prints its figures for run_once to read back from a file. The figures become
// medians, compared with parse_ms over the same answer. self_path and the environment must be set
// before the first run_once, since the children depend on both.
extern char** environ; // NOLINT(readability-redundant-declaration): spawn.h does not declare it

namespace {

namespace fs = std::filesystem;
using namespace stallwick;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_snapshots = 50'004;
constexpr std::size_t k_quick_snapshots = 500;
constexpr double k_memory_goal = 3.0;
// The part before the colon must equal the --user value that main saves, and the part after it the
// value main puts in STALLWICK_SECRET_PBS. Change all three together.
constexpr std::string_view k_token_header = "PBSAPIToken=ops@pbs!ci:secret";

// One snapshot as the server writes it: five files, a verification, now and then a comment
// (some with text that must be escaped) or the protection flag.
void append_snapshot(std::string& out, std::size_t index)
{
    static constexpr std::string_view k_types[] = { "vm", "ct", "host" };
    // The test for 7 goes first and wins over the one for 3: index 20 has remainder 6 by 7 and 2
    // by 3, and becomes a host. Index 5 becomes a ct and index 0 a vm.
    const std::string_view type = k_types[index % 7 == 6 ? 2 : index % 3 == 2 ? 1 : 0];
    // Guest numbers repeat every 250 snapshots, so one guest gathers several backups: indexes 0
    // and 250 are both vm 100. The time grows by an hour per index, so they still differ, here by
    // 250 hours.
    const std::size_t guest = 100 + index % 250;
    const std::int64_t time = 1'700'000'000 + static_cast<std::int64_t>(index) * 3'600;
    // Starts at 8 GiB, so the sizes do not fit in 32 bits, and grows by 4,096 bytes per index so
    // that they vary between snapshots.
    const std::uint64_t disk = (8ull << 30) + index * 4'096;
    // Carries its own trailing comma when filled, so an empty comment drops the whole key and the
    // object stays valid JSON. The literal is raw: its backslashes reach the answer as JSON
    // escapes for the reader to decode.
    std::string comment;
    if (index % 5 == 0)
        comment = fmt::format(R"("comment":"nightly {} \"before upgrade\" \u00e9t\u00e9",)", index);
    const std::string_view state = index % 11 == 0 ? "failed" : "ok";
    // Doubled braces are fmt's escape for single ones in the output; a lone pair takes the next
    // argument. The arguments follow the order of the placeholders across all the joined literals,
    // so a field added in the text needs its argument at the same place below.
    out += fmt::format(
        R"({{"backup-type":"{}","backup-id":"{}","backup-time":{},{})"
        R"("files":[{{"filename":"qemu-server.conf.blob","crypt-mode":"none","size":{}}},)"
        R"({{"filename":"fw.conf.blob","crypt-mode":"none","size":{}}},)"
        R"({{"filename":"drive-scsi0.img.fidx","crypt-mode":"{}","size":{}}},)"
        R"({{"filename":"index.json.blob","crypt-mode":"none","size":{}}},)"
        R"({{"filename":"client.log.blob","crypt-mode":"none","size":{}}}],)"
        R"("owner":"root@pam","protected":{},"size":{},)"
        R"("verification":{{"state":"{}","upid":"UPID:localhost:{:08X}:{:08X}:00000001:{:08X}:verify:main\\x3a{}-{}:root@pam:"}}}})",
        type, guest, time, comment, 400 + index % 100, 90 + index % 10, index % 13 == 0 ? "encrypt" : "none", disk,
        500 + index % 50, 1'200 + index % 300, index % 17 == 0 ? "true" : "false", disk + 2'100, state, 1'000 + index,
        20'000 + index, time, type, guest);
}

std::string snapshot_answer(std::size_t count)
{
    std::string out = R"({"data":[)";
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes before each element but the first, so there is none after the last, and a
        // count of 0 gives a valid empty array.
        if (i > 0)
            out += ',';
        append_snapshot(out, i);
    }
    out += "]}";
    return out;
}

// Answers GET requests for three exact targets and returns nullopt for anything else. The target
// is compared whole, so a query string added to it would no longer match. The datastore names main
// and empty are the ones main() appends to the measured commands.
class SnapshotRoutes final : public proxmox::testing::FakeRoutes {
public:
    explicit SnapshotRoutes(std::string answer)
        : m_answer(std::move(answer))
    {
    }

    std::optional<proxmox::testing::FakeAnswer> answer(const proxmox::testing::SeenRequest& request) override
    {
        if (request.method != "GET")
            return std::nullopt;
        if (request.target == "/version")
            return proxmox::testing::FakeAnswer { 200, R"({"data":{"version":"3.2","release":"7"}})" };
        if (request.target == "/admin/datastore/main/snapshots")
            return proxmox::testing::FakeAnswer { 200, m_answer };
        if (request.target == "/admin/datastore/empty/snapshots")
            return proxmox::testing::FakeAnswer { 200, R"({"data":[]})" };
        return std::nullopt;
    }

private:
    std::string m_answer;
};

struct Program {
    std::string name;
    std::string path;
};

struct Run {
    // Stays -1 when the program could not be started or waited for, so a Run left at its defaults
    // counts as a failure to callers that test for 0.
    int status = -1;
    double wall_ms = 0;
    double cpu_ms = 0;
    double peak_mb = 0;
};

double ms_of(const timeval& time)
{
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

// Runs the program with its output to `out` and its errors to `err`. Linux gives a program
// the peak memory of the process it was started from, so this one (which holds the answer
// twice) never starts the measured program itself: `measure` does, from a fresh launcher.
Run run_directly(const std::vector<std::string>& args, const fs::path& out, const fs::path& err)
{
    // Holds bare pointers into the strings of args, which must therefore stay unchanged until the
    // spawn. The closing null pointer marks the end of the list for posix_spawn.
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Taken before the spawn, so the wall time includes starting the program as well as running
    // it.
    const auto started = Clock::now();
    pid_t pid = 0;
    Run run;
    // posix_spawn does not search PATH, so argv[0] must be a usable path. It reports failure
    // through its return value, not errno. Passing environ hands down what main sets with setenv.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage {};
    // wait4 gives the usage of this one child, where getrusage(RUSAGE_CHILDREN) would mix in all
    // children waited for so far.
    if (::wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // A death by signal is reported as a shell does it: signal 9 gives 137, so it cannot pass for
    // success.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
    // Linux gives ru_maxrss in KiB, so this is in MiB, the same unit as answer_mb in main.
    run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

// The launcher: `pbs-list-bench --measure OUT ERR PROGRAM ARGS...` runs the program and
// prints its figures on one line.
int measure(int argc, char** argv)
{
    // Five is the least that works: the executable, --measure, the two files and the program. What
    // the program itself takes starts at argv[4].
    if (argc < 5)
        return 2;
    const std::vector<std::string> args(argv + 4, argv + argc);
    const Run run = run_directly(args, argv[2], argv[3]);
    // The program's own status travels in this line while the launcher returns 0, so run_once can
    // tell a failed launcher from a failed program. The order of the fields must match the reads
    // in run_once.
    fmt::print("{} {} {} {}\n", run.status, run.wall_ms, run.cpu_ms, run.peak_mb);
    return 0;
}

std::string self_path;

Run run_once(const std::vector<std::string>& args, const fs::path& out, const fs::path& err)
{
    std::vector<std::string> launcher { self_path, "--measure", out.string(), err.string() };
    launcher.insert(launcher.end(), args.begin(), args.end());
    // The launcher's output and errors get files of their own beside the program's, such as
    // out.txt.figures, so they never mix with the bytes that are compared.
    const fs::path figures = out.string() + ".figures";
    const Run launched = run_directly(launcher, figures, err.string() + ".launcher");
    Run run;
    if (launched.status != 0)
        return run;
    std::ifstream in(figures);
    in >> run.status >> run.wall_ms >> run.cpu_ms >> run.peak_mb;
    return run;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; main
// ensures this because runs is at least 1. With an even count it returns the upper of the two
// middle values: the third smallest of four.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

double parse_ms(const std::string& answer)
{
    const auto started = Clock::now();
    const auto document = nlohmann::json::parse(answer);
    // Read while the document is still alive, so freeing it is not part of the baseline.
    const double taken = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // Uses the parsed result and stops the program if a long answer came out with no snapshots.
    // The 20 characters let the 11-character empty answer through.
    if (document["data"].size() == 0 && answer.size() > 20)
        std::abort();
    return taken;
}

struct Options {
    std::vector<Program> programs;
    bool quick = false;
    int runs = 5;
};

std::optional<Options> read_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
            // Options apply in order: --runs after --quick overrides this 1, while --runs before
            // it is overwritten.
            options.runs = 1;
        } else if (arg == "--runs" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, which max raises to 1, so the medians
            // have at least one value.
            options.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--cli" && i + 1 < argc) {
            const std::string given = argv[++i];
            // Splits at the first equals sign, so old=/tmp/a=b names the program old with the path
            // /tmp/a=b. A path that contains one therefore needs a name in front.
            const auto equals = given.find('=');
            if (equals == std::string::npos)
                options.programs.push_back({ "this build", given });
            else
                options.programs.push_back({ given.substr(0, equals), given.substr(equals + 1) });
        } else {
            return std::nullopt;
        }
    }
    if (options.programs.empty())
        return std::nullopt;
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before anything else: read_options would reject --measure, and the launcher has to
    // stay small, without building the answer.
    if (argc > 1 && std::string_view(argv[1]) == "--measure")
        return measure(argc, argv);
    // Resolved to an absolute path, so the launcher can be started however this program was
    // called.
    self_path = fs::canonical("/proc/self/exe").string();
    const auto options = read_options(argc, argv);
    if (!options) {
        std::cerr << "usage: pbs-list-bench --cli [NAME=]PATH [--cli NAME=PATH ...] [--quick] [--runs N]\n";
        return 2;
    }
    const std::size_t count = options->quick ? k_quick_snapshots : k_snapshots;
    const std::string answer = snapshot_answer(count);

    const proxmox::test_peers::LoopbackCertificate made;
    if (!made.certificate) {
        std::cerr << "pbs-list-bench: " << made.certificate.error() << "\n";
        return 1;
    }
    proxmox::testing::FakeApiOptions server_options;
    server_options.token_header = std::string(k_token_header);
    server_options.routes = std::make_shared<SnapshotRoutes>(answer);
    auto server = proxmox::testing::FakeApiServer::start(*made.certificate, server_options);
    if (!server) {
        std::cerr << "pbs-list-bench: " << server.error() << "\n";
        return 1;
    }

    // Holds the configuration, data and outputs of the runs. The variables set next reach the
    // programs through the launcher, so all of them share one saved connection.
    const stallwick::testing::ScratchFolder scratch("stallwick-pbs-list");
    ::setenv("STALLWICK_CONFIG_DIR", (scratch.path() / "config").c_str(), 1);
    ::setenv("STALLWICK_DATA_DIR", (scratch.path() / "data").c_str(), 1);
    ::setenv("STALLWICK_SECRET_PBS", "secret", 1);
    ::setenv("TZ", "UTC", 1);
    // Only the first program saves the connection; the others given must be able to read what it
    // wrote.
    const auto added = run_once({ options->programs.front().path, "connections", "add", "pbs", "--provider", "pbs",
                                    "--host", "127.0.0.1", "--port", std::to_string((*server)->port()), "--user",
                                    "ops@pbs!ci", "--fingerprint", made.certificate->fingerprint },
        scratch.path() / "added.txt", scratch.path() / "added-errors.txt");
    if (added.status != 0) {
        std::cerr << "pbs-list-bench: could not save the connection: " << file_text(scratch.path() / "added-errors.txt")
                  << "\n";
        return 1;
    }

    std::vector<double> parses;
    for (int i = 0; i < options->runs; ++i)
        parses.push_back(parse_ms(answer));
    const double baseline_ms = median(parses);
    const double answer_mb = static_cast<double>(answer.size()) / (1024.0 * 1024.0);
    fmt::print("{} snapshots, an answer of {:.1f} MB; baseline (nlohmann::json::parse of it): {:.0f} ms\n", count,
        answer_mb, baseline_ms);

    struct Output {
        std::string_view name;
        std::vector<std::string> args;
    };
    // Each list ends in --store so that the datastore name can be appended as its value; the
    // program's path is put in front.
    const Output outputs[] = {
        { "table", { "backups", "pbs", "--store" } },
        { "-o json", { "-o", "json", "backups", "pbs", "--store" } },
    };
    bool all_same = true;
    for (const auto& output : outputs) {
        std::optional<std::string> first_text;
        for (const auto& program : options->programs) {
            auto args = output.args;
            args.insert(args.begin(), program.path);
            // Copied before the datastore is appended, so the two commands differ in their last
            // word alone.
            auto empty_args = args;
            args.emplace_back("main");
            empty_args.emplace_back("empty");
            const fs::path out = scratch.path() / "out.txt";
            const fs::path err = scratch.path() / "errors.txt";
            std::vector<double> walls;
            std::vector<double> cpus;
            std::vector<double> peaks;
            std::vector<double> empty_peaks;
            for (int i = 0; i < options->runs; ++i) {
                const Run empty = run_once(empty_args, scratch.path() / "empty.txt", err);
                const Run full = run_once(args, out, err);
                if (empty.status != 0 || full.status != 0) {
                    std::cerr << fmt::format("pbs-list-bench: {} ({}) ended with status {}: {}\n", program.name,
                        output.name, full.status != 0 ? full.status : empty.status, file_text(err).substr(0, 400));
                    return 1;
                }
                walls.push_back(full.wall_ms);
                cpus.push_back(full.cpu_ms);
                peaks.push_back(full.peak_mb);
                empty_peaks.push_back(empty.peak_mb);
            }
            const double peak = median(peaks);
            // Subtracting the empty run leaves the memory due to the list. For example, a peak of
            // 90 MB against 20 MB when empty is 70 MB, and for an answer of 28 MB a ratio of 2.5,
            // which meets the goal.
            const double above = peak - median(empty_peaks);
            const double ratio = above / answer_mb;
            fmt::print("{:8} {:12} peak {:6.1f} MB ({:5.1f} MB above an empty list: {:4.2f} x the answer, goal "
                       "<= {:.0f}: {}); wall {:6.0f} ms ({:4.2f} x baseline), cpu {:6.0f} ms ({:4.2f} x baseline)\n",
                output.name, program.name, peak, above, ratio, k_memory_goal, ratio <= k_memory_goal ? "met" : "MISSED",
                median(walls), median(walls) / baseline_ms, median(cpus), median(cpus) / baseline_ms);
            // Each run truncates out.txt, so this is the output of the last full run. The first
            // program's text is the reference for the others, separately for each format.
            const std::string text = file_text(out);
            if (!first_text) {
                first_text = text;
            } else if (text != *first_text) {
                all_same = false;
                fmt::print("{:8} {:12} wrote other bytes than {} ({} against {} bytes)\n", output.name, program.name,
                    options->programs.front().name, text.size(), first_text->size());
            }
        }
    }
    if (options->programs.size() > 1)
        fmt::print("outputs of every program: {}\n", all_same ? "the same bytes" : "DIFFERENT");
    // Differing outputs make the exit status 1; a missed memory goal is printed but does not
    // change it.
    return all_same ? 0 : 1;
}
