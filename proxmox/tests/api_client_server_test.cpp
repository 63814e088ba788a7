// The API client against a local HTTPS stand-in with a throwaway certificate.

#include "proxmox/connect_error.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/proxmox_client.hpp"
#include "proxmox/tests/fake_api_server.hpp"

#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using stallwick::provider::ProviderError;
using stallwick::provider::ProviderErrorKind;
namespace fs = std::filesystem;

class ApiClientServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_made = std::make_unique<test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        start_server();
    }

    // A server of its own: one that was slow answers nothing more.
    void start_server()
    {
        FakeApiOptions options;
        options.fixtures
            = { { "GET /nodes", "nodes.json" }, { "POST /nodes/pve1/qemu/100/status/start", "task.json" } };
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }

    std::shared_ptr<ProxmoxClient> client(
        Credentials credentials, std::optional<Fingerprint> pin, HttpLimits limits = k_api_limits)
    {
        auto made = ProxmoxClient::create(
            "127.0.0.1", m_server->port(), std::move(credentials), pin, ApiFlavour::proxmox_ve, limits);
        if (!made)
            throw std::runtime_error(made.error().text);
        return *made;
    }
    static std::optional<Fingerprint> right_pin() { return parse_fingerprint(s_made->certificate->fingerprint); }

    static ApiResult send(const ProxmoxClient& client, HttpMethod method, std::string path)
    {
        return stallwick::testing::run(client.send_request(method, std::move(path)));
    }

    static inline std::unique_ptr<test_peers::LoopbackCertificate> s_made;
    std::unique_ptr<FakeApiServer> m_server;
};

TEST_F(ApiClientServer, PinnedPasswordSignInReadsNodes)
{
    ASSERT_TRUE(right_pin());
    const auto pve = client(Password { "root@pam", "pw" }, right_pin());
    const auto nodes = send(*pve, HttpMethod::get, "/nodes");
    ASSERT_TRUE(nodes) << nodes.error().text;
    const auto read = read_nodes(*nodes);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->size(), 3u);
    const auto task = send(*pve, HttpMethod::post, "/nodes/pve1/qemu/100/status/start");
    ASSERT_TRUE(task) << task.error().text;
    EXPECT_EQ(*task, "UPID:pve1:0001:start");
    const auto seen = m_server->seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api2/json/access/ticket");
    EXPECT_EQ(seen[1].headers.count("csrfpreventiontoken"), 0u);
    EXPECT_EQ(seen[2].headers.at("csrfpreventiontoken"), "csrf-root@pam:ticket:1");
    EXPECT_EQ(seen[1].headers.at("user-agent"), "Stallwick/" STALLWICK_VERSION);
    EXPECT_EQ(m_server->sign_ins(), 1);
}

TEST_F(ApiClientServer, TicketRefusedOnceIsRenewed)
{
    const auto pve = client(Password { "root@pam", "pw" }, right_pin());
    ASSERT_TRUE(send(*pve, HttpMethod::get, "/nodes"));
    m_server->set_behaviour(FakeBehaviour::refuse_ticket_once);
    const auto again = send(*pve, HttpMethod::get, "/nodes");
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(m_server->sign_ins(), 2);
    EXPECT_EQ(m_server->seen().size(), 5u);
}

TEST_F(ApiClientServer, WrongPasswordAndUnknownPath)
{
    const auto wrong = client(Password { "root@pam", "nope" }, right_pin());
    const auto refused = send(*wrong, HttpMethod::get, "/nodes");
    EXPECT_EQ(refused.error(), ProviderError::auth("wrong user name or password"));

    const auto token = client(ApiToken { "ops@pve!ci=secret" }, right_pin());
    const auto missing = send(*token, HttpMethod::get, "/cluster/nothing");
    EXPECT_EQ(missing.error(), ProviderError::not_found("no such path /cluster/nothing"));
    const auto nodes = send(*token, HttpMethod::get, "/nodes");
    EXPECT_TRUE(nodes) << nodes.error().text;

    const auto bad_token = client(ApiToken { "ops@pve!ci=other" }, right_pin());
    EXPECT_EQ(send(*bad_token, HttpMethod::get, "/nodes").error(), ProviderError::auth("authentication failure"));
}

TEST_F(ApiClientServer, CertificateChecks)
{
    Fingerprint wrong = *right_pin();
    wrong[0] ^= 0xFF;
    struct Case {
        const char* what;
        std::optional<Fingerprint> pin;
        std::string text;
    };
    const Case cases[] = {
        { "wrong pin", wrong,
            "certificate fingerprint changed: the server now shows " + s_made->certificate->fingerprint },
        { "no pin, self-signed", std::nullopt, std::string(k_unknown_issuer_text) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pve = client(Password { "root@pam", "pw" }, c.pin);
        const auto got = send(*pve, HttpMethod::get, "/nodes");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ProviderError::untrusted(c.text));
    }
    EXPECT_EQ(m_server->sign_ins(), 0);
}

TEST_F(ApiClientServer, SlowAndBrokenAnswers)
{
    auto token = client(ApiToken { "ops@pve!ci=secret" }, right_pin(),
        HttpLimits { std::chrono::seconds(2), std::chrono::milliseconds(500) });
    // A read, and a change that went out whole: only the change may have been made.
    for (const auto method : { HttpMethod::get, HttpMethod::post }) {
        const bool change = method == HttpMethod::post;
        SCOPED_TRACE(change ? "a change" : "a read");
        if (change) {
            start_server();
            token = client(ApiToken { "ops@pve!ci=secret" }, right_pin(),
                HttpLimits { std::chrono::seconds(2), std::chrono::milliseconds(500) });
        }
        m_server->set_behaviour(FakeBehaviour::breaks);
        const auto broken = send(*token, method, change ? "/nodes/pve1/qemu/100/status/start" : "/nodes");
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().kind, ProviderErrorKind::unreachable) << broken.error().text;
        EXPECT_EQ(broken.error().text.find("secret"), std::string::npos);
        EXPECT_EQ(broken.error().may_have_run(), change);

        m_server->set_behaviour(FakeBehaviour::slow);
        const auto slow = send(*token, method, change ? "/nodes/pve1/qemu/100/status/start" : "/nodes");
        ASSERT_FALSE(slow);
        EXPECT_EQ(slow.error().kind, ProviderErrorKind::timeout) << slow.error().text;
        EXPECT_EQ(slow.error().may_have_run(), change);
        EXPECT_EQ(slow.error().change_text().ends_with("; the change may have been made"), change)
            << slow.error().change_text();
    }

    // One that could not be sent at all was not made.
    const auto nowhere = ProxmoxClient::create("127.0.0.1", 1, ApiToken { "ops@pve!ci=secret" }, right_pin(),
        ApiFlavour::proxmox_ve, HttpLimits { std::chrono::seconds(2), std::chrono::milliseconds(500) });
    ASSERT_TRUE(nowhere) << nowhere.error().text;
    const auto refused = send(**nowhere, HttpMethod::post, "/nodes/pve1/qemu/100/status/start");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().may_have_run()) << refused.error().text;
}

} // namespace
