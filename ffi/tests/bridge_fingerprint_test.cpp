// "fingerprint" through the bridge against live servers on this computer: the
// certificate a TLS server shows, and the host key of an sshd.

#include "ffi/tests/bridge_client.hpp"
#include "testing/files.hpp"
#include "testing/peer_process.hpp"
#include "testing/sshd_peer.hpp"
#include "testing/tls_server_peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using stallwick::ffi::testing::BridgeClient;

// Splices `members`, the inside of a JSON object, into the request as it stands, so the caller
// supplies its quotes and commas. The whole answer comes back, id included; a missing one becomes
// "no answer", which then fails the comparison as readable text.
std::string fingerprint_answer(BridgeClient& bridge, const std::string& members)
{
    auto answer = bridge.ask(fmt::format(R"({{"op":"fingerprint",{}}})", members));
    return answer.value_or("no answer");
}

TEST(BridgeFingerprint, IsTheCertificateATlsServerShows)
{
    using stallwick::testing::TlsServerPeer;
    if (auto why = TlsServerPeer::why_unavailable())
        GTEST_SKIP() << *why;
    auto server = TlsServerPeer::start({});
    ASSERT_TRUE(server) << server.error();
    auto expected = (*server)->certificate_fingerprint();
    ASSERT_TRUE(expected) << expected.error();
    // Declared before the bridge and so destroyed after it: the folder object outlives the bridge
    // that works in it.
    stallwick::testing::ScratchFolder folder("stallwick-bridge-fingerprint");
    BridgeClient bridge(folder.path());
    ASSERT_NE(bridge.handle(), nullptr);

    // Answers are compared as whole text, and the ids count this bridge's requests: the first
    // question gets id 1, the second id 2.
    const std::string ok = fmt::format(R"({{"id":1,"ok":"{}"}})", *expected);
    const auto port = (*server)->port();
    // Without a provider the server is taken for a Proxmox one; a Backup Server is asked the same way.
    EXPECT_EQ(fingerprint_answer(bridge, fmt::format(R"("host":"127.0.0.1","port":{})", port)), ok);
    EXPECT_EQ(fingerprint_answer(bridge, fmt::format(R"("host":"127.0.0.1","port":{},"provider":"PBS")", port)),
        fmt::format(R"({{"id":2,"ok":"{}"}})", *expected));
}

TEST(BridgeFingerprint, ANothingListeningPortIsUnreachable)
{
    stallwick::testing::ScratchFolder folder("stallwick-bridge-fingerprint");
    BridgeClient bridge(folder.path());
    // With no listener on the port, loopback refuses the connection, which gives the error a fixed
    // reason to compare.
    const std::uint16_t port = stallwick::testing::free_loopback_port();
    const auto answer = fingerprint_answer(bridge, fmt::format(R"("host":"127.0.0.1","port":{})", port));
    EXPECT_EQ(answer,
        fmt::format(R"({{"error":{{"kind":"unreachable","text":"cannot reach the server: connecting to 127.0.0.1:{}: )"
                    R"(connection refused"}},"id":1}})",
            port));
}

TEST(BridgeFingerprint, IsTheHostKeyOfAnSshdForLibvirtAndHyperV)
{
    using stallwick::testing::SshdPeer;
    if (auto why = SshdPeer::why_unavailable())
        GTEST_SKIP() << *why;
    if (!stallwick::testing::program_on_path("ssh-keyscan"))
        GTEST_SKIP() << "ssh-keyscan is not installed (package openssh-client)";
    // The server has a single host key, so there is no second key type whose fingerprint could be
    // answered instead.
    auto sshd = SshdPeer::start({ "ed25519" });
    ASSERT_TRUE(sshd) << sshd.error();
    auto expected = (*sshd)->host_key_fingerprint("ed25519");
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_TRUE(expected->starts_with("SHA256:")) << *expected;
    stallwick::testing::ScratchFolder folder("stallwick-bridge-fingerprint");
    BridgeClient bridge(folder.path());

    const auto port = (*sshd)->port();
    EXPECT_EQ(fingerprint_answer(bridge, fmt::format(R"("host":"127.0.0.1","port":{},"provider":"Hyper-V")", port)),
        fmt::format(R"({{"id":1,"ok":"{}"}})", *expected));
    // Only the port's low 16 bits count.
    EXPECT_EQ(fingerprint_answer(bridge, fmt::format(R"("host":"127.0.0.1","port":{},"provider":"kvm")", port + 65536)),
        fmt::format(R"({{"id":2,"ok":"{}"}})", *expected));
}

} // namespace
