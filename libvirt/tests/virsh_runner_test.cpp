/*
 * Runs virsh against libvirt's built-in test driver on this computer, and plays ssh sessions with
 * small shell scripts, then checks the answer or the sorted error that comes back. A host with an
 * empty first member runs virsh locally; k_over_ssh goes through the program named in
 * STALLWICK_SSH, which FakeSsh points at its script. The helpers virsh and virsh_commands drive a
 * run to its end, so the tests read as plain calls. The environment belongs to the whole process,
 * so these tests must not share a process with others running at the same time.
 */
#include "libvirt/virsh_runner.hpp"

#include "libvirt/tests/fixture.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using stallwick::provider::ProviderErrorKind;
namespace fs = std::filesystem;

namespace {

using Answer = std::expected<std::string, stallwick::provider::ProviderError>;

// Blocks until the run has ended or hit its limit. Without `input` no document is passed for
// standard input, which is how most tests call it.
Answer virsh(const LibvirtHost& remote, std::vector<std::string> arguments, std::chrono::seconds limit,
    std::optional<std::string> input = std::nullopt)
{
    return stallwick::testing::run(run_virsh(remote, std::move(arguments), limit, std::move(input)));
}

// A stand-in for ssh that runs a shell script instead of reaching a host.
class FakeSsh {
public:
    // The program must be called "ssh" in a folder of its own and be executable before the
    // variable names it. Scripts find that folder again with dirname "$0", which is how they leave
    // files for a test to look at.
    explicit FakeSsh(const std::string& script)
    {
        const auto program = m_folder.path() / "ssh";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk, and no longer open for writing, before anything executes it.
        std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(program, fs::perms::owner_all);
        m_environment.set("STALLWICK_SSH", program.string());
    }
    const fs::path& folder() const { return m_folder.path(); }

private:
    // Declared before the environment, so it is destroyed after it: the setting goes first and the
    // folder it points into last.
    stallwick::testing::ScratchFolder m_folder;
    stallwick::testing::ScopedEnvironment m_environment;
};

const LibvirtHost k_over_ssh { { .host = "lab.example", .port = 22, .user = "admin" }, "qemu:///system" };

} // namespace

TEST(RunVirsh, LocalRunsReadTheTestDriverAndSortFailures)
{
    if (!stallwick::testing::program_on_path("virsh"))
        GTEST_SKIP() << "virsh is not installed (package libvirt-clients)";
    const LibvirtHost local { {}, "test:///default" };
    auto list = virsh(local, { "list", "--all", "--uuid", "--name" }, std::chrono::seconds(40));
    ASSERT_TRUE(list) << list.error().text;
    // The empty line that virsh prints after the list is part of the answer; the text is compared
    // whole, not trimmed.
    EXPECT_EQ(*list, "6695eb01-f6a4-8304-79aa-97f2502e193f test\n\n");

    auto missing = virsh(local, { "dominfo", "no such guest" }, std::chrono::seconds(40));
    ASSERT_FALSE(missing);
    // A failing command is sorted by what went wrong, and the text is virsh's message without its
    // "error: " prefix.
    EXPECT_EQ(missing.error().kind, ProviderErrorKind::not_found);
    EXPECT_EQ(missing.error().text, "failed to get domain 'no such guest'");
}

TEST(RunVirsh, LocalDocumentsAndFilesReachVirsh)
{
    if (!stallwick::testing::program_on_path("virsh"))
        GTEST_SKIP() << "virsh is not installed (package libvirt-clients)";
    const LibvirtHost local { {}, "test:///default" };
    const std::string xml
        = "<domain type='test'><name>new one</name><memory>65536</memory><os><type>hvm</type></os></domain>";
    // The document is a pipe virsh opens by name.
    auto defined = virsh(local, { "define", "/dev/stdin" }, std::chrono::seconds(40), xml);
    ASSERT_TRUE(defined) << defined.error().text;
    EXPECT_EQ(*defined, "Domain 'new one' defined from /dev/stdin\n\n");

    // A local file goes to virsh by its path, blanks and all, without being opened here.
    stallwick::testing::ScratchFolder folder;
    // Blanks in both the folder and the file name show that the path travels as one argument.
    const auto file = folder.path() / "my lab" / "new guest.xml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << xml;
    auto from_file = stallwick::testing::run(run_virsh_file(local, { "define" }, file, std::chrono::seconds(40)));
    ASSERT_TRUE(from_file) << from_file.error().text;
    // virsh repeats the name it was given, so seeing the path here instead of /dev/stdin proves
    // the file was not fed through a pipe.
    EXPECT_EQ(*from_file, "Domain 'new one' defined from " + file.string() + "\n\n");
    auto missing = stallwick::testing::run(
        run_virsh_file(local, { "define" }, folder.path() / "absent.xml", std::chrono::seconds(40)));
    // Nothing checks a local file beforehand, so the failure is virsh's and its kind is refused.
    // Over ssh the same mistake is found on this side and is invalid, as the next test shows.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ProviderErrorKind::refused) << missing.error().text; // virsh's own verdict
}

