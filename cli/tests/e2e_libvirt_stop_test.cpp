// Changes on the real QEMU daemon stopped from outside (Ctrl+C, a polite kill, a closed
// terminal) while libvirt copies a disk or an image: each ends through its failure path, so
// what libvirt made of the copy, in part or whole, is removed again and the message on standard
// error says that the change was stopped and what went, before the program ends by the signal;
// the same change asked again then works. The stop comes when a virsh of the test's own, first
// on PATH, says the moment has come: the upload has sent its first bytes, or the copy is made.

#include "cli/tests/e2e_run.hpp"
#include "core/json_string.hpp"
#include "platform/text.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/peer_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;
using stallwick::remote::testing::LoginSshd;
using stallwick::testing::LibvirtdPeer;

// Where the test's virsh holds the subcommand it waits for.
enum class Hold {
    before_it_runs, // the subcommand never runs
    while_it_sends, // vol-upload is given the file's first MiB, then waits for more
    after_it_ran, // the subcommand has done its work, but its virsh does not end
};

// A program that stands for one that never ends, until it is killed.
constexpr const char* k_hang = "exec sleep 3600";

std::string held_virsh(
    const fs::path& real, const std::string& subcommand, Hold hold, const fs::path& marker, const fs::path& fifo)
{
    std::string body;
    switch (hold) {
    case Hold::before_it_runs:
        body = fmt::format(": > '{}'\n    {}\n", marker.string(), k_hang);
        break;
    case Hold::while_it_sends:
        // The last argument is the file to send; virsh reads it through a pipe of the test's own.
        body = fmt::format("n=$#; i=0\n"
                           "    for a; do\n"
                           "      i=$((i + 1)); [ $i = 1 ] && set --\n"
                           "      if [ $i -lt $n ]; then set -- \"$@\" \"$a\"; else src=$a; fi\n"
                           "    done\n"
                           "    rm -f '{0}'; mkfifo '{0}'\n"
                           "    {{ head -c 1048576 \"$src\"; : > '{1}'; {2}; }} > '{0}' &\n"
                           "    exec '{3}' \"$@\" '{0}'\n",
            fifo.string(), marker.string(), k_hang, real.string());
        break;
    case Hold::after_it_ran:
        body = fmt::format("'{}' \"$@\" >/dev/null\n    : > '{}'\n    {}\n", real.string(), marker.string(), k_hang);
        break;
    }
    return fmt::format("#!/bin/sh\n"
                       "case \" $* \" in *\" {} \"*)\n"
                       "  if [ ! -e '{}' ]; then\n"
                       "    {}"
                       "  fi ;;\n"
                       "esac\n"
                       "exec '{}' \"$@\"\n",
        subcommand, marker.string(), body, real.string());
}

class StoppedOnQemu : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = LibvirtdPeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LibvirtdPeer::start();
        ASSERT_TRUE(started) << started.error();
        daemon = std::move(*started);
        auto made_images = daemon->make_pool("swstopimages");
        ASSERT_TRUE(made_images) << made_images.error();
        images = *made_images;
        auto made_fast = daemon->make_pool("swstopfast");
        ASSERT_TRUE(made_fast) << made_fast.error();
        fast = *made_fast;
        auto name = daemon->virsh({ "hostname" });
        ASSERT_TRUE(name) << name.error();
        host = std::string(text::trim_ascii_space(*name));
        const auto saved = cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri",
            LibvirtdPeer::uri(), "--writable" });
        ASSERT_EQ(saved.status, 0) << saved.err;
        fs::create_directories(tools());
    }

    fs::path tools() const { return home.folder() / "tools"; }
    fs::path marker() const { return home.folder() / "held"; }

    CliRun cli(std::vector<std::string> args, CliOptions options = {}) const
    {
        options.time_limit = std::chrono::seconds(300);
        return home.run(args, options);
    }

    // A run whose virsh holds `subcommand` as asked; it gets `signal` once that moment is there.
    CliRun stopped_run(const std::vector<std::string>& args, const std::string& subcommand, Hold hold, int signal) const
    {
        fs::remove(marker());
        const auto virsh = stallwick::testing::program_on_path("virsh");
        EXPECT_TRUE(virsh);
        if (!virsh)
            return {};
        EXPECT_TRUE(stallwick::testing::write_file(
            tools() / "virsh", held_virsh(*virsh, subcommand, hold, marker(), home.folder() / "upload.fifo")));
        fs::permissions(tools() / "virsh", fs::perms::owner_all);
        CliOptions options;
        options.environment["PATH"] = tools().string() + ":" + std::getenv("PATH");
        options.interrupt_signal = signal;
        options.interrupt_when = [this](const CliRun&) { return fs::exists(marker()); };
        auto run = cli(args, options);
        EXPECT_TRUE(fs::exists(marker())) << "the moment to stop never came: " << run.err;
        return run;
    }

    std::string audit() const { return read_file(home.data_dir() / "audit.log"); }

    void make_guest(const std::string& name) const
    {
        const auto made = cli(
            { "create", "kvm", "vm", "--name", name, "--disk", "16M", "--store", "swstopimages", "--memory", "64M" });
        ASSERT_EQ(made.status, 0) << made.err;
    }

    std::unique_ptr<LibvirtdPeer> daemon;
    CliHome home;
    fs::path images;
    fs::path fast;
    std::string host;
};

