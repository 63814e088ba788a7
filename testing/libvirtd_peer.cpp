/*
 * Runs a real libvirtd for one test and drives it through the virsh program. start() takes a
 * machine-wide lock, prepares the host, launches the daemon, clears leftovers and notes which
 * guests and pools exist; the destructor removes what was added since, stops the daemon and only
 * then gives up the lock. Almost every other method is a virsh call and needs a daemon that
 * answers. kill_daemon and start_daemon_again are used as a pair, and m_process is null between
 * them.
 */
#include "testing/libvirtd_peer.hpp"

#include <csignal>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sstream>
#include <thread>

namespace stallwick::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_libvirtd = "/usr/sbin/libvirtd";
constexpr const char* k_emulator = "/usr/bin/qemu-system-x86_64";
constexpr const char* k_socket = "/run/libvirt/libvirt-sock";
constexpr const char* k_lock = "/run/stallwick-libvirtd-peer.lock";
constexpr const char* k_qemu_conf = "/etc/libvirt/qemu.conf";

// The QEMU driver runs guests as root without a security driver (no systemd, no AppArmor
// here), listens for VNC on loopback only, and writes guest output to files itself so
// that no virtlogd is needed.
constexpr const char* k_qemu_settings = "user = \"root\"\n"
                                        "group = \"root\"\n"
                                        "security_driver = \"none\"\n"
                                        "vnc_listen = \"127.0.0.1\"\n"
                                        "stdio_handler = \"file\"\n";

// Splits virsh output into trimmed lines and drops blank ones, so "  sw-a \r" becomes "sw-a". On a
// line of blanks the first search finds nothing and the erase empties the line; the second then
// gives npos, and npos + 1 wraps to 0, which is a valid start for erasing an empty string.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The daemon resolves its default qemu user before it reads qemu.conf, so the user must exist.
std::expected<void, std::string> prepare_host()
{
    // id ends with a non-zero status for an unknown user, which run_program reports as an error.
    if (!run_program({ "id", "libvirt-qemu" })) {
        auto made = run_program(
            { "useradd", "-r", "-M", "-d", "/var/lib/libvirt", "-s", "/usr/sbin/nologin", "-U", "libvirt-qemu" });
        if (!made)
            return std::unexpected(made.error());
    }
    std::error_code ignored;
    // An existing qemu.conf is kept as it is, so the settings above take effect only on a machine
    // that had none.
    if (!fs::exists(k_qemu_conf, ignored)) {
        if (auto written = write_file(k_qemu_conf, k_qemu_settings); !written)
            return std::unexpected(written.error());
    }
    return {};
}

// Waits for the machine-wide lock: only one libvirtd serves qemu:///system.
std::expected<int, std::string> take_lock(std::chrono::minutes limit)
{
    // An flock belongs to the open file, and a child that inherited the descriptor would keep the
    // lock after this process closed it. O_CLOEXEC keeps it out of the programs started here.
    const int fd = ::open(k_lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(fmt::format("cannot open {}", k_lock));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // flock has no time limit of its own, so it is tried without blocking every 100 ms until the
    // deadline.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::close(fd);
            return std::unexpected("another test kept the libvirtd lock too long");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fd;
}

} // namespace

// Stops at the first obstacle, so a caller sees one reason at a time, with missing programs named
// before missing rights.
std::optional<std::string> LibvirtdPeer::why_unavailable()
{
    if (::access(k_libvirtd, X_OK) != 0)
        return std::string("libvirtd is not installed (packages libvirt-daemon, libvirt-daemon-driver-qemu)");
    if (::access(k_emulator, X_OK) != 0)
        return std::string("qemu-system-x86_64 is not installed (package qemu-system-x86)");
    if (!program_on_path("virsh"))
        return std::string("virsh is not installed (package libvirt-clients)");
    if (::geteuid() != 0)
        return std::string("libvirtd for qemu:///system needs root");
    return std::nullopt;
}

