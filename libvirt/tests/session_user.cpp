/*
 * Lends a test one ordinary system user, under a file lock that gives it to one holder at a time.
 * take() gets the lock, finds or creates the user, copies its ids and home path, ends leftover
 * processes and rebuilds the home, in that order, because the later steps go by the ids. The
 * destructor ends the processes and removes the home while the lock is still held. Which processes
 * belong to the user is read from /proc by real user id.
 */
#include "libvirt/tests/session_user.hpp"

#include "testing/files.hpp"
#include "testing/peer_process.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace stallwick::libvirt::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_lock = "/run/stallwick-session-user.lock";
// Only useradd gets this path. Everything later uses the home in the password entry, so a user
// that already exists keeps the one it was made with.
constexpr const char* k_home = "/var/lib/stallwick-session";

// The real user id of a process from its status file, with whether it is a zombie.
std::optional<std::pair<uid_t, bool>> owner_of(const fs::path& process)
{
    std::ifstream status(process / "status");
    std::optional<uid_t> uid;
    bool zombie = false;
    // A process that has ended has no status file, so the loop does not run and the result is
    // none. From "Uid:\t998\t998\t998\t998" stoul skips the tab and stops after the first number,
    // the real id: 998.
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:"))
            zombie = line.find('Z') != std::string::npos;
        if (line.starts_with("Uid:"))
            uid = static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    if (!uid)
        return std::nullopt;
    return std::pair { *uid, zombie };
}

} // namespace

std::optional<std::string> SessionUser::why_unavailable()
{
    if (::geteuid() != 0)
        return std::string("making a user for libvirt's session daemon needs root");
    for (const char* program : { "setpriv", "useradd" }) {
        if (!stallwick::testing::program_on_path(program))
            return fmt::format("{} is not installed (packages util-linux, passwd)", program);
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<SessionUser>, std::string> SessionUser::take()
{
    std::unique_ptr<SessionUser> user(new SessionUser());
    // The empty stop token can never ask for a stop, so only the 20 minutes bound this wait.
    auto lock = stallwick::platform::FileLock::acquire(k_lock, std::chrono::minutes(20), std::stop_token {});
    if (!lock) {
        return std::unexpected(lock.error() == std::errc::timed_out
                ? std::string("another test kept the session user too long")
                : fmt::format("cannot lock {}: {}", k_lock, lock.error().message()));
    }
    user->m_lock.emplace(std::move(*lock));
    if (!stallwick::testing::run_program({ "id", "-u", name() })) {
        // "*": no password, and not locked, which would keep sshd from letting it sign in.
        auto made = stallwick::testing::run_program(
            { "useradd", "-r", "-M", "-d", k_home, "-s", "/bin/sh", "-U", "-p", "*", name() });
        if (!made)
            return std::unexpected(made.error());
    }
    // Looked up after useradd, which picks the ids itself. The entry lies in storage that a later
    // lookup may overwrite, so its values are copied at once.
    const passwd* entry = ::getpwnam(name());
    if (entry == nullptr || entry->pw_dir == nullptr)
        return std::unexpected(fmt::format("{} has no entry in the password database", name()));
    user->m_uid = entry->pw_uid;
    user->m_gid = entry->pw_gid;
    user->m_home = entry->pw_dir;
    // Needs m_uid, and comes before the home is removed, so that a leftover daemon does not write
    // into the new folder.
    user->end_processes();
    std::error_code failed;
    fs::remove_all(user->m_home, failed);
    fs::create_directories(user->m_home, failed);
    if (failed || ::chown(user->m_home.c_str(), user->m_uid, user->m_gid) != 0
        || ::chmod(user->m_home.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("cannot make {} for {}", user->m_home.string(), name()));
    return user;
}

SessionUser::~SessionUser()
{
    // m_uid is still 0 when take() gave up before reading the password entry, for instance on a
    // lock timeout. Without this test end_processes() would then signal root's processes.
    if (m_uid != 0) {
        end_processes();
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
    }
}

std::string SessionUser::setpriv_words() const
{
    return fmt::format("setpriv --reuid={} --regid={} --clear-groups", m_uid, m_gid);
}

std::vector<pid_t> SessionUser::processes(std::string_view program) const
{
    std::vector<pid_t> found;
    std::error_code failed;
    for (const auto& entry : fs::directory_iterator("/proc", failed)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto owner = owner_of(entry.path());
        // A zombie cannot be killed and stays until its parent reaps it, so counting it would keep
        // end_processes() waiting.
        if (!owner || owner->first != m_uid || owner->second)
            continue;
        if (!program.empty()) {
            std::string command;
            std::getline(std::ifstream(entry.path() / "comm"), command);
            if (command != program)
                continue;
        }
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::expected<fs::path, std::string> SessionUser::make_folder(const fs::path& below_home) const
{
    fs::path folder = m_home;
    // Goes part by part because each new folder starts out owned by root: for ".config/libvirt"
    // both ".config" and "libvirt" are handed over. A folder that exists already is no error. The
    // path must be relative, as appending an absolute one replaces m_home.
    for (const auto& part : below_home) {
        folder /= part;
        std::error_code failed;
        fs::create_directory(folder, failed);
        if (failed || ::chown(folder.c_str(), m_uid, m_gid) != 0)
            return std::unexpected(fmt::format("cannot make {}", folder.string()));
    }
    return folder;
}

std::expected<void, std::string> SessionUser::write_file(
    const fs::path& below_home, std::string_view text, mode_t mode) const
{
    const fs::path file = m_home / below_home;
    if (auto written = stallwick::testing::write_file(file, text); !written)
        return written;
    if (::chown(file.c_str(), m_uid, m_gid) != 0 || ::chmod(file.c_str(), mode) != 0)
        return std::unexpected(fmt::format("cannot give {} to {}", file.string(), name()));
    return {};
}

// The user's processes are all a test's own: the daemons libvirt started for it and the
// virsh it ran as the user.
void SessionUser::end_processes() const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int signal : { SIGTERM, SIGKILL }) {
        // The list is read anew for each signal, so SIGKILL goes to what outlived the 5 s after
        // SIGTERM or started meanwhile.
        for (pid_t pid : processes())
            ::kill(pid, signal);
        const auto waited = std::chrono::steady_clock::now() + std::chrono::seconds(signal == SIGTERM ? 5 : 25);
        while (!processes().empty() && std::chrono::steady_clock::now() < std::min(waited, deadline))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (processes().empty())
            return;
    }
}

} // namespace stallwick::libvirt::testing
