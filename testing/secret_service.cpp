/*
 * Runs a real D-Bus daemon and keyring daemon out of a scratch folder, and fakes a bus that never
 * replies, so that tests of credential code stay off the user's own session. The bus has to start
 * first, because the keyring daemon, the queries and the environment variable all depend on the
 * address it prints. A query goes through on_bus, which opens a connection, hands it to a helper
 * such as read_items and closes it again. Failures travel back as text in std::expected. The
 * stored pids decide what the peer's destructor stops, while SilentBus runs one thread whose list
 * of connections is guarded by m_lock.
 */
#include "testing/secret_service.hpp"

#include "platform/child_process.hpp"
#include "platform/credential_store.hpp"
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
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stallwick::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Applied separately to the wait for the bus address and to the wait for the keyring, so a full
// start may spend about 20 seconds waiting before it fails.
constexpr auto k_start_limit = std::chrono::seconds(10);

// The daemons' files are for this user alone, as in a real home.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text)
{
    auto written = write_file(path, text);
    if (written)
        ::chmod(path.c_str(), 0600);
    return written;
}

// Starts `argv` with standard input from `input_fd` (or /dev/null), standard output to
// `output_fd` (or the log) and standard error to the log, with no other descriptor and the given
// environment.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::filesystem::path& log, int output_fd, int input_fd = -1)
{
    // The lookup uses this process's own search for programs, not the PATH inside `env`, and a
    // missing program is reported before anything has been set up that needs freeing.
    auto program = platform::find_program(argv.front());
    if (!program)
        return std::unexpected(argv.front() + ": " + program.error().text);
    // The child carries these actions out in the order they are added, so the order below matters.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard error must be opened before standard output is set up, because without an
    // `output_fd` standard output becomes a copy of it. Appending lets both streams share one log
    // without overwriting each other.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (output_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    // Comes last because it closes descriptor 3 and everything above it, including the originals
    // of `input_fd` and `output_fd`, which by now have been copied onto 0 and 1.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The pointers lead into the strings of `argv` and `env`, which outlive the call. posix_spawn
    // wants non-const pointers but does not write through them, and each list has to end with a
    // null pointer.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, so the message is made
    // from `rc`.
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::unexpected(argv.front() + ": " + std::strerror(rc));
    return pid;
}