std::vector<std::string> files_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A CD image stopped part-way through its upload, by each of the three signals: the unfinished
// volume and its mark go, and the image can be added again.
TEST_F(StoppedOnQemu, AStoppedCdImageUploadRemovesTheUnfinishedVolume)
{
    const auto image = home.folder() / "big.iso";
    ASSERT_TRUE(stallwick::testing::write_file(image, std::string(4 << 20, 'i')));
    const std::vector<std::string> add { "media", "kvm", "--add", image.string(), "--store", "swstopfast" };
    for (const int signal : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(strsignal(signal));
        const auto stopped = stopped_run(add, "vol-upload", Hold::while_it_sends, signal);
        EXPECT_EQ(stopped.signal, signal) << stopped.err;
        EXPECT_EQ(stopped.out, "");
        EXPECT_EQ(stopped.err,
            "stallwick-cli: stopped while libvirt ran \"vol-upload\". Removed from the host again: the unfinished "
            "big.iso and its mark big.iso.part on the pool swstopfast\n");
        EXPECT_EQ(files_in(fast), std::vector<std::string> {});
        EXPECT_NE(audit().find(R"("operation":"add CD image big.iso","outcome":"failed: stopped while libvirt ran)"),
            std::string::npos)
            << audit();

        const auto again = cli(add);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, fmt::format("add CD image big.iso (storage swstopfast on {}): done\n", host));
        EXPECT_EQ(files_in(fast), std::vector<std::string> { "big.iso" });
        ASSERT_TRUE(daemon->virsh({ "vol-delete", "--pool", "swstopfast", "big.iso" }));
    }
}

// The same over ssh: the ssh line of the upload carries the first MiB, then waits.
TEST_F(StoppedOnQemu, AStoppedCdImageUploadOverSshRemovesTheUnfinishedVolume)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto sshd = LoginSshd::start();
    ASSERT_TRUE(sshd) << sshd.error();
    auto fingerprint = (*sshd)->host_key_fingerprint();
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    const auto gate = home.folder() / "ssh-gate";
    ASSERT_TRUE(stallwick::testing::write_file(gate,
        fmt::format("#!/bin/sh\n"
                    "case \"$*\" in *vol-upload*)\n"
                    "  if [ ! -e '{0}' ]; then\n"
                    "    {{ head -c 1048576; : > '{0}'; {1}; }} | '{2}' \"$@\"\n"
                    "    exit $?\n"
                    "  fi ;;\n"
                    "esac\n"
                    "exec '{2}' \"$@\"\n",
            marker().string(), k_hang, (*sshd)->ssh_with_key().string())));
    fs::permissions(gate, fs::perms::owner_all);
    CliOptions options;
    options.environment["STALLWICK_SSH"] = gate.string();
    ASSERT_EQ(cli({ "connections", "add", "remote", "--provider", "libvirt", "--host", "127.0.0.1", "--port",
                      std::to_string((*sshd)->port()), "--user", "root", "--fingerprint", *fingerprint, "--uri",
                      LibvirtdPeer::uri(), "--writable" },
                  options)
                  .status,
        0);

    const auto image = home.folder() / "far.iso";
    ASSERT_TRUE(stallwick::testing::write_file(image, std::string(4 << 20, 'f')));
    const std::vector<std::string> add { "media", "remote", "--add", image.string(), "--store", "swstopfast" };
    options.interrupt_signal = SIGTERM;
    options.interrupt_when = [this](const CliRun&) { return fs::exists(marker()); };
    const auto stopped = cli(add, options);
    ASSERT_TRUE(fs::exists(marker())) << stopped.err;
    EXPECT_EQ(stopped.signal, SIGTERM) << stopped.err;
    EXPECT_EQ(stopped.err,
        "stallwick-cli: stopped while libvirt ran \"vol-upload\". Removed from the host again: the unfinished far.iso "
        "and its mark far.iso.part on the pool swstopfast\n");
    EXPECT_EQ(files_in(fast), std::vector<std::string> {});

    options.interrupt_when = nullptr;
    const auto again = cli(add, options);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(files_in(fast), std::vector<std::string> { "far.iso" });
}

