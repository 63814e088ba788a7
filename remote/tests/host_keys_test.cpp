/*
 * Exercises the path from a host key scan, through the file it is pinned in, to ssh runs that
 * trust only that file. Some tests use fixed text or a scripted scanner named in
 * STALLWICK_SSH_KEYSCAN and need no server; those on the fixture start a loopback sshd and are
 * skipped where none can be had. There a RemoteHost made from the sshd's port and fingerprint goes
 * to the pin and to the ssh run, and classify_run_error sorts a failed run. The pin has to come
 * first, because ssh refuses a host whose key the file does not hold. Pin and run meet only
 * through the data folder, so both need the same one.
 */
#include "remote/host_keys.hpp"

#include "remote/remote_run.hpp"
#include "remote/run_errors.hpp"
#include "remote/ssh_checks.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/all_at_once.hpp"
#include "testing/files.hpp"
#include "testing/other_user.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace stallwick::remote;
using stallwick::provider::ProviderErrorKind;
using stallwick::remote::testing::LoginSshd;
using stallwick::testing::read_file;
namespace fs = std::filesystem;

namespace {

// What the sorting names the program with does not matter to ssh's own failures.
constexpr RunWords k_words { .program = "tool",
    .missing_here = "no tool here",
    .missing_there = "no tool there",
    .service = "the service",
    .access_advice = ". Ask for access" };

// Three real key-scan lines: the blobs are valid keys, so each has a fingerprint.
const std::string k_rsa_line = "[h]:2222 ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDA";
const std::string k_ed_line
    = "[h]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBJq2JbCwMGNhO+QyMQUbeasmlz6sfFuFBMtXCIP4a5Q";

// The host and port given here also name the pinned file in `data_dir`, so a changed port or
// folder makes the run look for a different pin.
RemoteHost loopback_remote(const LoginSshd& sshd, const fs::path& data_dir, std::optional<std::string> fingerprint)
{
    RemoteHost remote;
    remote.host = "127.0.0.1";
    remote.port = sshd.port();
    remote.user = "root";
    remote.fingerprint = std::move(fingerprint);
    remote.data_dir = data_dir;
    return remote;
}

// The connection's ssh line running `words`, signed in with the peer's user key.
RunOutcome run_over_ssh(const LoginSshd& sshd, const RemoteHost& remote, const std::string& remote_text)
{
    auto command = remote_command(remote);
    // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(command);
    auto options = sshd.sign_in_options();
    // The sign-in options go near the front: ssh takes words after the destination as the remote
    // command, and for most options keeps the first value it meets.
    command->arguments.insert(command->arguments.begin() + 1, options.begin(), options.end());
    // One argument holds the whole remote text. The shell on the host splits it again, so a caller
    // with special characters must quote them first.
    command->arguments.push_back(remote_text);
    // An outcome need not be a finished run, so callers check for RunFinished before they read an
    // exit code.
    return stallwick::testing::run(run_with_limit(std::move(*command), std::nullopt, std::chrono::seconds(30)));
}

// Gives each test a fresh sshd, its fingerprint and a scratch folder. Members go in reverse order
// of declaration, so the server is gone before the environment and the folder are.
class PinnedSsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp also keeps the test's body from running, so the
        // bodies use m_sshd without a null check.
        if (auto why = LoginSshd::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LoginSshd::start();
        ASSERT_TRUE(started) << started.error();
        m_sshd = std::move(*started);
        auto fingerprint = m_sshd->host_key_fingerprint();
        ASSERT_TRUE(fingerprint) << fingerprint.error();
        m_fingerprint = *fingerprint;
        // A value set in the shell that starts the tests could put another program in place of the
        // ones meant here.
        m_environment.unset("STALLWICK_SSH");
        m_environment.unset("STALLWICK_SSH_KEYSCAN");
    }

