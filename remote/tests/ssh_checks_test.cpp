/*
 * Table-driven tests for the text checks that stand between user or scanner input and the SSH
 * tools. The accept-or-refuse checks share one helper that walks a list of texts, while the
 * fingerprint checks compare optional results, with an empty optional meaning refusal. Each row
 * carries its own trace and uses a non-fatal expectation, so one run reports all the failing rows
 * of a table. The rows sit mostly in pairs around a limit: the last value accepted and the first
 * one refused.
 */
#include "remote/ssh_checks.hpp"

#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace stallwick::remote;

namespace {

struct TextCase {
    std::string text;
    bool accepted;
};

void expect_cases(bool (*check)(std::string_view), const std::vector<TextCase>& cases)
{
    for (const auto& c : cases) {
        // The added quotes make blanks at either end and the empty text visible in a failure
        // message.
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(check(c.text), c.accepted);
    }
}

} // namespace

TEST(SshChecks, LocalHostIsEmptyLocalOrLocalhostAfterTrimming)
{
    // Trimming covers tabs and newlines as well as spaces, but not blanks inside the text, and the
    // comparison is case-sensitive. A loopback address is not taken as local.
    expect_cases(is_local_host,
        {
            { "", true },
            { "   ", true },
            { "local", true },
            { "localhost", true },
            { " \tlocalhost\n", true },
            { "  local ", true },
            { "Localhost", false },
            { "LOCAL", false },
            { "localhost.", false },
            { "127.0.0.1", false },
            { "local host", false },
        });
}

TEST(SshChecks, HostNameRule)
{
    // Unlike the local host check, nothing is trimmed here: " host" is refused. A leading dash
    // must fail because ssh would read such a name as an option. Colons pass for bare IPv6
    // addresses, brackets do not, and 253 characters is the longest name.
    expect_cases(is_host_name,
        {
            { "a", true },
            { "pve-1.lab.example", true },
            { "192.168.1.10", true },
            { "fe80::1", true },
            { "under_score", true },
            { std::string(253, 'h'), true },
            { std::string(254, 'h'), false },
            { "", false },
            { "-oProxyCommand=x", false },
            { "host name", false },
            { " host", false },
            { "[::1]", false },
            { "host;rm", false },
            { "h\xc3\xa9te", false },
            { "user@host", false },
        });
}

TEST(SshChecks, SshUserRule)
{
    // The limit is 64 characters. A digit may come first but a dash may not, and '@' and ':' are
    // refused anywhere.
    expect_cases(is_ssh_user,
        {
            { "root", true },
            { "a.b-c_d", true },
            { "9lives", true },
            { std::string(64, 'u'), true },
            { std::string(65, 'u'), false },
            { "", false },
            { "-l", false },
            { "user@domain", false },
            { "us er", false },
            { "us:er", false },
            { "j\xc3\xb6rg", false },
        });
}

TEST(SshChecks, NormalizesSshFingerprints)
{
    const std::string good = "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU";
    // The prefix takes 7 characters and a 32-byte digest takes 43 in unpadded base64. The cuts at
    // 7 and 49 below rely on this length.
    ASSERT_EQ(good.size(), 50u);
    struct Case {
        std::string text;
        std::optional<std::string> result;
    };
    // Several refused rows still have 50 characters, so a length check alone would not catch them:
    // the one ending in "=", the lower-case prefix, "MD5:", the missing colon and the URL-safe
    // "-".
    const Case cases[] = {
        { good, good },
        { "  " + good + "\t\n", good },
        { good.substr(0, 49), std::nullopt },
        { good + "A", std::nullopt },
        { good.substr(0, 49) + "=", std::nullopt },
        { "sha256:" + good.substr(7), std::nullopt },
        { "MD5:" + good.substr(4), std::nullopt },
        { "SHA256:" + std::string(42, 'x') + "-", std::nullopt },
        { "SHA256 " + good.substr(7), std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_ssh_fingerprint(c.text), c.result);
    }
}

TEST(SshChecks, KeyscanProgramFollowsTheVariable)
{
    stallwick::testing::ScopedEnvironment env;
    // Cleared first, so a value inherited from the surrounding shell can't hide the default. The
    // second call then shows that the variable is read anew and not remembered from the first.
    env.unset("STALLWICK_SSH_KEYSCAN");
    EXPECT_EQ(keyscan_program(), "ssh-keyscan");
    env.set("STALLWICK_SSH_KEYSCAN", "/opt/test/fake-keyscan");
    EXPECT_EQ(keyscan_program(), "/opt/test/fake-keyscan");
}

TEST(SshChecks, KeyFingerprintOfScannerLines)
{
    // The digest is taken over the decoded bytes, not the base64 text: "YWI=" hashes the two bytes
    // "ab". Stray bits are those left over after the last whole byte: in "YQ==" the Q is 010000
    // and its low four bits are zero, while the R of "YR==" is 010001 and leaves a 1 behind.
    // Fields may be split by tabs or several blanks, and words after the third are ignored.
    struct Case {
        std::string line;
        std::optional<KeyFingerprint> result;
    };
    // Expected digests computed independently (SHA-256, unpadded standard base64).
    const Case cases[] = {
        { "host.lab ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl",
            KeyFingerprint { "ssh-ed25519", "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU" } },
        { "  [10.0.0.5]:2222\tecdsa-sha2-nistp256   YWI=  trailing words\n",
            KeyFingerprint { "ecdsa-sha2-nistp256", "SHA256:+44g/C5MPySMYMOb1lLzwTRymLuXe4tNWQO4UFViBgM" } },
        { "h ssh-rsa YQ==", KeyFingerprint { "ssh-rsa", "SHA256:ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs" } },
        { "", std::nullopt },
        { "host ssh-ed25519", std::nullopt },
        { "# host SSH-2.0-OpenSSH_9.2", std::nullopt }, // a comment line: its third field is not base64
        { "h ssh-rsa YQ=", std::nullopt }, // not a whole group
        { "h ssh-rsa YQ", std::nullopt }, // unpadded
        { "h ssh-rsa YR==", std::nullopt }, // stray bits in the last group
        { "h ssh-rsa YWJ=", std::nullopt }, // stray bits in the last group
        { "h ssh-rsa Y===", std::nullopt },
        { "h ssh-rsa ====", std::nullopt },
        { "h ssh-rsa YQ==YQ==", std::nullopt }, // padding in the middle
        { "h ssh-rsa YW-=", std::nullopt }, // URL-safe alphabet
        { "h ssh-rsa YW\xc3\xa9", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(key_fingerprint(c.line), c.result);
    }
}

TEST(SshChecks, KeyFingerprintDecodesEveryBase64Character)
{
    // Each of the 64 characters twice: a decoder that drops or shifts bits gives another digest.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 128 characters make 32 whole groups, or 96 bytes, so no padding is needed. The key type "t"
    // shows that the second field is passed on without being matched against known types.
    auto got = key_fingerprint("h t " + alphabet + alphabet);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key_type, "t");
    EXPECT_EQ(got->fingerprint, "SHA256:5WBCatE/1AXGY2tt2SwQJd9VokqH9aycG22WarBxkjM");
}
