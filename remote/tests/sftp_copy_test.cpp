// The sftp copy: its batch lines and command line, how it sorts sftp's
// reports, and real copies both ways through the loopback sshd with a pinned
// host key, a changed key, a missing sftp service and a cut connection.

#include "remote/sftp_copy.hpp"

#include "remote/host_keys.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace stallwick::remote;
using stallwick::provider::ProviderErrorKind;
using stallwick::remote::testing::LoginSshd;
using stallwick::remote::testing::SftpService;
using stallwick::testing::read_file;
using stallwick::testing::write_file;
namespace fs = std::filesystem;

namespace {

RemoteHost remote_at(std::uint16_t port, std::optional<std::string> fingerprint, const fs::path& data_dir)
{
    RemoteHost remote;
    remote.host = "127.0.0.1";
    remote.port = port;
    remote.user = "root";
    remote.fingerprint = std::move(fingerprint);
    remote.data_dir = data_dir;
    return remote;
}

// Waits for the coroutine, so a test reads as a plain call. The default of 60 seconds keeps a hung
// transfer from holding up the tests for good.
std::expected<void, stallwick::provider::ProviderError> copy(const RemoteHost& remote, SftpDirection direction,
    const fs::path& local, const std::string& remote_path,
    stallwick::platform::TimeLimit limit = std::chrono::seconds(60))
{
    return stallwick::testing::run(sftp_copy(limit, remote, direction, local, remote_path));
}

// Byte i is i * 7919 mod 251: 0, 138, 25 and so on, repeating after 251 bytes. As 251 shares no
// factor with the usual block sizes, a lost or shifted block changes the content.
std::string bytes_of_size(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919) % 251);
    return bytes;
}

} // namespace