    stallwick::testing::ScratchFolder m_folder;
    stallwick::testing::ScopedEnvironment m_environment;
    // Held by pointer so that a test can end this server and put another on the same port.
    std::unique_ptr<LoginSshd> m_sshd;
    // Taken once in SetUp and not renewed when a test restarts the server, so it then stands for
    // the old key.
    std::string m_fingerprint;
};

} // namespace

// Six lines go in and two come out: comments, text that is no key and a blob that is not base64
// are dropped. The last line has no newline, so the end of the text must end a line too.
TEST(HostKeyLines, KeepsReadableKeysInOrderWithoutComments)
{
    const std::string output = "# 127.0.0.1:22 SSH-2.0-OpenSSH_9.2\r\n" + k_rsa_line + "\r\nnot a key line\n"
        + k_ed_line + " trailing field\n[h]:2222 ssh-rsa ###notbase64\n# " + k_ed_line;
    const auto lines = host_key_lines(output);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], k_rsa_line);
    EXPECT_EQ(lines[1], k_ed_line + " trailing field");
    const auto fingerprints = host_key_fingerprints(lines);
    ASSERT_EQ(fingerprints.size(), 2u);
    // The trailing field stays in the kept line but does not enter the fingerprint, which equals
    // that of the bare key line.
    EXPECT_EQ(fingerprints[1], key_fingerprint(k_ed_line)->fingerprint);
    EXPECT_TRUE(host_key_lines("# only\n# comments\n").empty());
}

TEST(HostKeyLines, KeptLinesEndWithTheirKey)
{
    // Repeated carriage returns, spaces and tabs all go from the end. The Ed25519 line comes first
    // here, which shows that the order is the input's and not one by key type.
    const auto lines = host_key_lines(k_ed_line + "\r\r\n" + k_rsa_line + " \t\r\n");
    EXPECT_EQ(lines, (std::vector<std::string> { k_ed_line, k_rsa_line }));
}

TEST(ScanHostKeys, MissingScannerIsUnreachable)
{
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH_KEYSCAN", "/nonexistent/ssh-keyscan");
    auto scanned = stallwick::testing::run(scan_host_keys("127.0.0.1", 22));
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().kind, ProviderErrorKind::unreachable);
    // The text ends in the system's words for the failed start; no port is contacted, since the
    // scanner never runs.
    EXPECT_EQ(scanned.error().text, "ssh-keyscan could not be run: No such file or directory");
}

TEST(PinHostKey, NothingToDoWithoutFingerprintOrHost)
{
    stallwick::testing::ScratchFolder folder;
    // Each half leaves out one of the two: first the fingerprint, then the host. The data folder
    // that is still missing at the end shows that neither call got as far as writing.
    RemoteHost remote { .host = "127.0.0.1", .port = 1, .data_dir = folder.path() / "data" };
    EXPECT_TRUE(stallwick::testing::run(pin_host_key(remote)));
    remote.host.reset();
    // 43 characters is the length of a SHA-256 in unpadded base64 (32 bytes, 6 bits a character),
    // so the missing host is what ends this call early.
    remote.fingerprint = "SHA256:" + std::string(43, 'A');
    EXPECT_TRUE(stallwick::testing::run(pin_host_key(remote)));
    EXPECT_FALSE(fs::exists(folder.path() / "data"));
}

