/*
 * Checks that probe_fingerprint gets the fingerprint of a host's key or certificate, or fails with
 * the expected kind and text of error. Here libvirt and hyperv are asked over SSH through a key
 * scanner program, and proxmox, pbs and mock over TLS. The SSH way runs first against a real sshd,
 * then against shell scripts named by STALLWICK_SSH_KEYSCAN, which let a test choose the scanner's
 * output, exit status and run time. Expected fingerprints come from the peer objects or from
 * ssh-keygen. Fixtures skip their tests when a needed program is absent.
 */
#include "core/probe.hpp"

#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/sshd_peer.hpp"
#include "testing/tls_server_peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>

namespace stallwick::core {
namespace {

namespace fs = std::filesystem;
using provider::ProviderErrorKind;
using provider::ProviderKind;
using stallwick::testing::run;

std::expected<std::string, CoreError> probe(
    ProviderKind kind, std::string host, std::uint16_t port, ProbeLimits limits = {})
{
    // run turns what probe_fingerprint returns into a finished result, so the tests can call the
    // probe like an ordinary function.
    return run(probe_fingerprint(kind, std::move(host), port, limits));
}

void expect_provider_error(
    const std::expected<std::string, CoreError>& probed, ProviderErrorKind kind, const std::string& text)
{
    // A failure here ends only this helper, not the calling test. It must come first, since
    // reading error() of a probe that succeeded is undefined behaviour.
    ASSERT_FALSE(probed) << "probe gave " << *probed;
    EXPECT_EQ(probed.error().kind, CoreErrorKind::provider);
    EXPECT_EQ(probed.error().provider_error.kind, kind);
    EXPECT_EQ(probed.error().provider_error.text, text);
}

TEST(ProbeLimits, KeyScannerGetsTwentySeconds)
{
    // Longer than the 8 seconds the scanner is given with -T, which leaves ssh-keyscan time to
    // give up on a silent host by itself.
    EXPECT_EQ(ProbeLimits {}.keyscan, std::chrono::seconds(20));
}

// --- the SSH way against a real sshd ---------------------------------------

class SshProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp returns from it and keeps the test body from running, so the bodies may
        // count on sshd being there.
        if (auto why = stallwick::testing::SshdPeer::why_unavailable())
            GTEST_SKIP() << *why;
        if (!stallwick::testing::program_on_path("ssh-keyscan"))
            GTEST_SKIP() << "ssh-keyscan is not installed (package openssh-client)";
        // A value left in the outer environment would put another program in the place of the real
        // ssh-keyscan.
        m_environment.unset("STALLWICK_SSH_KEYSCAN");
    }

    stallwick::testing::ScopedEnvironment m_environment;
};

TEST_F(SshProbe, PrefersTheEd25519KeyOfAHostOfferingThree)
{
    auto sshd = stallwick::testing::SshdPeer::start({ "rsa", "ecdsa", "ed25519" });
    ASSERT_TRUE(sshd) << sshd.error();
    auto expected = (*sshd)->host_key_fingerprint("ed25519");
    ASSERT_TRUE(expected) << expected.error();

    // Spaces around the host are trimmed on this way.
    auto probed = probe(ProviderKind::libvirt, "  127.0.0.1 ", (*sshd)->port());
    ASSERT_TRUE(probed) << probed.error().display_text();
    EXPECT_EQ(*probed, *expected);
    // A SHA-256 digest has 32 bytes, which take 43 base64 characters without padding; with the 7
    // of "SHA256:" that makes 50.
    EXPECT_EQ(probed->size(), 50u);
}

TEST_F(SshProbe, TakesTheRsaKeyOfAHostOfferingOnlyThat)
{
    auto sshd = stallwick::testing::SshdPeer::start({ "rsa" });
    ASSERT_TRUE(sshd) << sshd.error();
    auto expected = (*sshd)->host_key_fingerprint("rsa");
    ASSERT_TRUE(expected) << expected.error();

    // hyperv takes the same SSH way as libvirt. Without an ed25519 key the probe settles for the
    // one offered.
    auto probed = probe(ProviderKind::hyperv, "127.0.0.1", (*sshd)->port());
    ASSERT_TRUE(probed) << probed.error().display_text();
    EXPECT_EQ(*probed, *expected);
}