TEST(SftpPaths, QuotedForSftpsCommandLanguage)
{
    // Backslashes and double quotes get a backslash; the pattern characters stay bare inside the
    // quotes. A leading dash gets ./ in front, which names the same file.
    const std::vector<std::pair<std::string, std::string>> cases {
        { R"(C:\Users\Admin\disk.vhdx)", R"("C:\\Users\\Admin\\disk.vhdx")" },
        { R"(/srv/say "hi".txt)", R"("/srv/say \"hi\".txt")" },
        { "/srv/a*b?[c].img", R"("/srv/a*b?[c].img")" }, // quoted: no pattern for sftp
        { "it's here", R"("it's here")" },
        { "-r", R"("./-r")" }, // never an option of put or get
        { "", R"("")" },
    };
    for (const auto& [path, quoted] : cases)
        EXPECT_EQ(quote_sftp_path(path), quoted) << path;
}

TEST(SftpPaths, BatchLinesPutLocalFirstAndGetRemoteFirst)
{
    // sftp wants the source first, so the two paths swap places with the direction, while the
    // function's own parameters stay local, then remote.
    EXPECT_EQ(sftp_transfer_line(SftpDirection::put, R"(C:\tmp\a "b".iso)", R"(D:\Images\x.iso)"),
        "put \"C:\\\\tmp\\\\a \\\"b\\\".iso\" \"D:\\\\Images\\\\x.iso\"\n");
    EXPECT_EQ(sftp_transfer_line(SftpDirection::get, "/local/x", "/remote/y"), "get \"/remote/y\" \"/local/x\"\n");

    // Each copy lands under a part name first.
    EXPECT_EQ(sftp_batch(SftpDirection::put, "/local/x", "/remote/y"),
        "put \"/local/x\" \"/remote/y.part\"\nrename \"/remote/y.part\" \"/remote/y\"\n");
    // No rename line here: sftp's rename works on the host, so the local part file takes its final
    // name outside the batch.
    EXPECT_EQ(sftp_batch(SftpDirection::get, "/local/x", "/remote/y"), "get \"/remote/y\" \"/local/x.part\"\n");
}

TEST(SftpCommand, ArgumentsInOrder)
{
    stallwick::testing::ScopedEnvironment environment;
    environment.unset("STALLWICK_SSH");
    environment.unset("STALLWICK_SFTP");
    RemoteHost remote;
    remote.host = "hyperv.example";
    remote.user = "admin";
    auto command = sftp_command(remote);
    ASSERT_TRUE(command) << command.error().text;
    EXPECT_EQ(command->program, "sftp");
    // "-b -" reads the batch from standard input. The port is -P and the user goes through -o
    // User=, because sftp's -p and -l mean other things than ssh's.
    const std::vector<std::string> plain { "-b", "-", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
        "StrictHostKeyChecking=yes", "-P", "22", "-o", "User=admin", "--", "hyperv.example" };
    EXPECT_EQ(command->arguments, plain);

    environment.set("STALLWICK_SSH", "/opt/my ssh");
    environment.set("STALLWICK_SFTP", "/opt/my sftp");
    remote.port = 2222;
    remote.user.reset();
    remote.fingerprint = "SHA256:" + std::string(43, 'A');
    remote.data_dir = "/data";
    command = sftp_command(remote);
    ASSERT_TRUE(command) << command.error().text;
    EXPECT_EQ(command->program, "/opt/my sftp");
    // Without a user the User option is left out, and the fingerprint with data_dir brings in the
    // two known-hosts options. A set STALLWICK_SSH is handed on with -S, so sftp connects through
    // that program.
    const std::vector<std::string> pinned { "-b", "-", "-S", "/opt/my ssh", "-o", "BatchMode=yes", "-o",
        "ConnectTimeout=10", "-o", "StrictHostKeyChecking=yes", "-o",
        "UserKnownHostsFile=\"/data/ssh-host-hyperv.example-2222\"", "-o", "GlobalKnownHostsFile=/dev/null", "-P",
        "2222", "--", "hyperv.example" };
    EXPECT_EQ(command->arguments, pinned);
}

TEST(SftpCommand, RefusedBeforeAnythingStarts)
{
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SFTP", "/nonexistent/sftp"); // a started copy would fail as unreachable
    stallwick::testing::ScratchFolder folder;
    const auto remote = remote_at(22, std::nullopt, folder.path());
    struct Case {
        std::string local;
        std::string remote_path;
    };
    // A line break would end the batch line and let the rest pass for another command. Bad names
    // sit on the local side as well as the remote one, and \xc2\x85 is a control character of two
    // bytes, which a check for ASCII control bytes alone would miss.
    const std::vector<Case> bad_names {
        { "/tmp/x", "" },
        { "/tmp/x", "line\nfeed" },
        { "/tmp/x", "tab\there" },
        { "/tmp/x\x7f", "/ok" },
        { "/tmp/x\xc2\x85", "/ok" }, // U+0085
        { "/tmp/x", "/ok\x1b[2J" },
    };
    for (const auto& bad : bad_names) {
        for (auto direction : { SftpDirection::put, SftpDirection::get }) {
            auto copied = copy(remote, direction, bad.local, bad.remote_path);
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().kind, ProviderErrorKind::invalid);
            EXPECT_EQ(copied.error().text, "not a file name SFTP can be given") << bad.remote_path;
        }
    }

    RemoteHost here;
    auto local = copy(here, SftpDirection::put, "/tmp/x", "/y");
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text, "this connection is not over SSH");
    auto bad_host = remote;
    bad_host.host = "-oProxyCommand=x";
    auto refused = copy(bad_host, SftpDirection::put, "/tmp/x", "/y");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::invalid);

    // The same remote with good names gets as far as starting the program, which fails with a
    // different kind. That shows the refusals above came before any start.
    auto unstarted = copy(remote, SftpDirection::put, "/tmp/x", "/y");
    ASSERT_FALSE(unstarted);
    EXPECT_EQ(unstarted.error().kind, ProviderErrorKind::unreachable);
    EXPECT_EQ(unstarted.error().text, "sftp could not be run on this computer: No such file or directory");
}