// A disk move stopped once libvirt has made the whole copy in the other pool: the copy goes, the
// guest keeps its disk, and the move asked again works.
TEST_F(StoppedOnQemu, AStoppedDiskMoveRemovesTheCopy)
{
    make_guest("swmove");
    const std::vector<std::string> move { "disks", "kvm", "swmove", "move", "vda", "--to", "swstopfast" };
    const auto stopped = stopped_run(move, "vol-create-from", Hold::after_it_ran, SIGTERM);
    EXPECT_EQ(stopped.signal, SIGTERM) << stopped.err;
    EXPECT_EQ(stopped.err,
        "stallwick-cli: stopped while libvirt ran \"vol-create-from\". Removed from the host again: disk vda's copy "
        "swmove.qcow2 on the pool swstopfast\n");
    EXPECT_EQ(files_in(fast), std::vector<std::string> {});
    EXPECT_EQ(files_in(images), std::vector<std::string> { "swmove.qcow2" });
    EXPECT_NE(audit().find(R"("operation":"move disk vda to swstopfast","outcome":"failed: stopped while libvirt)"),
        std::string::npos)
        << audit();

    const auto again = cli(move);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(files_in(fast), std::vector<std::string> { "swmove.qcow2" });
    EXPECT_EQ(files_in(images), std::vector<std::string> {});
}

// A clone stopped once libvirt has copied its disk: the copy goes, no guest is made, and the
// clone asked again works (the copy left behind took the name of its volume before).
TEST_F(StoppedOnQemu, AStoppedCloneRemovesTheCopy)
{
    make_guest("swsource");
    const std::vector<std::string> clone { "clone", "kvm", "swsource", "--name", "swclone" };
    const auto stopped = stopped_run(clone, "vol-clone", Hold::after_it_ran, SIGINT);
    EXPECT_EQ(stopped.signal, SIGINT) << stopped.err;
    EXPECT_EQ(stopped.err,
        "stallwick-cli: stopped while libvirt ran \"vol-clone\". Removed from the host again: disk vda's copy "
        "swclone-vda.qcow2 on the pool swstopimages\n");
    EXPECT_EQ(files_in(images), std::vector<std::string> { "swsource.qcow2" });
    EXPECT_FALSE(daemon->virsh({ "domuuid", "swclone" }));

    const auto again = cli(clone);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(files_in(images), (std::vector<std::string> { "swclone-vda.qcow2", "swsource.qcow2" }));
}

// copy-to from the demo lab, stopped while its disk image is sent, and stopped once the image is
// on the pool, as the new guest is defined: each time nothing of the copy stays on the pool, the
// message says what went, and the copy asked again is made.
TEST_F(StoppedOnQemu, AStoppedCopyToRemovesWhatItSent)
{
    home.add_demo_connections();
    const std::vector<std::string> copy { "copy-to", "lab", "database", "kvm", "--name", "swin", "--store",
        "swstopimages" };

    const auto sending = stopped_run(copy, "vol-upload", Hold::while_it_sends, SIGHUP);
    EXPECT_EQ(sending.signal, SIGHUP) << sending.err;
    EXPECT_EQ(sending.out, "");
    EXPECT_TRUE(sending.err.ends_with("stallwick-cli: stopped while libvirt ran \"vol-upload\". Removed from the host "
                                      "again: the unfinished copy swin.qcow2 and its mark swin.qcow2.part on the "
                                      "pool swstopimages\n"))
        << sending.err;
    EXPECT_EQ(files_in(images), std::vector<std::string> {});

    const auto defining = stopped_run(copy, "define", Hold::before_it_runs, SIGTERM);
    EXPECT_EQ(defining.signal, SIGTERM) << defining.err;
    EXPECT_EQ(defining.out, "");
    // virsh had started: libvirt may have been asked to define the guest before it was killed.
    EXPECT_TRUE(defining.err.ends_with(fmt::format("stallwick-cli: stopped while libvirt ran \"define\". The disk "
                                                   "images sent to kvm went again, unless a guest there uses them "
                                                   "now: {}; the change was sent and may still be made on the host\n",
        (images / "swin.qcow2").string())))
        << defining.err;
    EXPECT_EQ(files_in(images), std::vector<std::string> {});
    EXPECT_NE(
        audit().find(
            R"("operation":"copy of database from lab","outcome":"failed: stopped while libvirt ran \"vol-upload\")"),
        std::string::npos)
        << audit();
    EXPECT_NE(
        audit().find(
            R"("operation":"copy of database from lab","outcome":"outcome unknown: stopped while libvirt ran \"define\")"),
        std::string::npos)
        << audit();

    const auto again = cli(copy);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(" on kvm. The original on lab is as it was."), std::string::npos) << again.out;
    EXPECT_EQ(files_in(images), std::vector<std::string> { "swin.qcow2" });
}

