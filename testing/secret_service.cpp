#include "testing/secret_service.hpp"

#include "platform/child_process.hpp"
#include "testing/files.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stallwick::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto k_start_limit = std::chrono::seconds(10);

// The daemons' files are for this user alone, as in a real home.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text)
{
    auto written = write_file(path, text);
    if (written)
        ::chmod(path.c_str(), 0600);
    return written;
}

// Starts `argv` with standard input from /dev/null, standard output to `output_fd` (or the
// log) and standard error to the log, with no other descriptor and the given environment.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::filesystem::path& log, int output_fd)
{
    auto program = platform::find_program(argv.front());
    if (!program)
        return std::unexpected(argv.front() + ": " + program.error().text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (output_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::unexpected(argv.front() + ": " + std::strerror(rc));
    return pid;
}

bool has_exited(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL when it has not gone within two seconds; always reaped.
void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    while (!has_exited(pid)) {
        if (Clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

// Reads the first line the bus prints, its address, within the start limit.
std::expected<std::string, std::string> read_address(int fd)
{
    std::string text;
    const auto give_up = Clock::now() + k_start_limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
        if (left <= 0)
            return std::unexpected("the bus printed no address in time");
        pollfd watched { fd, POLLIN, 0 };
        if (::poll(&watched, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[256];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return std::unexpected("the bus ended before it printed its address");
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

bool ask_whether_owned(const std::string& address);

// GLib's D-Bus code leaves SIGPIPE ignored in the whole program; tests of other code need it
// as the program had it.
bool secret_service_owned(const std::string& address)
{
    struct sigaction saved { };
    ::sigaction(SIGPIPE, nullptr, &saved);
    const bool owned = ask_whether_owned(address);
    ::sigaction(SIGPIPE, &saved, nullptr);
    return owned;
}

bool ask_whether_owned(const std::string& address)
{
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    bool owned = false;
    if (reply != nullptr) {
        gboolean has_owner = FALSE;
        g_variant_get(reply, "(b)", &has_owner);
        owned = has_owner;
        g_variant_unref(reply);
    } else {
        g_error_free(error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

} // namespace

std::optional<std::string> SecretServicePeer::why_unavailable()
{
    for (const char* program : { "dbus-daemon", "gnome-keyring-daemon" }) {
        if (!platform::find_program(program))
            return std::string(program) + " is not installed (packages dbus, gnome-keyring)";
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<SecretServicePeer>, std::string> SecretServicePeer::start(Keyring keyring)
{
    std::unique_ptr<SecretServicePeer> peer(new SecretServicePeer());
    if (auto started = peer->start_bus(); !started)
        return std::unexpected(started.error());
    if (keyring == Keyring::running) {
        if (auto started = peer->start_keyring(); !started)
            return std::unexpected(started.error() + "\n" + peer->logs());
    }
    peer->m_environment.set("DBUS_SESSION_BUS_ADDRESS", peer->m_bus_address);
    return peer;
}

std::expected<void, std::string> SecretServicePeer::start_bus()
{
    // A bus of our own without service folders: nothing is started on demand behind our back.
    const std::string config = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
        + (m_folder.path() / "bus").string()
        + "</listen>\n  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
          "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    if (auto written = write_private_file(m_folder.path() / "bus.conf", config); !written)
        return written;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
    auto pid = spawn({ "dbus-daemon", "--config-file=" + (m_folder.path() / "bus.conf").string(), "--nofork",
                         "--nopidfile", "--print-address=1" },
        env, m_folder.path() / "dbus.log", ends[1]);
    ::close(ends[1]);
    if (!pid) {
        ::close(ends[0]);
        return std::unexpected(pid.error());
    }
    m_bus_pid = *pid;
    auto address = read_address(ends[0]);
    ::close(ends[0]);
    if (!address)
        return std::unexpected(address.error() + "\n" + logs());
    m_bus_address = *address;
    return {};
}

std::expected<void, std::string> SecretServicePeer::start_keyring()
{
    const auto home = m_folder.path() / "home";
    const auto data = home / ".local" / "share";
    const auto keyrings = data / "keyrings";
    const auto runtime = m_folder.path() / "run";
    std::error_code error;
    std::filesystem::create_directories(keyrings, error);
    std::filesystem::create_directories(runtime, error);
    if (error)
        return std::unexpected("cannot make the keyring folders: " + error.message());
    ::chmod(runtime.c_str(), 0700);
    ::chmod(keyrings.c_str(), 0700);
    // An unencrypted keyring: an empty password would make the daemon ask through a window.
    if (auto written = write_private_file(keyrings / "login.keyring",
            "[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n");
        !written)
        return written;
    if (auto written = write_private_file(keyrings / "default", "login"); !written)
        return written;

    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + data.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + m_bus_address,
    };
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
    auto pid = spawn({ "gnome-keyring-daemon", "--foreground", "--start", "--components=secrets" }, env,
        m_folder.path() / "keyring.log", -1);
    if (!pid)
        return std::unexpected(pid.error());
    m_keyring_pid = *pid;

    const auto give_up = Clock::now() + k_start_limit;
    while (!secret_service_owned(m_bus_address)) {
        if (has_exited(m_keyring_pid)) {
            m_keyring_pid = -1;
            return std::unexpected("gnome-keyring-daemon ended at its start");
        }
        if (Clock::now() > give_up)
            return std::unexpected("gnome-keyring-daemon did not take the Secret Service's name in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

std::string SecretServicePeer::logs() const
{
    return "dbus-daemon: " + read_file(m_folder.path() / "dbus.log")
        + "\ngnome-keyring-daemon: " + read_file(m_folder.path() / "keyring.log");
}

std::filesystem::path SecretServicePeer::keyring_file() const
{
    return m_folder.path() / "home" / ".local" / "share" / "keyrings" / "login.keyring";
}

SecretServicePeer::~SecretServicePeer()
{
    stop(m_keyring_pid);
    stop(m_bus_pid);
}

} // namespace stallwick::testing
