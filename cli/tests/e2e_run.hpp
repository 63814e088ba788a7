#pragma once

// Runs the built stallwick-cli for end-to-end tests: an argument vector, an environment made
// from scratch (its own settings and data folders, TZ=UTC0, no keyring unless one is given),
// optional bytes on standard input, both outputs captured, under a time limit.

#include "testing/files.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace stallwick::cli::testing {

struct CliRun {
    int status = -1; // the exit status; -1 when a signal ended the program
    int signal = 0;
    std::string out;
    std::string err;
    std::string terminal; // what the program wrote to its terminal, when it had one
    long peak_resident_kib = 0; // the program's largest resident size
    pid_t pid = -1; // the program's, once started
};

enum class StandardOutput {
    captured,
    closed, // a pipe whose reading end is closed before the program starts
    terminal, // a pseudo-terminal of its own, as a person's screen: what it shows is CliRun::terminal
};

enum class RunAs {
    tester,
    // Someone whom file modes hold: when the tests run as root, the program runs as nobody
    // (uid and gid 65534) and the test hands it its files (give_to_someone_else).
    someone_else,
};

struct CliOptions {
    std::optional<std::string> input; // none: standard input is /dev/null
    StandardOutput output = StandardOutput::captured;
    std::map<std::string, std::string> environment; // added to, or replacing, the usual ones
    std::vector<std::string> unset; // variables left out of the usual ones
    std::chrono::seconds time_limit { 60 };
    // For a program that runs until it is stopped: once this holds of what it has written so
    // far, it gets `interrupt_signal` (SIGINT, as from Ctrl+C). Asked again whenever it
    // writes, and every 50 ms.
    std::function<bool(const CliRun& so_far)> interrupt_when;
    int interrupt_signal = SIGINT;
    // A second stop: once the first signal has gone and this holds, `again_signal` goes too.
    std::function<bool(const CliRun& so_far)> interrupt_again_when;
    int again_signal = SIGINT;
    // With a prompt: standard input is a terminal of its own (the program's controlling
    // one), and `typed` is typed there once the prompt has shown on it.
    std::optional<std::string> prompt;
    std::string typed;
    // Another copy of the program to run in place of the built one.
    std::optional<std::filesystem::path> program;
    // The largest file the program may write, in bytes (run under `prlimit --fsize`).
    std::optional<unsigned long> file_size_limit;
    RunAs run_as = RunAs::tester;
};

// One throwaway home with its settings and data folders, removed at the end.
class CliHome {
public:
    const std::filesystem::path& folder() const { return m_folder.path(); }
    std::filesystem::path config_dir() const { return folder() / "config"; }
    std::filesystem::path data_dir() const { return folder() / "data"; }

    CliRun run(const std::vector<std::string>& arguments, const CliOptions& options = {}) const;

    // Saves the demo lab as "lab" (writable) and "ro" (read-only); fails the test if it cannot.
    void add_demo_connections() const;

    // Makes everything in the home belong to whom RunAs::someone_else runs the program as.
    void give_to_someone_else() const;

private:
    stallwick::testing::ScratchFolder m_folder { "stallwick-cli" };
};

using stallwick::testing::read_file;

// Runs the two argument vectors as two programs at once, each with its options, both on the
// first core this test may use so that the scheduler interleaves them; gives both runs.
std::array<CliRun, 2> run_two_at_once(const CliHome& home, const std::array<std::vector<std::string>, 2>& args,
    const std::array<CliOptions, 2>& options = {});

// Runs any program (found on PATH) with exactly the environment given.
CliRun run_program(
    std::vector<std::string> argv, const std::map<std::string, std::string>& env, const CliOptions& options = {});

// A program started for the length of a test (a server peer), stopped by its pid.
class Background {
public:
    explicit Background(std::vector<std::string> argv);
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background();
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// One run and everything it must give: the exit status and both outputs, byte for byte.
struct Expected {
    std::vector<std::string> args;
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the case (on a fresh demo lab, as every run is) and checks status and outputs.
void expect_run(const CliHome& home, const Expected& expected, const CliOptions& options = {});

// The arguments joined by blanks, to name a case in a failure message.
std::string joined(const std::vector<std::string>& args);

// Whether process `pid` has `file` open (it waits for that file's lock, or holds it).
bool has_open(pid_t pid, const std::filesystem::path& file);

// Whether a thread of process `pid` waits in poll(2) on two descriptors, as a write to a pipe
// does while it waits for a reader or for room, listening to its stop beside it.
bool waits_in_poll(pid_t pid);

// The dynamic loader's account of the files a run loads (LD_DEBUG=files): `loader_log_on`
// has the runs of `options` write it into `folder`, and `loader_log` gives what they wrote.
void loader_log_on(CliOptions& options, const std::filesystem::path& folder);
std::string loader_log(const std::filesystem::path& folder);

} // namespace stallwick::cli::testing