// `text` as the audit's JSON holds it, without the quotes.
std::string quoted_in_json(const std::string& text)
{
    std::string quoted;
    core::append_json_string(quoted, text);
    return quoted.substr(1, quoted.size() - 2);
}

// The pid a held run on the host wrote to `marker`, once the run has done its work.
std::optional<pid_t> held_pid(const fs::path& marker)
{
    const auto text = read_file(marker);
    if (text.empty())
        return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
}

// Ends the held run on the host with `signal`, when it is still ours to end.
void end_held(const fs::path& marker, int signal)
{
    const auto pid = held_pid(marker);
    if (pid && read_file(fmt::format("/proc/{}/cmdline", *pid)).starts_with("sleep"))
        ::kill(*pid, signal);
}

// A snapshot and a start stopped once virsh has done its work on this computer, but before it
// ended: libvirt made the change, so it is told and audited as one that may still be made.
TEST_F(StoppedOnQemu, AChangeStoppedAfterVirshRanMayStillBeMade)
{
    make_guest("swheld");
    const struct {
        std::vector<std::string> args;
        std::string subcommand;
        std::string operation;
        int signal;
    } cases[] = {
        { { "snapshots", "kvm", "swheld", "create", "first" }, "snapshot-create-as", "snapshot create first", SIGINT },
        { { "power", "kvm", "swheld", "start" }, "start", "start", SIGTERM },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subcommand);
        const auto stopped = stopped_run(c.args, c.subcommand, Hold::after_it_ran, c.signal);
        EXPECT_EQ(stopped.signal, c.signal) << stopped.err;
        const std::string told = fmt::format(
            "stopped while libvirt ran \"{}\"; the change was sent and may still be made on the host", c.subcommand);
        EXPECT_EQ(stopped.err, "stallwick-cli: " + told + "\n");
        EXPECT_NE(audit().find(fmt::format(
                      R"("operation":"{}","outcome":"outcome unknown: {}")", c.operation, quoted_in_json(told))),
            std::string::npos)
            << audit();
    }
    // Both changes were made.
    EXPECT_TRUE(daemon->virsh({ "snapshot-info", "swheld", "first" }));
    const auto state = daemon->virsh({ "domstate", "swheld" });
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(text::trim_ascii_space(*state), "running");
}