TEST(SftpFailure, SortsTheReport)
{
    struct Case {
        std::string output;
        std::string error_output;
        ProviderErrorKind kind;
        std::string text;
    };
    // The exit code is 1 throughout, so the text alone decides. A specific cause wins over the
    // lines after it: "subsystem request failed" over the failed packet, host key verification
    // over "Connection closed". "Connection closed" by itself is a cut transfer, but after ssh's
    // own connect error that error is told. Outer blanks and line ends go, and lines kept together
    // are joined with "; ".
    const std::vector<Case> cases {
        { "", "subsystem request failed on channel 0\r\nCouldn't read packet: Failure\n",
            ProviderErrorKind::unsupported,
            "h does not take files over SFTP (turn on the sftp subsystem of its SSH server)" },
        { "sftp> put \"a\" \"b\"\n", "remote open(\"b\"): Failure\r\n", ProviderErrorKind::refused,
            "h did not take the file: remote open(\"b\"): Failure" },
        { "", "dest open \"/x/y\": No such file or directory\n", ProviderErrorKind::refused,
            "h did not take the file: dest open \"/x/y\": No such file or directory" },
        { "", "  Couldn't rename file \"a\" to \"b\": Permission denied  \n", ProviderErrorKind::refused,
            "h did not take the file: Couldn't rename file \"a\" to \"b\": Permission denied" },
        { "", "Host key verification failed.\nConnection closed\n", ProviderErrorKind::untrusted,
            "this computer does not know that server's SSH key. Save the connection with the server's fingerprint, "
            "or connect to it once with ssh in a terminal" },
        { "", "", ProviderErrorKind::refused, "the command ended with code 1" },
        { "", "client_loop: send disconnect: Broken pipe\r\nConnection closed\r\n", ProviderErrorKind::unreachable,
            "the transfer to h was cut before it finished (client_loop: send disconnect: Broken pipe; Connection "
            "closed)" },
        { "", "Couldn't send packet: Connection reset by peer\n", ProviderErrorKind::unreachable,
            "the transfer to h was cut before it finished (Couldn't send packet: Connection reset by peer)" },
        { "", "Read packet: Connection reset by peer\r\n", ProviderErrorKind::unreachable,
            "the transfer to h was cut before it finished (Read packet: Connection reset by peer)" },
        { "", "Connection closed\n", ProviderErrorKind::unreachable,
            "the transfer to h was cut before it finished (Connection closed)" },
        { "", "ssh: connect to host h port 22: Connection refused\r\nConnection closed\n",
            ProviderErrorKind::unreachable, "ssh: connect to host h port 22: Connection refused; Connection closed" },
    };
    for (const auto& c : cases) {
        const auto error = sftp_failure(SftpDirection::put, "h", 1, c.output, c.error_output);
        EXPECT_EQ(error.kind, c.kind) << c.error_output;
        EXPECT_EQ(error.text, c.text);
    }
    // A signal ended sftp and nobody said why: the transfer was cut off, in either direction.
    EXPECT_EQ(sftp_failure(SftpDirection::get, "h", std::nullopt, "sftp> get \"a\" \"b\"\n", ""),
        stallwick::provider::ProviderError::unreachable("the transfer from h was cut before it finished"));
}

TEST(SftpFailure, TimeoutCountsWholeMinutes)
{
    using namespace std::chrono_literals;
    // Cut down, not rounded: 14400 / 60 is 240, 90 / 60 gives 1 and 59.9 / 60 gives 0.
    const std::vector<std::pair<stallwick::platform::TimeLimit, std::string>> cases {
        { 14400s, "the copy did not finish in 240 minutes" },
        { 90s, "the copy did not finish in 1 minutes" },
        { 59.9s, "the copy did not finish in 0 minutes" },
    };
    for (const auto& [limit, text] : cases) {
        const auto error = sftp_timeout(limit);
        EXPECT_EQ(error.kind, ProviderErrorKind::timeout);
        EXPECT_EQ(error.text, text);
    }
}