TEST_F(SshProbe, APortWithoutSshGivesNoKey)
{
    const std::uint16_t port = stallwick::testing::free_loopback_port();
    // With no SSH server on the port the scanner prints no key, and that alone makes the host
    // unreachable.
    expect_provider_error(probe(ProviderKind::libvirt, "127.0.0.1", port), ProviderErrorKind::unreachable,
        fmt::format("127.0.0.1 port {} gave no SSH key (is SSH running there?)", port));
}

// --- the SSH way with a stand-in key scanner --------------------------------

// Host keys made with ssh-keygen, and key scanners written as shell scripts
// that print chosen lines.
class KeyScannerProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stallwick::testing::program_on_path("ssh-keygen"))
            GTEST_SKIP() << "ssh-keygen is not installed (package openssh-client)";
        for (const char* type : { "rsa", "ecdsa", "ed25519" }) {
            const fs::path key = m_folder.path() / type;
            auto made = stallwick::testing::run_program(
                { "ssh-keygen", "-q", "-t", type, "-N", "", "-C", "probe-test", "-f", key.string() });
            // A fatal failure in SetUp also keeps the test body from running, so no test works
            // with half-filled maps.
            ASSERT_TRUE(made) << made.error();
            std::ifstream in(key.string() + ".pub");
            std::string kind, base64;
            in >> kind >> base64;
            // Brackets and port are the form ssh-keyscan uses for a port other than 22. Only two
            // words were read from the .pub file, which leaves out its comment, probe-test. No
            // line end is stored; the tests add it.
            m_lines[type] = "[127.0.0.1]:2222 " + kind + " " + base64;
            auto listed = stallwick::testing::run_program({ "ssh-keygen", "-lf", key.string() + ".pub" });
            ASSERT_TRUE(listed) << listed.error();
            // ssh-keygen -l prints the fingerprint between the key size and the comment, so 50
            // characters from "SHA256:" on cut it out. If that word were missing, find would give
            // npos and substr would throw.
            m_fingerprints[type] = listed->substr(listed->find("SHA256:"), 50);
        }
    }

    // A scanner that records its arguments, prints `output` and ends with `status`.
    void use_scanner(const std::string& output, int status = 0)
    {
        // The output goes through a file that the script prints with cat, so quotes, carriage
        // returns and bytes that are not text reach the probe unchanged, without shell quoting.
        const fs::path printed = m_folder.path() / "printed";
        std::ofstream(printed, std::ios::binary) << output;
        // Arguments are written one per line, and the redirection empties the file first, so it
        // holds the latest run alone. The noise on stderr must reach neither the keys nor the
        // error texts, which the tests compare whole.
        write_scanner(fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\ncat '{}'\necho 'scanner noise' >&2\n"
                                  "exit {}\n",
            arguments_file().string(), printed.string(), status));
    }

    void write_scanner(const std::string& script)
    {
        const fs::path scanner = m_folder.path() / "keyscan";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream(scanner) << script;
        ::chmod(scanner.c_str(), 0755);
        m_environment.set("STALLWICK_SSH_KEYSCAN", scanner.string());
    }

    fs::path arguments_file() const { return m_folder.path() / "arguments"; }

    // Joins the recorded lines with single spaces, so "-T" and "8" read as "-T 8". An argument
    // holding a space would look like two. Gives an empty string if no scanner has run.
    std::string arguments() const
    {
        std::ifstream in(arguments_file());
        std::string line, all;
        while (std::getline(in, line))
            all += (all.empty() ? "" : " ") + line;
        return all;
    }

    // Declared first and so destroyed last, after the environment object whose variable points
    // into this folder.
    stallwick::testing::ScratchFolder m_folder { "stallwick-probe" };
    stallwick::testing::ScopedEnvironment m_environment;
    // Both maps are keyed by the type name given to ssh-keygen: "rsa", "ecdsa" or "ed25519".
    std::map<std::string, std::string> m_lines;
    std::map<std::string, std::string> m_fingerprints;
};