std::expected<std::unique_ptr<LibvirtdPeer>, std::string> LibvirtdPeer::start()
{
    // Made before the lock is taken, so that each early return after the lock is stored runs the
    // destructor, which closes the descriptor and frees the lock.
    std::unique_ptr<LibvirtdPeer> peer(new LibvirtdPeer());
    auto lock = take_lock(std::chrono::minutes(20));
    if (!lock)
        return std::unexpected(lock.error());
    peer->m_lock_fd = *lock;
    if (auto prepared = prepare_host(); !prepared)
        return std::unexpected("preparing the host for libvirtd: " + prepared.error());
    // Success is the bad case here. The lock already rules out a peer that is still alive, so a
    // daemon that answers belongs to someone else or was left running.
    if (peer->virsh({ "version" }))
        return std::unexpected("a libvirtd that no test started is running; stop it first");

    // Passed with -f, so the machine's own libvirtd.conf plays no part in the test.
    const auto config = peer->folder() / "libvirtd.conf";
    if (auto written = write_file(config, "# libvirtd for one test: every setting at its default\n"); !written)
        return std::unexpected(written.error());
    if (auto launched = peer->launch(); !launched)
        return std::unexpected(launched.error());
    // Has to come before the lists are noted. A leftover guest that got into m_guests_before would
    // count as the machine's own and outlive this test too.
    peer->remove_leftovers();
    auto guests = peer->virsh({ "list", "--all", "--uuid" });
    auto pools = peer->virsh({ "pool-list", "--all", "--name" });
    if (!guests || !pools)
        return std::unexpected("libvirtd does not list: " + (guests ? pools.error() : guests.error()));
    peer->m_guests_before = lines_of(*guests);
    peer->m_pools_before = lines_of(*pools);
    return peer;
}