TEST(SftpCopy, TooSlowIsKilledAndLeavesNoPartFile)
{
    stallwick::testing::ScratchFolder folder;
    const auto slow = folder.path() / "slow-sftp";
    // Plays the part of sftp: it ignores its arguments, leaves a part file as a begun transfer
    // would, and then execs sleep, so that the sleep is the very process that was started.
    ASSERT_TRUE(write_file(slow, "#!/bin/sh\nprintf partial > \"$SLOW_PART\"\nexec sleep 600\n"));
    fs::permissions(slow, fs::perms::owner_all);
    const auto local = folder.path() / "disk.vhdx";
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SFTP", slow.string());
    // The same name that sftp_batch gives a get's local file; with another one the check at the
    // end would prove nothing.
    environment.set("SLOW_PART", local.string() + ".part");
    auto copied = copy(remote_at(22, std::nullopt, folder.path()), SftpDirection::get, local, "/remote/disk.vhdx",
        std::chrono::milliseconds(300));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ProviderErrorKind::timeout);
    EXPECT_EQ(copied.error().text, "the copy did not finish in 0 minutes");
    EXPECT_FALSE(fs::exists(local));
    EXPECT_FALSE(fs::exists(local.string() + ".part"));
}

// Gives each test a running sshd, a local and a host folder, and an environment in which ssh goes
// through the wrapper script with the user key. Host files are checked directly on disk, since
// both ends are one computer.
class SftpOverSshd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once and the test body is not run, so a computer
        // without sshd skips these tests instead of failing them.
        if (auto why = LoginSshd::why_unavailable())
            GTEST_SKIP() << *why;
        if (!stallwick::testing::program_on_path("sftp"))
            GTEST_SKIP() << "sftp is not installed (package openssh-client)";
        start(SftpService::on);
        m_environment.unset("STALLWICK_SFTP");
        m_environment.unset("STALLWICK_SSH_KEYSCAN");
        fs::create_directories(m_local);
        fs::create_directories(m_host);
    }

    void start(SftpService sftp, std::uint16_t port = 0)
    {
        // The old server has to go first: asked for the same port, the new one could not listen
        // while it is still there. STALLWICK_SSH is set anew below because each server comes with
        // its own user key and wrapper script.
        m_sshd.reset();
        auto started = LoginSshd::start(port, sftp);
        ASSERT_TRUE(started) << started.error();
        m_sshd = std::move(*started);
        m_environment.set("STALLWICK_SSH", m_sshd->ssh_with_key().string());
    }

    // Reads the fingerprint of the sshd running now, so a remote made before a restart keeps the
    // old key and one made after it has the new one. SetUp does not make the data folder; pinning
    // has to cope with its absence.
    RemoteHost pinned_remote()
    {
        auto fingerprint = m_sshd->host_key_fingerprint();
        EXPECT_TRUE(fingerprint);
        return remote_at(m_sshd->port(), fingerprint.value_or(""), m_folder.path() / "data");
    }

    // Order matters: the two paths are built from m_folder, so it comes before them, and m_sshd
    // comes last so that it is destroyed before the environment and this folder.
    stallwick::testing::ScratchFolder m_folder;
    fs::path m_local = m_folder.path() / "local";
    fs::path m_host = m_folder.path() / "host"; // the sshd is on this computer too
    stallwick::testing::ScopedEnvironment m_environment;
    std::unique_ptr<LoginSshd> m_sshd;
};