TEST_F(KeyScannerProbe, ChoosesTheKeyFromTheLinesItPrints)
{
    struct Case {
        std::string name;
        // An entry that is a key type stands for that key's line in m_lines; other text is printed
        // as it is.
        std::vector<std::string> lines;
        int status;
        std::string expected; // the key type whose fingerprint comes back
    };
    // The rule behind the cases: an ed25519 key wins wherever it stands, otherwise the first
    // readable key is taken. Comments and lines that do not decode are passed over, and a key
    // counts even when the scanner ends with status 1.
    const std::vector<Case> cases {
        { "ed25519 last", { "# 127.0.0.1:2222 SSH-2.0-OpenSSH_9.2", "rsa", "ecdsa", "ed25519" }, 0, "ed25519" },
        { "ed25519 first", { "ed25519", "rsa", "ecdsa" }, 0, "ed25519" },
        { "no ed25519: the first", { "ecdsa", "rsa" }, 0, "ecdsa" },
        { "error status with a key", { "rsa" }, 1, "rsa" },
        { "unreadable lines skipped", { "garbage", "host ssh-ed25519 !!notbase64", "rsa" }, 0, "rsa" },
        { "carriage returns dropped", { "ed25519\r" }, 0, "ed25519" },
        { "commented key skipped", { "#ed25519", "ecdsa" }, 0, "ecdsa" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        for (const auto& line : c.lines) {
            // The carriage return is taken off before the lookup and put back after it:
            // "ed25519\r" becomes that key's line ending in "\r\n". "#ed25519" becomes the same
            // line behind a "#", while the banner comment matches no key type and stays as
            // written.
            std::string text = line;
            const bool cr = text.ends_with('\r');
            if (cr)
                text.pop_back();
            if (text.starts_with('#') && m_lines.contains(text.substr(1)))
                text = "#" + m_lines[text.substr(1)];
            else if (m_lines.contains(text))
                text = m_lines[text];
            output += text + (cr ? "\r\n" : "\n");
        }
        use_scanner(output, c.status);
        auto probed = probe(ProviderKind::libvirt, "127.0.0.1", 2222);
        ASSERT_TRUE(probed) << probed.error().display_text();
        EXPECT_EQ(*probed, m_fingerprints[c.expected]);
    }
}

TEST_F(KeyScannerProbe, OutputWithoutAKeyLineGivesNoKey)
{
    // The scanner ends with status 0 in these cases, so it is the lack of a usable key line, not
    // the status, that makes the probe fail.
    const std::vector<std::string> outputs { "", "# 127.0.0.1:2222 SSH-2.0-OpenSSH_9.2\n# another comment\n",
        "not a key\nhost onlytwo\n\xff\xfe bad bytes\n" };
    for (const auto& output : outputs) {
        SCOPED_TRACE(output);
        use_scanner(output);
        expect_provider_error(probe(ProviderKind::libvirt, "127.0.0.1", 2222), ProviderErrorKind::unreachable,
            "127.0.0.1 port 2222 gave no SSH key (is SSH running there?)");
    }
}

TEST_F(KeyScannerProbe, AsksWithItsFixedArgumentsAndPort22ForZero)
{
    use_scanner(m_lines["ed25519"] + "\n");
    auto probed = probe(ProviderKind::hyperv, " host-1.example.test\t", 0);
    ASSERT_TRUE(probed) << probed.error().display_text();
    // Port 0 became 22, and the space and tab around the host are gone. The "--" ends the options,
    // so what follows can only be read as a host.
    EXPECT_EQ(arguments(), "-T 8 -p 22 -- host-1.example.test");

    probed = probe(ProviderKind::libvirt, "127.0.0.1", 2200);
    ASSERT_TRUE(probed) << probed.error().display_text();
    EXPECT_EQ(arguments(), "-T 8 -p 2200 -- 127.0.0.1");
}

TEST_F(KeyScannerProbe, AScannerStillRunningAtTheLimitIsStopped)
{
    // exec puts sleep in the place of the shell, so stopping the started process stops the sleep
    // too; a child of the shell could live on.
    write_scanner("#!/bin/sh\nexec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    auto probed = probe(ProviderKind::libvirt, "127.0.0.1", 22, ProbeLimits { std::chrono::milliseconds(300) });
    // Far above the 300 ms limit to allow for a slow machine, yet well below the 30 seconds of the
    // sleep, so a probe that waited for the scanner to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    expect_provider_error(probed, ProviderErrorKind::timeout, "asking 127.0.0.1 for its SSH key");
}

TEST_F(KeyScannerProbe, AScannerThatCannotRunIsNamed)
{
    // The error text names ssh-keyscan, not the path set here, and ends with the system's words
    // for a missing file.
    m_environment.set("STALLWICK_SSH_KEYSCAN", (m_folder.path() / "missing-keyscan").string());
    expect_provider_error(probe(ProviderKind::libvirt, "127.0.0.1", 22), ProviderErrorKind::unreachable,
        "ssh-keyscan could not be run: No such file or directory");
}

TEST_F(KeyScannerProbe, HostsThatAreNotHostNamesAreRefusedBeforeScanning)
{
    use_scanner(m_lines["ed25519"] + "\n");
    // Each host is paired with the form the message shows, which is trimmed: three spaces become
    // an empty name. The 254 letters are one more than the 253 a DNS name may have, and the name
    // with a leading dash looks like an option.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "", "" },
        { "   ", "" },
        { "two words", "two words" },
        { " -oProxyCommand=x ", "-oProxyCommand=x" },
        { "host/path", "host/path" },
        { std::string(254, 'a'), std::string(254, 'a') },
    };
    for (const auto& [host, shown] : cases) {
        SCOPED_TRACE(host);
        expect_provider_error(probe(ProviderKind::libvirt, host, 22), ProviderErrorKind::invalid,
            fmt::format("\"{}\" is not a host name or address", shown));
    }
    // The folder belongs to this one test and the scanner writes the file on each run, so its
    // absence proves that no case got as far as scanning.
    EXPECT_FALSE(fs::exists(arguments_file())) << "the scanner was run";
}

// --- the HTTPS way against openssl s_server --------------------------------

class HttpsProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = stallwick::testing::TlsServerPeer::why_unavailable())
            GTEST_SKIP() << *why;
    }
};