// Also reaps the process, so it answers true only once for a given pid. After that the number may
// belong to another process, and the caller must forget it, as stop and start_keyring do by
// setting -1.
bool has_exited(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL when it has not gone within two seconds; always reaped.
void stop(pid_t& pid)
{
    // Skips a daemon that was never started or is already reaped. This guard matters because kill
    // with -1 would signal every process this user may signal.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    while (!has_exited(pid)) {
        if (Clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is expected to be short, and it
            // leaves no zombie behind.
            int status = 0;
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Written back through the reference, so a second stop on the same member does nothing.
    pid = -1;
}

// Reads the first line the bus prints, its address, within the start limit.
std::expected<std::string, std::string> read_address(int fd)
{
    // The line may arrive in pieces, so chunks are gathered until a newline shows up.
    std::string text;
    const auto give_up = Clock::now() + k_start_limit;
    while (text.find('\n') == std::string::npos) {
        // Worked out anew on each pass, so several short reads cannot stretch the total. If the
        // first chunk takes 4 seconds, the next poll waits at most 6.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
        if (left <= 0)
            return std::unexpected("the bus printed no address in time");
        pollfd watched { fd, POLLIN, 0 };
        // A timeout and an interrupted poll both go back to the top, where the time left decides
        // whether to go on.
        if (::poll(&watched, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[256];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        // Zero means end of file, which can only be seen if this process has closed its own copy
        // of the write end. start_bus does that before it calls here.
        if (got <= 0)
            return std::unexpected("the bus ended before it printed its address");
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

// GLib's D-Bus code leaves SIGPIPE ignored in the whole program; tests of other code need it
// as the program had it. Runs `work` on a connection of its own to the bus at `address`, or
// answers `otherwise` when the bus cannot be reached.
template <typename Work, typename Result> Result on_bus(const std::string& address, Result otherwise, Work work)
{
    // The signal setting belongs to the whole process, so both branches below must reach the line
    // that restores it; do not add an early return between the two.
    struct sigaction saved { };
    ::sigaction(SIGPIPE, nullptr, &saved);
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // Opens a private connection, not GLib's shared one, so closing it disturbs nobody else and
    // each query reaches the bus named by `address`. The message-bus flag makes GLib register with
    // the bus, which calls to named services need.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
    } else {
        // The fallback survives only when there was no connection; otherwise the answer of `work`
        // replaces it, failures included. `work` must return plain C++ values, since the
        // connection is closed right after.
        otherwise = work(bus);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
    return otherwise;
}

// One call with a two-second limit; the reply, or null when it failed.
GVariant* call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
    const char* method, GVariant* arguments, const char* reply_type)
{
    GError* error = nullptr;
    // Takes over the floating reference of `arguments`, so callers pass a fresh g_variant_new and
    // never free it. A reply whose type differs from `reply_type` counts as a failure too. A reply
    // that is returned belongs to the caller, who must unref it.
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply == nullptr)
        g_error_free(error);
    return reply;
}

// A property of a Secret Service object, unwrapped from its variant; null when it failed.
GVariant* property(GDBusConnection* bus, const char* path, const char* interface, const char* name)
{
    GVariant* reply = call(bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name), "(v)");
    if (reply == nullptr)
        return nullptr;
    GVariant* value = nullptr;
    // The unwrapped value gets a reference of its own, so it stays valid once the reply is
    // released; the caller has to unref it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// The path of the default collection, or none while there is none.
std::optional<std::string> default_collection(GDBusConnection* bus)
{
    GVariant* alias = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (alias == nullptr)
        return std::nullopt;
    const gchar* path = nullptr;
    // The "&" borrows the path from `alias`, so it is copied into a std::string before `alias` is
    // released.
    g_variant_get(alias, "(&o)", &path);
    std::optional<std::string> collection;
    // The Secret Service answers "/" when an alias points to no collection, since an object path
    // cannot be empty.
    if (std::string_view(path) != "/")
        collection = path;
    g_variant_unref(alias);
    return collection;
}

// The keyring is ready once the Secret Service names a default collection that is unlocked.
bool default_collection_unlocked(const std::string& address)
{
    // Any failure on the way counts as not ready yet. That suits start_keyring, which asks again
    // and again while the daemon is still coming up.
    return on_bus(address, false, [](GDBusConnection* bus) {
        auto collection = default_collection(bus);
        if (!collection)
            return false;
        GVariant* locked = property(bus, collection->c_str(), "org.freedesktop.Secret.Collection", "Locked");
        if (locked == nullptr)
            return false;
        const bool unlocked = g_variant_get_boolean(locked) == FALSE;
        g_variant_unref(locked);
        return unlocked;
    });
}

// Does not rely on the reply to Lock, which may hold a prompt instead of a locked collection. It
// reads the Locked property afterwards and succeeds only if that is true.
std::expected<void, std::string> lock_default(GDBusConnection* bus)
{
    auto collection = default_collection(bus);
    if (!collection)
        return std::unexpected("the keyring does not name its default collection");
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", collection->c_str());
    // g_variant_new ends the builder and takes its contents, so `paths` needs no clearing and must
    // not be used again.
    GVariant* reply = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "Lock", g_variant_new("(ao)", &paths), "(aoo)");
    if (reply == nullptr)
        return std::unexpected("the keyring did not lock " + *collection);
    g_variant_unref(reply);
    GVariant* locked = property(bus, collection->c_str(), "org.freedesktop.Secret.Collection", "Locked");
    const bool done = locked != nullptr && g_variant_get_boolean(locked) != FALSE;
    if (locked != nullptr)
        g_variant_unref(locked);
    if (!done)
        return std::unexpected(*collection + " is still unlocked");
    return {};
}

// All or nothing: one item that cannot be described makes the whole answer an error, so a test
// never sees a list that is silently short.
std::expected<std::vector<SecretServicePeer::Item>, std::string> read_items(GDBusConnection* bus)
{
    auto collection = default_collection(bus);
    if (!collection)
        return std::unexpected("the keyring does not name its default collection");
    const std::string& collection_path = *collection;

    GVariant* paths = property(bus, collection_path.c_str(), "org.freedesktop.Secret.Collection", "Items");
    if (paths == nullptr)
        return std::unexpected("the keyring does not list the items of " + collection_path);
    std::vector<SecretServicePeer::Item> items;
    GVariantIter iter;
    g_variant_iter_init(&iter, paths);
    const gchar* path = nullptr;
    std::string failure;
    // The paths are borrowed from `paths`, which is therefore released only after the loop.
    while (g_variant_iter_next(&iter, "&o", &path)) {
        SecretServicePeer::Item item;
        GVariant* label = property(bus, path, "org.freedesktop.Secret.Item", "Label");
        GVariant* attributes = property(bus, path, "org.freedesktop.Secret.Item", "Attributes");
        if (label != nullptr && attributes != nullptr) {
            item.label = g_variant_get_string(label, nullptr);
            GVariantIter pairs;
            g_variant_iter_init(&pairs, attributes);
            const gchar* name = nullptr;
            const gchar* value = nullptr;
            while (g_variant_iter_next(&pairs, "{&s&s}", &name, &value))
                item.attributes[name] = value;
            items.push_back(std::move(item));
        } else {
            // The loop goes on after a failure, so with several bad items the text names the last
            // one.
            failure = std::string("the keyring does not describe its item ") + path;
        }
        // Either property may have failed alone, so each is released on its own check.
        if (label != nullptr)
            g_variant_unref(label);
        if (attributes != nullptr)
            g_variant_unref(attributes);
    }
    g_variant_unref(paths);
    if (!failure.empty())
        return std::unexpected(failure);
    return items;
}

// The secret of the item with attribute key `key`, read in a plain (unencrypted) session.
std::expected<std::optional<std::string>, std::string> read_secret_of(GDBusConnection* bus, const std::string& key)
{
    using Answer = std::expected<std::optional<std::string>, std::string>;
    GVariant* opened
        = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (opened == nullptr)
        return std::unexpected("the keyring opens no session");
    GVariant* output = nullptr;
    const gchar* session_path = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session_path);
    // Copied because the borrowed path dies with `opened`, while the session is needed until the
    // closing call at the end.
    const std::string session = session_path;
    g_variant_unref(output);
    g_variant_unref(opened);

    GVariantBuilder wanted;
    g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&wanted, "{ss}", "key", key.c_str());
    GVariant* found = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "SearchItems", g_variant_new("(a{ss})", &wanted), "(aoao)");
    Answer answer = std::unexpected("the keyring does not search its items");
    if (found != nullptr) {
        // SearchItems returns two lists, the unlocked matches first and then the locked ones. A
        // locked item's secret cannot be read, so both are counted but only an unlocked one is
        // fetched.
        GVariant* unlocked = g_variant_get_child_value(found, 0);
        GVariant* locked = g_variant_get_child_value(found, 1);
        // With 0 unlocked and 0 locked the answer is a success holding no secret. With 1 and 1 it
        // is an error that speaks of 2 items. With 1 and 0 the error set below stands only until
        // GetSecret replaces it.
        const gsize count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
        if (count == 0)
            answer = std::optional<std::string>();
        else if (count > 1 || g_variant_n_children(unlocked) != 1)
            answer = std::unexpected(std::to_string(count) + " items are stored under " + key);
        else
            answer = std::unexpected("the keyring does not give the secret of " + key);
        if (count == 1 && g_variant_n_children(unlocked) == 1) {
            const gchar* item = nullptr;
            g_variant_get_child(unlocked, 0, "&o", &item);
            GVariant* secret = call(bus, "org.freedesktop.secrets", item, "org.freedesktop.Secret.Item", "GetSecret",
                g_variant_new("(o)", session.c_str()), "((oayays))");
            if (secret != nullptr) {
                GVariant* value = nullptr;
                // The secret is a structure of session, parameters, value and content type; null
                // skips the parts not wanted. The value comes with a reference of its own,
                // released below.
                g_variant_get(secret, "((&o@ay@ay&s))", nullptr, nullptr, &value, nullptr);
                gsize length = 0;
                const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
                // Built from pointer and length because the bytes carry no terminator and may
                // contain zero bytes.
                answer = std::optional<std::string>(std::in_place, bytes, length);
                g_variant_unref(value);
                g_variant_unref(secret);
            }
        }
        g_variant_unref(unlocked);
        g_variant_unref(locked);
        g_variant_unref(found);
    }
    // Reached on every path once the session is open, including a failed search, so no session is
    // left behind by an early return. Its empty reply only has to be released.
    if (GVariant* closed = call(
            bus, "org.freedesktop.secrets", session.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, "()"))
        g_variant_unref(closed);
    return answer;
}

} // namespace