TEST_F(SftpOverSshd, CopiesBothWaysWithThePinnedKeyAndPatternCharactersStayPlain)
{
    const auto remote = pinned_remote();
    ASSERT_FALSE(fs::exists(*known_hosts_file(remote)));

    // Decoys that "a*b?[1].img" would match as a pattern.
    for (const char* decoy : { "axbz1.img", "a*b?1.img" })
        ASSERT_TRUE(write_file(m_host / decoy, "decoy"));
    const std::string name = "a*b?[1] it's \"Ärger\".img";
    const std::string content = bytes_of_size(300000);
    ASSERT_TRUE(write_file(m_local / name, content));

    // The name carries blanks, both kinds of quotes, pattern characters and a letter beyond ASCII,
    // and has to arrive unchanged on the other side.
    auto put = copy(remote, SftpDirection::put, m_local / name, (m_host / name).string());
    ASSERT_TRUE(put) << put.error().text;
    EXPECT_TRUE(fs::exists(*known_hosts_file(remote))) << "the copy pins the saved key first";
    EXPECT_EQ(read_file(m_host / name), content);
    EXPECT_EQ(read_file(m_host / "axbz1.img"), "decoy");
    EXPECT_EQ(read_file(m_host / "a*b?1.img"), "decoy");

    const auto back = m_local / "back -r.img";
    // An older file is already there, so the get has to replace it and not just create it.
    ASSERT_TRUE(write_file(back, "older content"));
    auto get = copy(remote, SftpDirection::get, back, (m_host / name).string());
    ASSERT_TRUE(get) << get.error().text;
    EXPECT_EQ(read_file(back), content);

    // A full listing of both folders also catches a leftover part file or a wrongly named copy.
    // The name is expected twice, once per folder, and both lists are sorted because a directory
    // is read in no fixed order.
    std::vector<std::string> left;
    for (const auto& folder : { m_local, m_host }) {
        for (const auto& entry : fs::directory_iterator(folder))
            left.push_back(entry.path().filename().string());
    }
    std::vector<std::string> expected { name, name, "a*b?1.img", "axbz1.img", "back -r.img" };
    std::ranges::sort(left);
    std::ranges::sort(expected);
    EXPECT_EQ(left, expected);
}

TEST_F(SftpOverSshd, FailedTransfersLeaveTheDestinationAsItWas)
{
    const auto remote = pinned_remote();
    ASSERT_TRUE(write_file(m_local / "disk.img", "new"));

    // The folder no/such does not exist, so the host cannot open the target. The message names
    // disk.img.part because a put writes there first.
    auto into_nowhere = copy(remote, SftpDirection::put, m_local / "disk.img", (m_host / "no/such/disk.img").string());
    ASSERT_FALSE(into_nowhere);
    EXPECT_EQ(into_nowhere.error().kind, ProviderErrorKind::refused);
    EXPECT_EQ(into_nowhere.error().text,
        fmt::format(
            "127.0.0.1 did not take the file: dest open \"{}/no/such/disk.img.part\": No such file or directory",
            m_host.string()));

    ASSERT_TRUE(write_file(m_local / "kept.img", "kept"));
    // A get writes to kept.img.part, so a missing source leaves the existing kept.img as it was.
    auto missing = copy(remote, SftpDirection::get, m_local / "kept.img", (m_host / "missing.img").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ProviderErrorKind::refused);
    EXPECT_NE(missing.error().text.find("not found"), std::string::npos) << missing.error().text;
    EXPECT_EQ(read_file(m_local / "kept.img"), "kept");
    EXPECT_FALSE(fs::exists(m_local / "kept.img.part"));
}

TEST_F(SftpOverSshd, ChangedHostKeyIsRefusedAndThePinStays)
{
    const auto remote = pinned_remote();
    // Pinned while the first server still runs, so the file holds its key; the content is kept to
    // compare at the end.
    ASSERT_TRUE(stallwick::testing::run(pin_host_key(remote)));
    const auto pin = *known_hosts_file(remote);
    const std::string pinned = read_file(pin);

    start(SftpService::on, m_sshd->port()); // same port, new host key
    ASSERT_TRUE(write_file(m_local / "disk.img", "new"));
    // remote still carries the old fingerprint. ssh checks the host key before any file is opened,
    // so not even a part file appears on the host.
    auto copied = copy(remote, SftpDirection::put, m_local / "disk.img", (m_host / "disk.img").string());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ProviderErrorKind::untrusted) << copied.error().text;
    EXPECT_FALSE(fs::exists(m_host / "disk.img"));
    EXPECT_FALSE(fs::exists(m_host / "disk.img.part"));
    EXPECT_EQ(read_file(pin), pinned);
}