TEST(PinHostKey, ScriptedScanPinsTheMatchingSecondLine)
{
    stallwick::testing::ScratchFolder folder;
    const auto scanner = folder.path() / "keyscan";
    {
        // The braces close the stream before the script runs: its text is then on file, and the
        // system does not refuse to execute a file still open for writing.
        std::ofstream out(scanner);
        out << "#!/bin/sh\necho '# h:2222 SSH-2.0-OpenSSH_9.2'\necho '" << k_rsa_line << "'\necho '" << k_ed_line
            << "'\n";
    }
    fs::permissions(scanner, fs::perms::owner_all);
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH_KEYSCAN", scanner.string());
    // The scanner's lines say "[h]:2222", yet the pinned line starts with "fe80::1": the name
    // comes from the connection, and port 22 takes no brackets. In the file name each colon
    // becomes an underscore, giving "fe80__1". Neither "new folder" nor "data" exists, so the pin
    // makes both.
    RemoteHost remote { .host = "fe80::1",
        .port = 22,
        .fingerprint = key_fingerprint(k_ed_line)->fingerprint,
        .data_dir = folder.path() / "new folder" / "data" };
    auto pinned = stallwick::testing::run(pin_host_key(remote));
    ASSERT_TRUE(pinned) << pinned.error().text;
    EXPECT_EQ(read_file(folder.path() / "new folder" / "data" / "ssh-host-fe80__1-22"),
        "fe80::1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBJq2JbCwMGNhO+QyMQUbeasmlz6sfFuFBMtXCIP4a5Q\n");

    // A scan of comments only.
    {
        std::ofstream out(scanner);
        out << "#!/bin/sh\necho '# nothing here'\n";
    }
    // The file pinned above still holds the right key, so this failure shows that a pin in place
    // does not spare the scan.
    auto empty = stallwick::testing::run(pin_host_key(remote));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ProviderErrorKind::unreachable);
    EXPECT_EQ(empty.error().text, "fe80::1 port 22 gave no SSH key (is SSH running there?)");
}

