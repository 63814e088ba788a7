/*
 * Checks the text that goes into ssh command lines and known-hosts files: shell quoting, the pin
 * file's name and line, ssh option paths, and the argument lists for a remote command or a tunnel.
 * The remotes come from one helper, and tests take the fingerprint, user or host away to see what
 * drops out. No ssh is started; commands are compared as a program and its argument words.
 */
#include "remote/remote_host.hpp"

#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

using namespace stallwick::remote;
using stallwick::provider::ProviderErrorKind;

namespace {

// A SHA-256 hash is 32 bytes, which base64 without padding writes as 43 characters.
const std::string k_fingerprint = "SHA256:" + std::string(43, 'A');

// The blank in data_dir carries through to the paths and options below, so a missing quote shows
// up there.
RemoteHost pinned_remote(std::string host, std::uint16_t port)
{
    RemoteHost remote;
    remote.host = std::move(host);
    remote.port = port;
    remote.user = "admin";
    remote.fingerprint = k_fingerprint;
    remote.data_dir = "/data/stall wick";
    return remote;
}

} // namespace

TEST(ShellQuote, LeavesPlainWordsBareAndQuotesTheRest)
{
    struct Case {
        std::string text;
        std::string quoted;
    };
    // A quote inside quoted text closes it, adds an escaped quote and reopens: it's becomes 'it',
    // \' and 's'. Empty text needs '' or the shell would drop the word, and bytes beyond ASCII are
    // quoted as well.
    const Case cases[] = {
        { "qemu:///system", "qemu:///system" },
        { "a=b,c", "a=b,c" },
        { "web-2.img+x_y", "web-2.img+x_y" },
        { "it's", "'it'\\''s'" },
        { "x y", "'x y'" },
        { "my disk", "'my disk'" },
        { "", "''" },
        { "$(touch /tmp/x)", "'$(touch /tmp/x)'" },
        { "a;b|c&d`e`", "'a;b|c&d`e`'" },
        { "caf\xc3\xa9", "'caf\xc3\xa9'" },
        { "line\nbreak", "'line\nbreak'" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shell_quote(c.text), c.quoted);
    }
}

TEST(KnownHostsFile, NamedAfterHostAndPortOnlyWithHostAndFingerprint)
{
    EXPECT_EQ(known_hosts_file(pinned_remote("10.0.0.5", 22)), "/data/stall wick/ssh-host-10.0.0.5-22");
    // A colon becomes an underscore, so fe80::1 gives fe80__1, and the port keeps two servers on
    // one address apart.
    EXPECT_EQ(known_hosts_file(pinned_remote("fe80::1", 2222)), "/data/stall wick/ssh-host-fe80__1-2222");
    auto unpinned = pinned_remote("h", 22);
    unpinned.fingerprint.reset();
    EXPECT_EQ(known_hosts_file(unpinned), std::nullopt);
    auto local = pinned_remote("h", 22);
    local.host.reset();
    EXPECT_EQ(known_hosts_file(local), std::nullopt);
}

TEST(KnownHostsFile, LineBracketsTheHostOnlyOffPort22)
{
    EXPECT_EQ(known_hosts_line(pinned_remote("10.0.0.5", 22), "ssh-ed25519", "AAAA"), "10.0.0.5 ssh-ed25519 AAAA\n");
    // ssh looks a host up as [host]:port unless the port is 22, so a line in the wrong form would
    // not be found.
    EXPECT_EQ(known_hosts_line(pinned_remote("10.0.0.5", 2222), "ssh-rsa", "BBBB"), "[10.0.0.5]:2222 ssh-rsa BBBB\n");
    EXPECT_EQ(known_hosts_line(pinned_remote("fe80::1", 22), "ssh-ed25519", "C"), "fe80::1 ssh-ed25519 C\n");
}

TEST(SshOptionPath, QuotesSpacesAndEscapesWhatSshWouldReadItself)
{
    EXPECT_EQ(ssh_option_path("/data/stall wick/f"), "\"/data/stall wick/f\"");
    // ssh reads quotes, backslashes and percent signs in such a value itself: the quote and the
    // backslash each get a backslash, and %d becomes %%d so that it is not expanded.
    EXPECT_EQ(ssh_option_path("/a\"b\\c%d"), "\"/a\\\"b\\\\c%%d\"");
}

TEST(SshCommand, PinnedLineWithUserHasEveryArgumentInOrder)
{
    stallwick::testing::ScopedEnvironment environment;
    environment.unset("STALLWICK_SSH");
    auto command = remote_command(pinned_remote("10.0.0.5", 2222));
    ASSERT_TRUE(command) << command.error().text;
    EXPECT_EQ(command->program, "ssh");
    // Compared as a whole list, so order counts too. The quotes around the file are part of the
    // argument because ssh splits that value at blanks, and -- keeps the host from being read as
    // an option.
    const std::vector<std::string> expected = { "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
        "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=\"/data/stall wick/ssh-host-10.0.0.5-2222\"", "-o",
        "GlobalKnownHostsFile=/dev/null", "-p", "2222", "-l", "admin", "--", "10.0.0.5" };
    EXPECT_EQ(command->arguments, expected);
}

TEST(SshCommand, WithoutFingerprintOrUserNoPinOptionsAndNoLogin)
{
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH", "/opt/tools/my ssh");
    auto remote = pinned_remote("h", 22);
    remote.fingerprint.reset();
    remote.user.reset();
    auto command = remote_command(remote);
    ASSERT_TRUE(command) << command.error().text;
    EXPECT_EQ(command->program, "/opt/tools/my ssh");
    // Strict checking stays on without a pin; with no file named, ssh goes by its usual
    // known-hosts files.
    const std::vector<std::string> expected = { "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
        "StrictHostKeyChecking=yes", "-p", "22", "--", "h" };
    EXPECT_EQ(command->arguments, expected);
}

TEST(SshCommand, RemoteCommandNeedsAHostAndPassingChecks)
{
    auto local = pinned_remote("h", 22);
    local.host.reset();
    auto refused = remote_command(local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::invalid);
    EXPECT_EQ(refused.error().text, "this connection is not over SSH");

    auto bad = pinned_remote("h;reboot", 22);
    refused = remote_command(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "\"h;reboot\" is not a host name or address");
}

TEST(TunnelCommand, PutsForwardBeforeTheHostAndBracketsIpv6)
{
    struct Case {
        std::string address;
        std::string target;
    };
    const Case cases[] = { { "127.0.0.1", "127.0.0.1:5900" }, { "::1", "[::1]:5900" }, { "fe80::1", "[fe80::1]:5900" },
        { "vnc.lab", "vnc.lab:5900" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto command = tunnel_command(pinned_remote("h", 22), c.address, 5900);
        ASSERT_TRUE(command) << command.error().text;
        const auto& arguments = command->arguments;
        ASSERT_GE(arguments.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(arguments.end() - 4, arguments.end()),
            (std::vector<std::string> { "-W", c.target, "--", "h" }));
    }
    // A leading dash would let the address pass for an option, so it is refused and no command
    // comes back.
    auto refused = tunnel_command(pinned_remote("h", 22), "-oProxyCommand=x", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "\"-oProxyCommand=x\" is not a host name or address");
}