TEST(RunVirsh, OverSshAFileIsStandardInputOfSsh)
{
    // The empty loop leaves the last argument, the remote command line, in $last. The script
    // prints it, a bar, and then all of standard input. "ran" is touched last, so it appears once
    // the input has reached its end.
    FakeSsh ssh("for last; do :; done; printf '%s|' \"$last\"; cat; touch \"$(dirname \"$0\")/ran\"");
    const auto file = ssh.folder() / "debian 13.iso";
    // With its ending this makes 200012 bytes, more than the 64 KiB a Linux pipe holds by default,
    // so input and answer have to keep moving together. The different last words show that the end
    // arrived too.
    std::string content(200000, 'i');
    content += "end of image";
    std::ofstream(file, std::ios::binary) << content;
    auto uploaded = stallwick::testing::run(
        run_virsh_file(k_over_ssh, { "vol-upload", "--", "debian 13.iso" }, file, std::chrono::seconds(20)));
    ASSERT_TRUE(uploaded) << uploaded.error().text;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 200 kB twice. /dev/stdin is
    // added as the last argument because on the far side the file exists only as ssh's input.
    EXPECT_TRUE(
        *uploaded == "LC_ALL=C virsh -c qemu:///system vol-upload -- 'debian 13.iso' /dev/stdin; exit $?|" + content);

    // The upload above left this file behind; without removing it the last check would say nothing
    // about the second run.
    fs::remove(ssh.folder() / "ran");
    const auto absent = ssh.folder() / "gone.iso";
    auto unreadable = stallwick::testing::run(
        run_virsh_file(k_over_ssh, { "vol-upload", "--", "gone.iso" }, absent, std::chrono::seconds(20)));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, ProviderErrorKind::invalid);
    EXPECT_EQ(unreadable.error().text, absent.string() + " cannot be read: No such file or directory");
    // The file is opened before ssh is started, so an unreadable one never reaches the host.
    EXPECT_FALSE(fs::exists(ssh.folder() / "ran"));
}

TEST(RunVirsh, RefusesBadSettingsBeforeStartingAnything)
{
    FakeSsh ssh("touch \"$(dirname \"$0\")/ran\"");
    LibvirtHost remote = k_over_ssh;
    // ssh would take a destination that begins with a dash as an option, and this one names a
    // command to run.
    remote.user = "-oProxyCommand=evil";
    auto refused = virsh(remote, { "list" }, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::invalid);
    EXPECT_EQ(refused.error().text, "the SSH user name has characters Stallwick will not send");
    EXPECT_FALSE(fs::exists(ssh.folder() / "ran"));
}

TEST(RunVirsh, OverSshSendsOneQuotedCommandLine)
{
    // Only the last argument is echoed, so a command line split over several arguments would lose
    // its beginning here.
    FakeSsh ssh("for last; do :; done; printf '%s' \"$last\"");
    // The arguments cover a blank, an empty string and an apostrophe. The empty one must stay as
    // '' or virsh would see one argument fewer; it's becomes 'it'\''s', which closes the quotes,
    // adds an escaped apostrophe and opens them again.
    auto echoed = virsh(k_over_ssh, { "vol-info", "my disk", "", "it's" }, std::chrono::seconds(10));
    ASSERT_TRUE(echoed) << echoed.error().text;
    // The host's shell ends with virsh's status, or 128 + the signal that ended it.
    EXPECT_EQ(*echoed, "LC_ALL=C virsh -c qemu:///system vol-info 'my disk' '' 'it'\\''s'; exit $?");
}