TEST_F(HttpsProbe, RecordsTheCertificateOfEveryHttpsKind)
{
    auto server = stallwick::testing::TlsServerPeer::start({});
    ASSERT_TRUE(server) << server.error();
    auto expected = (*server)->certificate_fingerprint();
    ASSERT_TRUE(expected) << expected.error();
    // 32 bytes as two hex digits each, with 31 separators between them: 64 + 31 = 95.
    ASSERT_EQ(expected->size(), 95u);

    for (auto kind : { ProviderKind::proxmox, ProviderKind::pbs, ProviderKind::mock }) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto probed = probe(kind, "127.0.0.1", (*server)->port());
        ASSERT_TRUE(probed) << probed.error().display_text();
        EXPECT_EQ(*probed, *expected);
    }
}

TEST_F(HttpsProbe, AnExpiredCertificateAndA401StillGiveTheFingerprint)
{
    // The fingerprint depends on the certificate alone, so neither its dates nor the HTTP status
    // may turn the probe into an error.
    auto server
        = stallwick::testing::TlsServerPeer::start({ .validity = stallwick::testing::TlsServerPeer::Validity::expired,
            .answer = stallwick::testing::TlsServerPeer::Answer::unauthorized });
    ASSERT_TRUE(server) << server.error();
    auto expected = (*server)->certificate_fingerprint();
    ASSERT_TRUE(expected) << expected.error();

    auto probed = probe(ProviderKind::proxmox, "127.0.0.1", (*server)->port());
    ASSERT_TRUE(probed) << probed.error().display_text();
    EXPECT_EQ(*probed, *expected);
}

TEST_F(HttpsProbe, TheHostIsNotTrimmed)
{
    // The SSH way would trim these spaces. Here they stay, and the refusal has the kind
    // unreachable where the SSH way gives invalid. No server is started, as none is needed for it.
    expect_provider_error(probe(ProviderKind::proxmox, " 127.0.0.1 ", 8006), ProviderErrorKind::unreachable,
        "\" 127.0.0.1 \" is not a host name or address");
}

TEST_F(HttpsProbe, ANoAnswerIsTheConnectError)
{
    const std::uint16_t port = stallwick::testing::free_loopback_port();
    auto probed = probe(ProviderKind::pbs, "127.0.0.1", port);
    ASSERT_FALSE(probed);
    ASSERT_EQ(probed.error().kind, CoreErrorKind::provider);
    EXPECT_EQ(probed.error().provider_error.kind, ProviderErrorKind::unreachable);
    // Only the start is compared; the rest, which describes the connection failure, is left open.
    EXPECT_TRUE(probed.error().provider_error.text.starts_with(fmt::format("connecting to 127.0.0.1:{}", port)))
        << probed.error().provider_error.text;
}

} // namespace
} // namespace stallwick::core