// Names just the first program that is missing, in the order they are started.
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
    // The constructor is private, so std::make_unique cannot call it. From here on an early return
    // destroys the peer, which stops whatever has already been started.
    std::unique_ptr<SecretServicePeer> peer(new SecretServicePeer());
    if (auto started = peer->start_bus(); !started)
        return std::unexpected(started.error());
    if (keyring == Keyring::running) {
        // The logs are read into the error text before the peer and its folder go away.
        if (auto started = peer->start_keyring(); !started)
            return std::unexpected(started.error() + "\n" + peer->logs());
    }
    // Set last, so a failed start never changes this process's environment.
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

    // Close-on-exec keeps both ends out of other programs started meanwhile; the copy that spawn
    // places on standard output does not inherit the flag.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    // This is the daemon's whole environment, so no session variables of the user reach it.
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
    // With --nofork the daemon keeps the pid that spawn returns, which is what stop needs. The
    // address goes to descriptor 1, the pipe's write end.
    auto pid = spawn({ "dbus-daemon", "--config-file=" + (m_folder.path() / "bus.conf").string(), "--nofork",
                         "--nopidfile", "--print-address=1" },
        env, m_folder.path() / "dbus.log", ends[1]);
    ::close(ends[1]);
    if (!pid) {
        ::close(ends[0]);
        return std::unexpected(pid.error());
    }
    // Stored before the address is awaited, so the destructor stops the daemon even if it never
    // prints one.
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
    // Home, data, configuration and runtime folders all point into the scratch folder, which keeps
    // the user's real keyrings out of reach, and the bus address is the private one.
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + data.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + m_bus_address,
    };
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
    // The daemon reads the password to the end of its input, makes the "login" keyring with it
    // and unlocks it. An encrypted keyring keeps a secret's bytes exactly; the plain-text one
    // drops a secret's leading blanks and its last newline whenever the daemon reads its file
    // again.
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    // Standard output goes to the log here, as -1 asks for, and the read end of the pipe becomes
    // standard input.
    auto pid = spawn({ "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets" }, env,
        m_folder.path() / "keyring.log", -1, password[0]);
    ::close(password[0]);
    if (!pid) {
        ::close(password[1]);
        return std::unexpected(pid.error());
    }
    m_keyring_pid = *pid;
    // The pipe holds far more than the password, so the write does not wait for the daemon.
    constexpr std::string_view k_password = "throwaway keyring password";
    const bool sent
        = ::write(password[1], k_password.data(), k_password.size()) == static_cast<ssize_t>(k_password.size());
    // Saved at once because the close that follows may change errno. That close is also what ends
    // the daemon's input and lets it go on.
    const int write_error = errno;
    ::close(password[1]);
    if (!sent)
        return std::unexpected(
            std::string("cannot hand gnome-keyring-daemon its password: ") + std::strerror(write_error));

    const auto give_up = Clock::now() + k_start_limit;
    // The daemon gives no signal of being ready, so it is asked every 20 milliseconds. The limit
    // is checked between questions, so a slow one can overrun it a little.
    while (!default_collection_unlocked(m_bus_address)) {
        if (has_exited(m_keyring_pid)) {
            // has_exited has just reaped the process, so the destructor must not signal this
            // number again. On a timeout the pid stays set and the destructor stops the daemon.
            m_keyring_pid = -1;
            return std::unexpected("gnome-keyring-daemon ended at its start");
        }
        if (Clock::now() > give_up)
            return std::unexpected("gnome-keyring-daemon did not serve an unlocked default keyring in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

std::string SecretServicePeer::logs() const
{
    return "dbus-daemon: " + read_file(m_folder.path() / "dbus.log")
        + "\ngnome-keyring-daemon: " + read_file(m_folder.path() / "keyring.log");
}

std::expected<void, std::string> SecretServicePeer::lock() const
{
    // The prepared error is the answer when no connection can be made; failures after that bring
    // their own text from lock_default.
    return on_bus(m_bus_address, std::expected<void, std::string>(std::unexpect, "cannot reach the bus"), lock_default);
}

std::expected<std::vector<SecretServicePeer::Item>, std::string> SecretServicePeer::items() const
{
    return on_bus(m_bus_address, std::expected<std::vector<Item>, std::string>(std::unexpect, "cannot reach the bus"),
        read_items);
}

std::expected<std::optional<std::string>, std::string> SecretServicePeer::secret_of(const std::string& key) const
{
    return on_bus(m_bus_address,
        std::expected<std::optional<std::string>, std::string>(std::unexpect, "cannot reach the bus"),
        [&key](GDBusConnection* bus) { return read_secret_of(bus, key); });
}

SecretServicePeer::~SecretServicePeer()
{
    // The keyring daemon goes first, while the bus it is connected to still runs. Members are
    // destroyed after this body, the environment before the folder.
    stop(m_keyring_pid);
    stop(m_bus_pid);
}

SilentBus::SilentBus(std::chrono::seconds credential_limit)
    : m_limit_before(platform::credential_time_limit())
{
    // The former limit was read in the initializer list, before this line replaces it.
    platform::set_credential_time_limit(credential_limit);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = (m_folder.path() / "bus").string();
    // The path needs room for its closing zero byte: where sun_path holds 108 bytes, as on Linux,
    // 107 is the longest that fits.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("the silent bus's path is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 64) != 0 || ::pipe2(m_stop, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("the silent bus could not be made: ") + std::strerror(errno));
    // Announced only once the socket is listening, so a client that follows the address can
    // connect at once.
    m_environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    // Started last, because the thread uses the listener and the stop pipe without a lock; neither
    // changes again until it has been joined.
    m_thread = std::thread([this] { take(); });
}

SilentBus::~SilentBus()
{
    // One byte makes the stop pipe readable and wakes the thread from a poll that has no time
    // limit.
    if (m_stop[1] >= 0)
        (void)::write(m_stop[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    // Only after the join, so the thread never polls a closed descriptor. For the same reason
    // `m_taken` can be read below without the lock.
    for (const int fd : { m_listener, m_stop[0], m_stop[1] }) {
        if (fd >= 0)
            ::close(fd);
    }
    for (const int fd : m_taken)
        ::close(fd);
    platform::set_credential_time_limit(m_limit_before);
}

int SilentBus::taken() const
{
    // The thread may be adding a connection at this moment.
    const std::lock_guard lock(m_lock);
    return static_cast<int>(m_taken.size());
}

void SilentBus::take()
{
    for (;;) {
        pollfd watched[2] = { { m_listener, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so a stop wins even when clients are still waiting. The
        // byte is never read, so the pipe stays readable.
        if (watched[1].revents != 0)
            return;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is passed over and the loop goes on waiting.
        if (connection >= 0) {
            const std::lock_guard lock(m_lock);
            m_taken.push_back(connection); // kept open, never read
        }
    }
}

} // namespace stallwick::testing