TEST(RunVirsh, OverSshFailuresHangsAndBadBytes)
{
    {
        // ssh uses status 255 for its own failures, so the message on its error output has to tell
        // an unverified host key from an unreachable host.
        FakeSsh ssh("echo 'Host key verification failed.' >&2; exit 255");
        auto refused = virsh(k_over_ssh, { "list" }, std::chrono::seconds(10));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ProviderErrorKind::untrusted);
    }
    {
        // exec puts sleep in the shell's place, so ending the started process ends the sleep as
        // well and leaves no child holding the output open.
        FakeSsh ssh("exec sleep 30");
        const auto started = std::chrono::steady_clock::now();
        auto late = virsh(k_over_ssh, { "list", "--all" }, std::chrono::seconds(1));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, ProviderErrorKind::timeout);
        EXPECT_EQ(late.error().text, "libvirt did not answer \"list\" in 1 seconds");
        // Far below the 30 seconds of the sleep, yet loose enough for a slow machine: the run was
        // cut off, not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // With no subcommand to name, the message falls back to "virsh".
        auto unnamed = virsh(k_over_ssh, {}, std::chrono::seconds(1));
        ASSERT_FALSE(unnamed);
        EXPECT_EQ(unnamed.error().text, "libvirt did not answer \"virsh\" in 1 seconds");
    }
    {
        // Octal 351 is the byte E9, which is not valid UTF-8 before a newline. It comes back as
        // U+FFFD, the bytes EF BF BD. The run exits with 0, so its error output does not turn the
        // answer into a failure.
        FakeSsh ssh("printf 'caf\\351\\n'; echo 'ignored warning' >&2");
        auto decoded = virsh(k_over_ssh, { "list" }, std::chrono::seconds(10));
        ASSERT_TRUE(decoded) << decoded.error().text;
        EXPECT_EQ(*decoded, "caf\xef\xbf\xbd\n");
    }
    {
        // A shell exits with 127 when it cannot find the command, here virsh on the host.
        FakeSsh ssh("exit 127");
        auto absent = virsh(k_over_ssh, { "list" }, std::chrono::seconds(10));
        ASSERT_FALSE(absent);
        EXPECT_EQ(absent.error().kind, ProviderErrorKind::unreachable);
        EXPECT_EQ(absent.error().text, "virsh is not installed on that server (the package is libvirt-clients)");
    }
    // The scripts above went out of scope with their blocks, so this setting is the only one in
    // force. The program itself cannot be started, and the message blames this computer instead of
    // the server.
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH", "/nonexistent/ssh");
    auto unstartable = virsh(k_over_ssh, { "list" }, std::chrono::seconds(10));
    ASSERT_FALSE(unstartable);
    EXPECT_EQ(unstartable.error().kind, ProviderErrorKind::unreachable);
    EXPECT_EQ(unstartable.error().text, "ssh could not be run on this computer: No such file or directory");
}

TEST(RunVirsh, MissingLocalVirshIsUnreachable)
{
    stallwick::testing::ScratchFolder empty;
    stallwick::testing::ScopedEnvironment environment;
    // An empty folder as the whole search path hides an installed virsh, so this test needs no
    // skip.
    environment.set("PATH", empty.path().string());
    auto missing = virsh(LibvirtHost { {}, "test:///default" }, { "list" }, std::chrono::seconds(10));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ProviderErrorKind::unreachable);
    EXPECT_EQ(missing.error().text, "virsh could not be run on this computer: No such file or directory");
}

namespace {

using Answers = std::vector<Answer>;

// Gives one answer for each command, in the order of `commands`, even when a single event ended
// them all.
Answers virsh_commands(const LibvirtHost& remote, std::vector<std::vector<std::string>> commands,
    std::chrono::seconds limit = std::chrono::seconds(10))
{
    return stallwick::testing::run(run_virsh_commands(remote, std::move(commands), limit));
}

} // namespace