TEST_F(SftpOverSshd, HostWithoutTheSftpServiceIsUnsupported)
{
    // Replaces the server from SetUp, so pinned_remote() has to be called after this; an earlier
    // one would carry the old key and fail as untrusted.
    start(SftpService::off);
    ASSERT_TRUE(write_file(m_local / "disk.img", "new"));
    auto copied = copy(pinned_remote(), SftpDirection::put, m_local / "disk.img", (m_host / "disk.img").string());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ProviderErrorKind::unsupported);
    EXPECT_EQ(
        copied.error().text, "127.0.0.1 does not take files over SFTP (turn on the sftp subsystem of its SSH server)");
}

// The connection is cut after a MB in either direction: the file being sent or
// fetched is never found under its own name, and no part file is left on either side.
TEST_F(SftpOverSshd, CutConnectionLeavesNoHalfFile)
{
    // The script puts a relay on each side of ssh, passing 1,000,000 bytes and no more. exec keeps
    // the script's pid for ssh, so $$ still names it when the relay behind ssh's output is done:
    // that one then kills ssh and the relay on the sending side. stdbuf turns buffering off so
    // that small replies get through at once.
    const auto cutting = m_folder.path() / "cutting-ssh";
    // sftp talks to its ssh over one socket, so the relay that cuts the sending side must be
    // ended too, or it would keep the socket open.
    ASSERT_TRUE(write_file(cutting,
        fmt::format("#!/bin/bash\nexec 3< <(exec stdbuf -i0 -o0 head -c 1000000)\nsending=$!\n"
                    "exec '{}' \"$@\" <&3 3<&- > >(stdbuf -i0 -o0 head -c 1000000; kill -9 $$ $sending)\n",
            m_sshd->ssh_with_key().string())));
    fs::permissions(cutting, fs::perms::owner_all);
    const auto remote = pinned_remote();
    ASSERT_TRUE(stallwick::testing::run(pin_host_key(remote)));
    // Four times what the relays pass, so the cut falls inside the file in both directions.
    const std::string content = bytes_of_size(4'000'000);
    ASSERT_TRUE(write_file(m_local / "big.img", content));
    ASSERT_TRUE(write_file(m_host / "big.img", content));
    m_environment.set("STALLWICK_SSH", cutting.string());

    // The relay in front of ssh ends after its share, so the host has received only part of the
    // file. Its part file must be gone as well, although the connection that wrote it was cut.
    auto sent = copy(remote, SftpDirection::put, m_local / "big.img", (m_host / "sent.img").string());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ProviderErrorKind::unreachable) << sent.error().text;
    EXPECT_TRUE(sent.error().text.starts_with("the transfer to 127.0.0.1 was cut")) << sent.error().text;
    EXPECT_FALSE(fs::exists(m_host / "sent.img"));
    EXPECT_FALSE(fs::exists(m_host / "sent.img.part"));

    // This time the relay behind ssh's output reaches its limit and kills ssh, so the half file
    // would be on the local side.
    auto fetched = copy(remote, SftpDirection::get, m_local / "fetched.img", (m_host / "big.img").string());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, ProviderErrorKind::unreachable) << fetched.error().text;
    EXPECT_TRUE(fetched.error().text.starts_with("the transfer from 127.0.0.1 was cut")) << fetched.error().text;
    EXPECT_FALSE(fs::exists(m_local / "fetched.img"));
    EXPECT_FALSE(fs::exists(m_local / "fetched.img.part"));
}