// A change over SSH whose virsh on the host did its work and was then cut off, by a signal on
// the host or by a stop of the program, may have been made: libvirt made it. It is told and
// audited so, for every kind of change alike.
TEST_F(StoppedOnQemu, AChangeCutOffOverSshAfterItRanMayHaveBeenMade)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto sshd = LoginSshd::start();
    ASSERT_TRUE(sshd) << sshd.error();
    auto fingerprint = (*sshd)->host_key_fingerprint();
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    const auto virsh = stallwick::testing::program_on_path("virsh");
    ASSERT_TRUE(virsh);
    // On the host, the held virsh runs the real one, says so with its pid, and waits.
    const auto held = home.folder() / "held-virsh";
    ASSERT_TRUE(stallwick::testing::write_file(held,
        fmt::format("#!/bin/sh\n'{0}' \"$@\"\necho $$ > '{1}.new' && mv '{1}.new' '{1}'\nexec sleep 3600\n",
            virsh->string(), marker().string())));
    fs::permissions(held, fs::perms::owner_all);
    // This computer's ssh hands the host's shell the held virsh for the subcommand named in
    // `cut-at`, once.
    const auto cut_at = home.folder() / "cut-at";
    const auto gate = home.folder() / "ssh-gate";
    ASSERT_TRUE(stallwick::testing::write_file(gate,
        fmt::format("#!/bin/sh\n"
                    "sub=$(cat '{0}')\n"
                    "for last; do :; done\n"
                    "case \"$last\" in *\" $sub \"*)\n"
                    "  if [ ! -e '{1}' ]; then\n"
                    "    n=$#; i=0\n"
                    "    for a; do\n"
                    "      i=$((i + 1)); [ $i = 1 ] && set --\n"
                    "      if [ $i -lt $n ]; then set -- \"$@\" \"$a\"; else set -- \"$@\" \"$(printf '%s' \"$a\" | "
                    "sed \"s| virsh -c | '{2}' -c |\")\"; fi\n"
                    "    done\n"
                    "  fi ;;\n"
                    "esac\n"
                    "exec '{3}' \"$@\"\n",
            cut_at.string(), marker().string(), held.string(), (*sshd)->ssh_with_key().string())));
    fs::permissions(gate, fs::perms::owner_all);
    CliOptions options;
    options.environment["STALLWICK_SSH"] = gate.string();
    ASSERT_TRUE(stallwick::testing::write_file(cut_at, "none"));
    ASSERT_EQ(cli({ "connections", "add", "remote", "--provider", "libvirt", "--host", "127.0.0.1", "--port",
                      std::to_string((*sshd)->port()), "--user", "root", "--fingerprint", *fingerprint, "--uri",
                      LibvirtdPeer::uri(), "--writable" },
                  options)
                  .status,
        0);
    make_guest("swcut");
    make_guest("swcut2");
    // A guest with a CD drive, and two images to put in it.
    const std::string first_cd = (images / "swcut-a.iso").string();
    const std::string second_cd = (images / "swcut-b.iso").string();
    for (const auto& image : { first_cd, second_cd })
        ASSERT_TRUE(stallwick::testing::write_file(image, std::string(65536, 'c')));
    ASSERT_TRUE(daemon->virsh({ "pool-refresh", "swstopimages" }));
    const auto with_cd = cli({ "create", "kvm", "vm", "--name", "swcutcd", "--disk", "16M", "--store", "swstopimages",
        "--memory", "64M", "--iso", first_cd });
    ASSERT_EQ(with_cd.status, 0) << with_cd.err;
    const auto plain = [&](const std::vector<std::string>& args) {
        ASSERT_TRUE(stallwick::testing::write_file(cut_at, "none"));
        const auto ran = cli(args, options);
        ASSERT_EQ(ran.status, 0) << ran.err;
    };

    enum class Cut : std::uint8_t { signal_on_host, stop_here };
    // The run's options for a cut: Ctrl+C once the held virsh has done its work, or a SIGTERM
    // of that virsh on the host.
    const auto cutting = [&](Cut cut) {
        CliOptions cut_options = options;
        if (cut == Cut::stop_here) {
            cut_options.interrupt_signal = SIGINT;
            cut_options.interrupt_when = [this](const CliRun&) { return held_pid(marker()).has_value(); };
        } else {
            cut_options.interrupt_when = [this](const CliRun&) {
                end_held(marker(), SIGTERM);
                return false;
            };
        }
        return cut_options;
    };
    const struct {
        std::vector<std::string> args;
        std::string subcommand;
        std::string operation;
        Cut cut;
        std::string before; // a change made first, uncut, so that the cut one has something to do
    } cases[] = {
        { { "edit", "remote", "swcut", "--boot", "hd" }, "define", "change settings: start from hd",
            Cut::signal_on_host },
        { { "edit", "remote", "swcut", "--boot", "hd,cdrom" }, "define", "change settings: start from hd, cdrom",
            Cut::stop_here },
        { { "cards", "remote", "swcut", "add", "--network", "user" }, "attach-device", "add a network card on user",
            Cut::signal_on_host },
        { { "cards", "remote", "swcut", "add", "--network", "user" }, "attach-device", "add a network card on user",
            Cut::stop_here },
        { { "disks", "remote", "swcut", "grow", "vdb", "--to", "32M" }, "vol-resize", "grow disk vdb to 32.0 MiB",
            Cut::signal_on_host, "add" },
        { { "disks", "remote", "swcut", "grow", "vdb", "--to", "48M" }, "vol-resize", "grow disk vdb to 48.0 MiB",
            Cut::stop_here },
        { { "disks", "remote", "swcut", "remove", "vdb", "--yes" }, "detach-disk",
            "take disk vdb off, keeping what is on it", Cut::signal_on_host },
        { { "disks", "remote", "swcut", "remove", "vdb", "--yes" }, "detach-disk",
            "take disk vdb off, keeping what is on it", Cut::stop_here, "add" },
        { { "cd", "remote", "swcutcd", "insert", second_cd }, "change-media", "put CD " + second_cd + " in",
            Cut::signal_on_host },
        { { "cd", "remote", "swcutcd", "insert", first_cd }, "change-media", "put CD " + first_cd + " in",
            Cut::stop_here },
        { { "delete", "remote", "swcut", "--yes" }, "undefine", "delete guest and its disks", Cut::signal_on_host },
        { { "delete", "remote", "swcut2", "--yes" }, "undefine", "delete guest and its disks", Cut::stop_here },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.subcommand, c.cut == Cut::stop_here ? "stopped" : "killed on the host"));
        if (!c.before.empty())
            plain({ "disks", "remote", "swcut", "add", "--store", "swstopimages", "--size", "16M" });
        fs::remove(marker());
        ASSERT_TRUE(stallwick::testing::write_file(cut_at, c.subcommand));
        const auto cut = cli(c.args, cutting(c.cut));
        const auto pid = held_pid(marker());
        end_held(marker(), SIGKILL); // what a stopped run left on the host
        ASSERT_TRUE(pid) << "the change never ran on the host: " << cut.err;
        const std::string told = c.cut == Cut::stop_here
            ? fmt::format(
                "stopped while libvirt ran \"{}\"; the change was sent and may still be made on the host", c.subcommand)
            : "cannot reach the server: virsh on 127.0.0.1 was ended by signal 15 (SIGTERM) before it had finished; "
              "the change may have been made";
        if (c.cut == Cut::stop_here)
            EXPECT_EQ(cut.signal, SIGINT) << cut.err;
        else
            EXPECT_EQ(cut.status, 1) << cut.err;
        EXPECT_EQ(cut.err, "stallwick-cli: " + told + "\n");
        EXPECT_NE(audit().find(fmt::format(
                      R"("operation":"{}","outcome":"outcome unknown: {}")", c.operation, quoted_in_json(told))),
            std::string::npos)
            << audit();
    }

    // copy-to's last step over SSH, the new guest's define, cut after libvirt made the guest:
    // it is there, its disk with it (the guest uses it), and the copy may have been made.
    home.add_demo_connections();
    for (const auto cut : { Cut::signal_on_host, Cut::stop_here }) {
        const std::string name = cut == Cut::stop_here ? "swcopystopped" : "swcopykilled";
        SCOPED_TRACE(name);
        fs::remove(marker());
        ASSERT_TRUE(stallwick::testing::write_file(cut_at, "define"));
        const auto copied
            = cli({ "copy-to", "lab", "database", "remote", "--name", name, "--store", "swstopimages" }, cutting(cut));
        const auto pid = held_pid(marker());
        end_held(marker(), SIGKILL);
        ASSERT_TRUE(pid) << "the define never ran on the host: " << copied.err;
        const std::string told = cut == Cut::stop_here
            ? fmt::format("stopped while libvirt ran \"define\". The disk images sent to remote went again, unless a "
                          "guest there uses them now: {}; the change was sent and may still be made on the host",
                (images / (name + ".qcow2")).string())
            : "cannot reach the server: virsh on 127.0.0.1 was ended by signal 15 (SIGTERM) before it had finished; "
              "the change may have been made";
        if (cut == Cut::stop_here)
            EXPECT_EQ(copied.signal, SIGINT) << copied.err;
        else
            EXPECT_EQ(copied.status, 1) << copied.err;
        EXPECT_TRUE(copied.err.ends_with("\nstallwick-cli: " + told + "\n")) << copied.err;
        EXPECT_NE(audit().find(fmt::format(R"("operation":"copy of database from lab","outcome":"outcome unknown: {}")",
                      quoted_in_json(told))),
            std::string::npos)
            << audit();
        EXPECT_TRUE(daemon->virsh({ "dominfo", name })) << "libvirt made no guest";
        EXPECT_TRUE(fs::exists(images / (name + ".qcow2")));
    }
}

} // namespace
} // namespace stallwick::cli::testing
