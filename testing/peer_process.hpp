#pragma once

// Pieces shared by the launchers of test peers: a free loopback port, running
// a setup program to its end, and a peer process that is stopped by its pid
// when it goes. The scratch folder comes with them (testing/files.hpp).

#include "testing/files.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace stallwick::testing {

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// True when something accepts a TCP connection on 127.0.0.1 at that port.
bool accepts_connections(std::uint16_t port);

// The files of `folder` whose extension is `extension` (".post"), in name order; none when
// the folder cannot be read.
std::vector<std::filesystem::path> sorted_files(const std::filesystem::path& folder, std::string_view extension);

// Runs a program (looked for on PATH) to its end, with empty input and at
// most 60 seconds; gives its standard output, or a text naming the program,
// its exit status and its error output.
std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv);

// The program's path on PATH, or none.
std::optional<std::filesystem::path> program_on_path(const std::string& name);

// True once the process has ended: it is gone, or a zombie that only waits to be reaped and
// whose other threads have ended too (until then its parent cannot reap it).
bool has_ended(pid_t pid);

// The pid a child wrote to `file`, once the file holds one; -1 when it does not within `limit`.
pid_t pid_in(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A peer: a program started with empty input and both outputs in a log file.
// Destroying it sends SIGTERM to its pid, then SIGKILL when it has not ended
// within two seconds, and reaps it.
class PeerProcess {
public:
    struct Options {
        std::filesystem::path log;
        std::optional<std::filesystem::path> working_folder;
    };

    static std::expected<std::unique_ptr<PeerProcess>, std::string> start(
        const std::vector<std::string>& argv, Options options);
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    pid_t pid() const { return m_pid; }
    bool is_running();
    std::string log_text() const;

    // Waits until the port accepts connections; fails with the log when the
    // peer ends or the time passes first.
    std::expected<void, std::string> wait_until_listening(
        std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until `marker` shows in the log, for a peer that says when it listens (a probe
    // could stall a listener that shakes hands inside accept); `name` leads the failure.
    std::expected<void, std::string> wait_for_log(
        std::string_view marker, std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    PeerProcess(pid_t pid, std::filesystem::path log)
        : m_pid(pid)
        , m_log(std::move(log))
    {
    }
    pid_t m_pid;
    bool m_reaped = false;
    std::filesystem::path m_log;
};

} // namespace stallwick::testing