// Root's first pin in a user's fresh data folder (sudo) leaves the folder, the pinned file and
// its lock to the user, whose own later runs then pin and read them.
TEST(PinHostKey, WhatRootPinsInAUsersFolderIsTheUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    stallwick::testing::ScratchFolder folder;
    const auto scanner = folder.path() / "keyscan";
    {
        std::ofstream out(scanner);
        out << "#!/bin/sh\necho '" << k_ed_line << "'\n";
    }
    fs::permissions(scanner, fs::perms::owner_all);
    const auto home = folder.path() / "home";
    fs::create_directory(home);
    // Only the parent changes hands while the process stays root. "data" is not made here, so its
    // owner must be taken from the folder above it.
    ASSERT_EQ(::chown(home.c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH_KEYSCAN", scanner.string());
    RemoteHost remote {
        .host = "h", .port = 2222, .fingerprint = key_fingerprint(k_ed_line)->fingerprint, .data_dir = home / "data"
    };
    auto pinned = stallwick::testing::run(pin_host_key(remote));
    ASSERT_TRUE(pinned) << pinned.error().text;
    for (const auto& made :
        { home / "data", home / "data" / "ssh-host-h-2222", home / "data" / "ssh-host-h-2222.lock" }) {
        struct stat found { };
        // lstat looks at the entry itself, so a link would be judged by its own owner and not by
        // its target's.
        ASSERT_EQ(::lstat(made.c_str(), &found), 0) << made;
        EXPECT_EQ(found.st_uid, stallwick::testing::k_nobody) << made;
        EXPECT_EQ(found.st_gid, stallwick::testing::k_nobody) << made;
    }
    EXPECT_EQ(read_file(home / "data" / "ssh-host-h-2222"),
        "[h]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBJq2JbCwMGNhO+QyMQUbeasmlz6sfFuFBMtXCIP4a5Q\n");
}

TEST(PinHostKey, UnwritableDataFolderNamesThePinnedFile)
{
    stallwick::testing::ScratchFolder folder;
    const auto scanner = folder.path() / "keyscan";
    {
        std::ofstream out(scanner);
        out << "#!/bin/sh\necho '" << k_ed_line << "'\n";
    }
    fs::permissions(scanner, fs::perms::owner_all);
    // A plain file where a folder is needed stops root as well, which a folder without write
    // permission would not.
    std::ofstream(folder.path() / "file") << "x";
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH_KEYSCAN", scanner.string());
    RemoteHost remote { .host = "h",
        .port = 2222,
        .fingerprint = key_fingerprint(k_ed_line)->fingerprint,
        .data_dir = folder.path() / "file" / "data" };
    auto pinned = stallwick::testing::run(pin_host_key(remote));
    ASSERT_FALSE(pinned);
    // The scan itself succeeded, so the kind is invalid and not unreachable: the trouble is on
    // this computer.
    EXPECT_EQ(pinned.error().kind, ProviderErrorKind::invalid);
    EXPECT_TRUE(pinned.error().text.starts_with((folder.path() / "file" / "data" / "ssh-host-h-2222").string() + ": "))
        << pinned.error().text;
}

TEST_F(PinnedSsh, FirstUsePinsTheKeyAndSshTrustsOnlyThatFile)
{
    // A data folder with a space and a '%' in its path must keep the pin.
    const auto data_dir = m_folder.path() / "my data %d";
    // ssh expands percent tokens in a known-hosts path and splits it at spaces, so this name
    // reaches the right file only if it is escaped on the way.
    const auto remote = loopback_remote(*m_sshd, data_dir, m_fingerprint);

    // Before the pin, the private file is missing and ssh refuses the unknown host.
    auto before = run_over_ssh(*m_sshd, remote, "echo ok");
    ASSERT_TRUE(std::holds_alternative<RunFinished>(before));
    const auto& refused = std::get<RunFinished>(before);
    // 255 is what ssh returns for its own failures; otherwise it passes on the remote command's
    // exit code.
    EXPECT_EQ(refused.exit_code, 255);
    auto error = classify_run_error(refused.exit_code, refused.error_output, remote.host, k_words);
    EXPECT_EQ(error.kind, ProviderErrorKind::untrusted) << refused.error_output;

    auto pinned = stallwick::testing::run(pin_host_key(remote));
    ASSERT_TRUE(pinned) << pinned.error().text;
    const auto line = read_file(*known_hosts_file(remote));
    // The sshd's port is not 22, so the host stands in brackets with its port. The one newline
    // checked next means that only the matching key was kept, however many the scan gave.
    EXPECT_TRUE(line.starts_with("[127.0.0.1]:" + std::to_string(m_sshd->port()) + " ssh-ed25519 AAAA")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

    auto after = run_over_ssh(*m_sshd, remote, "echo ok");
    ASSERT_TRUE(std::holds_alternative<RunFinished>(after));
    EXPECT_EQ(std::get<RunFinished>(after).exit_code, 0) << std::get<RunFinished>(after).error_output;
    EXPECT_EQ(std::get<RunFinished>(after).output, "ok\n");
}

// Two commands that meet the host's key for the first time together (two reads on one
// Hyper-V connection, say) pin it once and both go on: 50 rounds, and every tenth both go
// on over ssh. The key scanner gives the sshd's own answer (scanned once at the start), and
// each answer waits until both scans are asked, so the two pins are written at one moment,
// as when two commands start together.
TEST_F(PinnedSsh, TwoCommandsMeetingTheKeyFirstTogetherBothGoOn)
{
    auto scanned = stallwick::testing::run(scan_host_keys("127.0.0.1", m_sshd->port()));
    ASSERT_TRUE(scanned) << scanned.error().text;
    ASSERT_TRUE(stallwick::testing::write_file(m_folder.path() / "scanned", *scanned));
    const auto scanner = m_folder.path() / "keyscan-together";
    {
        std::ofstream out(scanner);
        // Each scanner leaves a file named by its process id and waits until the folder holds two.
        // It gives up after 3000 sleeps of 10 ms, about 30 seconds, so a partner that never comes
        // slows the test but cannot hang it.
        out << "#!/bin/sh\ntouch \"$SW_TEST_MEETING/$$\"\ntries=0\n"
               "while [ \"$(ls \"$SW_TEST_MEETING\" | wc -l)\" -lt 2 ] && [ $tries -lt 3000 ]; do\n"
               "  sleep 0.01; tries=$((tries + 1))\ndone\nexec cat \""
            << (m_folder.path() / "scanned").string() << "\"\n";
    }
    fs::permissions(scanner, fs::perms::owner_all);
    m_environment.set("STALLWICK_SSH_KEYSCAN", scanner.string());
    const auto remote = loopback_remote(*m_sshd, m_folder.path() / "data", m_fingerprint);
    const auto pinned = *known_hosts_file(remote);
    std::string expected_line;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::error_code ignored;
        // Makes every round a first meeting. The error is ignored because in round 0 there is no
        // file yet; the lock file stays from round to round.
        fs::remove(pinned, ignored);
        // A new folder each round: names left from the round before would already count as two,
        // and the scanners would no longer wait for each other.
        const auto meeting = m_folder.path() / fmt::format("meeting-{}", round);
        fs::create_directories(meeting);
        m_environment.set("SW_TEST_MEETING", meeting.string());
        // True in rounds 9, 19, 29, 39 and 49.
        const bool over_ssh = round % 10 == 9;
        // One slot for each of the two, so they can write their failures without a lock.
        std::string failures[2];
        const int went_on = stallwick::testing::count_true_at_once(2, [&](int i) {
            auto pinning = stallwick::testing::run(pin_host_key(remote));
            if (!pinning) {
                failures[i] = pinning.error().text;
                return false;
            }
            if (!over_ssh)
                return true;
            auto ran = run_over_ssh(*m_sshd, remote, "echo ok");
            const auto* finished = std::get_if<RunFinished>(&ran);
            if (finished == nullptr || finished->exit_code != 0 || finished->output != "ok\n") {
                failures[i] = finished ? finished->error_output : "ssh did not finish";
                return false;
            }
            return true;
        });
        EXPECT_EQ(went_on, 2) << failures[0] << " / " << failures[1];
        const auto line = read_file(pinned);
        // Round 0 sets the line that the later 49 must repeat exactly, so a torn or doubled write
        // in any of them shows.
        if (expected_line.empty())
            expected_line = line;
        EXPECT_EQ(line, expected_line);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        // Nothing but the pinned file and its lock file is left in the folder.
        for (const auto& item : fs::directory_iterator(m_folder.path() / "data")) {
            const auto name = item.path().filename().string();
            EXPECT_TRUE(name == pinned.filename().string() || name == pinned.filename().string() + ".lock") << name;
        }
    }
}

TEST_F(PinnedSsh, QuotedWordsReachTheRemoteProgramAsOneLiteralArgumentEach)
{
    const auto remote = loopback_remote(*m_sshd, m_folder.path(), m_fingerprint);
    ASSERT_TRUE(stallwick::testing::run(pin_host_key(remote)));
    const auto marker = m_folder.path() / "touched";
    // Each word would change or do something in an unquoted shell line: it would split, run a
    // command, expand or, when empty, vanish.
    const std::vector<std::string> words
        = { "my guest", "it's", "$(touch " + marker.string() + ")", "a;b|c&d", "`id`", "", "*", "back\\slash" };
    // printf repeats its format until the arguments run out, so eight words give eight lines. The
    // empty word shows as "[]", and a word split in two would add a line.
    std::string text = "printf '[%s]\\n'";
    for (const auto& word : words)
        text += " " + shell_quote(word);
    auto outcome = run_over_ssh(*m_sshd, remote, text);
    ASSERT_TRUE(std::holds_alternative<RunFinished>(outcome));
    const auto& finished = std::get<RunFinished>(outcome);
    ASSERT_EQ(finished.exit_code, 0) << finished.error_output;
    std::string expected;
    for (const auto& word : words)
        expected += "[" + word + "]\n";
    EXPECT_EQ(finished.output, expected);
    // The host is this same computer, so a substitution run at either end would have left the file
    // here.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PinnedSsh, ChangedHostKeyIsRefusedByThePinAndBySsh)
{
    const auto remote = loopback_remote(*m_sshd, m_folder.path(), m_fingerprint);
    ASSERT_TRUE(stallwick::testing::run(pin_host_key(remote)));
    const std::string old_line = read_file(*known_hosts_file(remote));

    // The server is "reinstalled": a new host key on the same port.
    const auto port = m_sshd->port();
    // The old server has to go first, since the new one needs its port; the port was read before
    // this for the same reason.
    m_sshd.reset();
    auto restarted = LoginSshd::start(port);
    ASSERT_TRUE(restarted) << restarted.error();
    m_sshd = std::move(*restarted);
    const auto new_fingerprint = m_sshd->host_key_fingerprint();
    ASSERT_TRUE(new_fingerprint);

    // `remote` still carries the old fingerprint, so the new key matches nothing and the pin must
    // fail without touching the file.
    auto pinned = stallwick::testing::run(pin_host_key(remote));
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().kind, ProviderErrorKind::untrusted);
    EXPECT_EQ(pinned.error().text,
        "the SSH key of 127.0.0.1 does not match the saved fingerprint (it now shows " + *new_fingerprint
            + "). If the server was reinstalled, check the new fingerprint on the server and save the connection "
              "again");
    EXPECT_EQ(read_file(*known_hosts_file(remote)), old_line);

    // ssh is run although the pin failed, to show that the old line in the file is enough for ssh
    // to refuse the new key. The empty output shows that the command did not run.
    auto outcome = run_over_ssh(*m_sshd, remote, "echo ok");
    ASSERT_TRUE(std::holds_alternative<RunFinished>(outcome));
    const auto& refused = std::get<RunFinished>(outcome);
    EXPECT_EQ(refused.exit_code, 255);
    EXPECT_TRUE(refused.output.empty());
    EXPECT_EQ(classify_run_error(refused.exit_code, refused.error_output, remote.host, k_words).kind,
        ProviderErrorKind::untrusted)
        << refused.error_output;
}

TEST_F(PinnedSsh, RefusedKeyAndClosedPortAreAuthAndUnreachable)
{
    auto remote = loopback_remote(*m_sshd, m_folder.path(), m_fingerprint);
    ASSERT_TRUE(stallwick::testing::run(pin_host_key(remote)));

    auto command = remote_command(remote);
    ASSERT_TRUE(command);
    // Shuts out every source of a key: configuration files, default identities and the agent. The
    // host key is pinned, so sign-in is the step that fails.
    const std::vector<std::string> no_keys
        = { "-F", "/dev/null", "-o", "IdentitiesOnly=yes", "-o", "IdentityFile=/dev/null", "-o", "IdentityAgent=none" };
    command->arguments.insert(command->arguments.begin() + 1, no_keys.begin(), no_keys.end());
    command->arguments.emplace_back("true");
    // Not run_over_ssh, which would add the user key that the sshd accepts.
    auto outcome = stallwick::testing::run(run_with_limit(*command, std::nullopt, std::chrono::seconds(30)));
    ASSERT_TRUE(std::holds_alternative<RunFinished>(outcome));
    const auto& denied = std::get<RunFinished>(outcome);
    auto error = classify_run_error(denied.exit_code, denied.error_output, remote.host, k_words);
    EXPECT_EQ(error.kind, ProviderErrorKind::auth) << denied.error_output;
    EXPECT_TRUE(error.text.starts_with("SSH did not accept any of your keys ("));
    EXPECT_NE(error.text.find("root@127.0.0.1: Permission denied (publickey).). Stallwick signs in with your SSH key"),
        std::string::npos)
        << error.text;

    // Nothing listens at this port, so the connection is refused before any host key is shown and
    // the pin plays no part.
    remote.port = stallwick::testing::free_loopback_port();
    remote.fingerprint.reset();
    auto closed = run_over_ssh(*m_sshd, remote, "true");
    ASSERT_TRUE(std::holds_alternative<RunFinished>(closed));
    const auto& unreachable = std::get<RunFinished>(closed);
    // ssh ends with 255 here as it did for the refused key, so its error text is what tells
    // unreachable from auth.
    error = classify_run_error(unreachable.exit_code, unreachable.error_output, remote.host, k_words);
    EXPECT_EQ(error.kind, ProviderErrorKind::unreachable);
    EXPECT_NE(error.text.find("Connection refused"), std::string::npos) << error.text;
}