// What ends a whole batch is every command's answer; the time limit names each one's own
// subcommand, and the marker is new in every run.
TEST(RunVirshCommands, OverSshWhatEndsTheRunEndsEveryCommand)
{
    {
        FakeSsh ssh("exec sleep 30");
        const auto answers
            = virsh_commands(k_over_ssh, { { "nodeinfo" }, { "list", "--all" } }, std::chrono::seconds(1));
        ASSERT_EQ(answers.size(), 2u);
        // Whole errors are compared, including the mark set by maybe_made(). It is expected where
        // a running session was cut off, and not where the connection was refused or ssh never
        // started.
        EXPECT_EQ(answers[0],
            std::unexpected(
                stallwick::provider::ProviderError::timeout("libvirt did not answer \"nodeinfo\" in 1 seconds")
                    .maybe_made()));
        EXPECT_EQ(answers[1],
            std::unexpected(stallwick::provider::ProviderError::timeout("libvirt did not answer \"list\" in 1 seconds")
                                .maybe_made()));
    }
    {
        FakeSsh ssh("echo 'ssh: connect to host lab.example port 22: Connection refused' >&2; exit 255");
        const auto answers = virsh_commands(k_over_ssh, { { "nodeinfo" }, { "hostname" } });
        ASSERT_EQ(answers.size(), 2u);
        for (const auto& answer : answers)
            EXPECT_EQ(answer,
                std::unexpected(stallwick::provider::ProviderError::unreachable(
                    "ssh: connect to host lab.example port 22: Connection refused")));
    }
    {
        // Each run's command line lands in the folder; two of them must not share a marker.
        FakeSsh ssh("for last; do :; done; printf '%s\\n' \"$last\" >>\"$(dirname \"$0\")/lines\"");
        (void)virsh_commands(k_over_ssh, { { "nodeinfo" }, { "hostname" } });
        (void)virsh_commands(k_over_ssh, { { "nodeinfo" }, { "hostname" } });
        std::ifstream in(ssh.folder() / "lines");
        std::vector<std::string> markers;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("echo sw");
            ASSERT_NE(at, std::string::npos) << line;
            // Skips the five characters of "echo " and takes the marker: "sw" and 32 hexadecimal
            // digits, 34 characters.
            markers.push_back(line.substr(at + 5, 34));
        }
        // One line for each run also shows that a batch of two commands goes out as a single ssh
        // call.
        ASSERT_EQ(markers.size(), 2u);
        EXPECT_NE(markers[0], markers[1]);
    }
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH", "/nonexistent/ssh");
    const auto answers = virsh_commands(k_over_ssh, { { "nodeinfo" }, { "hostname" } });
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers)
        EXPECT_EQ(answer,
            std::unexpected(stallwick::provider::ProviderError::unreachable(
                "ssh could not be run on this computer: No such file or directory")));
}

// The ssh session ends after the first command of a batch: that one is answered, the rest
// are told as the lost connection.
TEST(RunVirshCommands, OverSshACutBatchKeepsWhatEnded)
{
    // sed takes the marker out of the command line, since it differs in every run. The script then
    // writes the start line, marker 0, the output of hostname and marker 1 on both streams as a
    // real batch would, and fails as a dropped connection does.
    FakeSsh ssh("for last; do :; done\n"
                "m=$(printf '%s' \"$last\" | sed -n 's/.*echo \\(sw[0-9a-f]*\\) start.*/\\1/p')\n"
                "printf '%s start\\n\\n%s 0\\nlab\\n\\n%s 1\\n' \"$m\" \"$m\" \"$m\"\n"
                "printf 'error: %s 0\\nerror: %s 1\\n' \"$m\" \"$m\" >&2\n"
                "echo 'Connection to lab.example closed by remote host.' >&2; exit 255");
    const auto answers = virsh_commands(k_over_ssh, { { "hostname" }, { "nodeinfo" }, { "list" } });
    ASSERT_EQ(answers.size(), 3u);
    // Between markers 0 and 1 stands "lab\n\n"; the last empty line is not part of the answer.
    EXPECT_EQ(answers[0], Answer("lab\n"));
    // nodeinfo may have begun, since marker 1 was seen but not marker 2, and list was not reached.
    // Both get the same error.
    for (std::size_t i = 1; i < answers.size(); ++i)
        EXPECT_EQ(answers[i],
            std::unexpected(stallwick::provider::ProviderError::unreachable(
                "the connection to lab.example was lost: Connection to lab.example closed by "
                "remote host.")
                                .maybe_made()));
}