// Shared by the first start and by start_daemon_again. It relies on the libvirtd.conf that start()
// wrote, and a second daemon adds to the same log, as PeerProcess opens it for appending.
std::expected<void, std::string> LibvirtdPeer::launch()
{
    const auto config = folder() / "libvirtd.conf";
    auto process = PeerProcess::start({ k_libvirtd, "-f", config.string(), "-p", (folder() / "libvirtd.pid").string() },
        { .log = folder() / "libvirtd.log", .working_folder = folder() });
    if (!process)
        return std::unexpected(process.error());
    m_process = std::move(*process);

    // The first start on a machine probes QEMU's abilities for a few seconds; later ones
    // read them from libvirt's cache.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::error_code ignored;
    // The socket test is cheap and spares a virsh process while there is nothing to connect to.
    // The socket alone is not enough, since the daemon may not answer on it yet.
    while (!fs::exists(k_socket, ignored) || !virsh({ "version" })) {
        if (!m_process->is_running())
            return std::unexpected("libvirtd ended: " + log_text());
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("libvirtd did not answer in 90 seconds: " + log_text());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// Leaves m_process null, which start_daemon_again requires and which makes the destructor skip its
// virsh clean-up, as there is no daemon to ask.
void LibvirtdPeer::kill_daemon()
{
    if (!m_process)
        return;
    ::kill(m_process->pid(), SIGKILL);
    m_process.reset(); // reaps it
}

std::expected<void, std::string> LibvirtdPeer::start_daemon_again()
{
    // The test is on the pointer, not on the process, so kill_daemon has to be called first.
    if (m_process)
        return std::unexpected("libvirtd is still running");
    // A killed daemon leaves its socket behind; the new one makes its own.
    std::error_code ignored;
    // With the old socket gone, the exists test in launch() tells again whether the new daemon has
    // made its own.
    fs::remove(k_socket, ignored);
    return launch();
}

LibvirtdPeer::~LibvirtdPeer()
{
    if (m_process) {
        // The guests' QEMU processes outlive the daemon, so they go first.
        remove_what_tests_made();
        m_process.reset();
    }
    // Closing the descriptor frees the lock. It comes after the daemon has been stopped, or the
    // next test in line could find it still answering and refuse to start.
    if (m_lock_fd >= 0)
        ::close(m_lock_fd);
}

// Removes the difference between now and the lists noted in start(): with A before and A and B
// now, only B goes. Guests are compared by UUID and pools by name. Results are dropped on purpose,
// because destroy fails for a guest that is not running and undefine must still be tried.
void LibvirtdPeer::remove_what_tests_made() const
{
    // libvirt refuses to undefine a guest that has snapshot metadata, a saved state or an NVRAM
    // file unless the matching options are given, hence the long option list below.
    if (auto guests = virsh({ "list", "--all", "--uuid" })) {
        for (const auto& uuid : lines_of(*guests)) {
            if (contains(m_guests_before, uuid))
                continue;
            (void)virsh({ "destroy", uuid });
            (void)virsh(
                { "undefine", uuid, "--snapshots-metadata", "--checkpoints-metadata", "--managed-save", "--nvram" });
        }
    }
    if (auto pools = virsh({ "pool-list", "--all", "--name" })) {
        // pool-destroy only stops a pool and leaves its files; those made by make_pool go with the
        // scratch folder.
        for (const auto& pool : lines_of(*pools)) {
            if (contains(m_pools_before, pool))
                continue;
            (void)virsh({ "pool-destroy", pool });
            (void)virsh({ "pool-undefine", pool });
        }
    }
}

void LibvirtdPeer::remove_leftovers() const
{
    // A test that was killed never reached its clean-up, and the daemon keeps what it had
    // defined from one run to the next. Every guest and pool a test makes is named "sw...".
    const auto ours = [](const std::string& name) { return name.starts_with("sw"); };
    // Goes by name, not by UUID, because the prefix is the only mark an earlier run leaves:
    // "sw-disk" is removed and "web1" stays.
    if (auto guests = virsh({ "list", "--all", "--name" })) {
        for (const auto& name : lines_of(*guests)) {
            if (!ours(name))
                continue;
            (void)virsh({ "destroy", name });
            (void)virsh(
                { "undefine", name, "--snapshots-metadata", "--checkpoints-metadata", "--managed-save", "--nvram" });
        }
    }
    if (auto pools = virsh({ "pool-list", "--all", "--name" })) {
        for (const auto& pool : lines_of(*pools)) {
            if (!ours(pool))
                continue;
            (void)virsh({ "pool-destroy", pool });
            (void)virsh({ "pool-undefine", pool });
        }
    }
}

std::expected<std::string, std::string> LibvirtdPeer::virsh(const std::vector<std::string>& arguments) const
{
    // The quiet option drops table headings, so lines_of gets only values. Options for virsh
    // itself have to stand before the command, which is why the arguments are added at the end.
    std::vector<std::string> argv { "virsh", "-q", "-c", uri() };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv);
}

std::expected<std::string, std::string> LibvirtdPeer::virsh_with_document(
    std::vector<std::string> arguments, const std::string& document) const
{
    // Shared by all peers of the process and counted up on each call, so an earlier document is
    // not overwritten.
    static int counter = 0;
    const auto file = folder() / fmt::format("document-{}.xml", ++counter);
    if (auto written = write_file(file, document); !written)
        return std::unexpected(written.error());
    // Nothing is piped in: an argument that is exactly "/dev/stdin" is replaced by the file's
    // path. On the third call, "define /dev/stdin" ends in document-3.xml.
    for (auto& argument : arguments) {
        if (argument == "/dev/stdin")
            argument = file.string();
    }
    return virsh(arguments);
}

// The folder is made first because pool-start expects the target of a dir pool to exist. A name
// that starts with "sw" lets a later run find the pool if this one is killed.
std::expected<fs::path, std::string> LibvirtdPeer::make_pool(const std::string& name) const
{
    const auto target = folder() / ("pool-" + name);
    std::error_code failed;
    fs::create_directories(target, failed);
    if (failed)
        return std::unexpected(fmt::format("cannot make {}: {}", target.string(), failed.message()));
    if (auto defined = virsh({ "pool-define-as", name, "dir", "--target", target.string() }); !defined)
        return std::unexpected(defined.error());
    if (auto started = virsh({ "pool-start", name }); !started)
        return std::unexpected(started.error());
    return target;
}

std::expected<std::string, std::string> LibvirtdPeer::define_tiny_guest(const std::string& name) const
{
    // The type 'qemu' means pure emulation, so no KVM is needed, and port -1 with autoport lets
    // libvirt pick a free VNC port. The name goes into the XML unescaped, so it has to be free of
    // markup characters.
    const std::string document = fmt::format("<domain type='qemu'><name>{}</name><memory unit='MiB'>64</memory>"
                                             "<vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type>"
                                             "<boot dev='network'/></os><devices><emulator>{}</emulator>"
                                             "<graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'/>"
                                             "<video><model type='vga'/></video></devices></domain>",
        name, k_emulator);
    if (auto defined = virsh_with_document({ "define", "/dev/stdin" }, document); !defined)
        return std::unexpected(defined.error());
    auto uuid = virsh({ "domuuid", name });
    if (!uuid)
        return std::unexpected(uuid.error());
    // The output ends in line breaks, which lines_of strips, so the first line is the bare UUID.
    auto lines = lines_of(*uuid);
    if (lines.empty())
        return std::unexpected("virsh gave no UUID for " + name);
    return lines.front();
}

std::string LibvirtdPeer::log_text() const
{
    return m_process ? m_process->log_text() : std::string();
}

} // namespace stallwick::testing
