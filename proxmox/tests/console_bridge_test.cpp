// The Proxmox VE console: the grant's reading, and the websocket bridge
// against the stand-in's console endpoint, joined to the demo lab's VNC
// server or echoing what it is sent.

#include "proxmox/console_bridge.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/pve_provider.hpp"
#include "proxmox/tests/console_endpoint.hpp"
#include "proxmox/tests/fake_api_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using namespace stallwick::provider;
namespace asio = boost::asio;
using stallwick::platform::TcpStream;

TEST(ConsoleGrant, PortAndTicketOfTheAnswer)
{
    const auto bad = std::unexpected(ProviderError::bad_answer("no console port or ticket in the answer"));
    struct Case {
        std::string data;
        std::expected<ConsoleGrant, ProviderError> grant;
    };
    const Case cases[] = {
        { R"({"port": 5900, "ticket": "t"})", ConsoleGrant { 5900, "t" } },
        { R"({"port": "5900", "ticket": "t"})", ConsoleGrant { 5900, "t" } },
        { R"({"port": "+5900", "ticket": "t"})", ConsoleGrant { 5900, "t" } },
        { R"({"port": 65535, "ticket": ""})", ConsoleGrant { 65535, "" } },
        { R"({"port": 0, "ticket": "t"})", bad },
        { R"({"port": 65536, "ticket": "t"})", bad },
        { R"({"port": -5900, "ticket": "t"})", bad },
        { R"({"port": 5900.5, "ticket": "t"})", bad },
        { R"({"port": "59x0", "ticket": "t"})", bad },
        { R"({"port": 5900})", bad },
        { R"({"port": 5900, "ticket": 12})", bad },
        { R"(["port", 5900])", bad },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(read_console_grant(nlohmann::json::parse(c.data)), c.grant);
    }
}

TEST(ConsoleGrant, TicketIsEncodedIntoTheAddress)
{
    EXPECT_EQ(console_target("/nodes/pve1/qemu/100", ConsoleGrant { 5901, "PVEVNC:1::a/b+c=" }),
        "/api2/json/nodes/pve1/qemu/100/vncwebsocket?port=5901&vncticket=PVEVNC%3A1%3A%3Aa%2Fb%2Bc%3D");
    EXPECT_TRUE(is_header_value_text("PVEAuthCookie=a%3Ab\tc ~"));
    EXPECT_FALSE(is_header_value_text("a\nb"));
    EXPECT_FALSE(is_header_value_text("a\x7f"));
    EXPECT_FALSE(is_header_value_text("caf\xc3\xa9"));
}

// The provider's run time: a thread of its own, so the bridge goes on after
// the console operation has answered.
class Runtime {
public:
    Runtime()
        : m_thread([this] { m_io.run(); })
    {
    }
    ~Runtime()
    {
        m_work.reset();
        m_io.stop();
        m_thread.join();
    }
    template <class T> T run(asio::awaitable<T> work)
    {
        auto future = asio::co_spawn(m_io, std::move(work), asio::use_future);
        return future.get();
    }
    // The same, giving up (with nothing) after `limit`.
    template <class T> std::optional<T> run_within(asio::awaitable<T> work, std::chrono::seconds limit)
    {
        auto future = asio::co_spawn(m_io, std::move(work), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_io);
    std::thread m_thread;
};

// Reads on a console stream give up after a generous while instead of
// hanging the test.
void limit_reads(TcpStream& stream)
{
    timeval limit { 20, 0 };
    ::setsockopt(stream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string read_text(TcpStream& stream, std::size_t size)
{
    std::string text(size, '\0');
    auto read = stream.read_exact(std::as_writable_bytes(std::span(text)));
    EXPECT_TRUE(read) << read.error().message();
    return text;
}

void write_text(TcpStream& stream, std::string_view text)
{
    ASSERT_TRUE(stream.write_all(std::as_bytes(std::span(text))));
}

std::uint16_t big_endian_u16(std::string_view bytes)
{
    return static_cast<std::uint16_t>(
        (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]));
}

const GuestRef k_bridge_web { "pve1", GuestKind::vm, "100" };

class PveConsole : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_made = std::make_unique<test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    void start(ConsoleEndpointMode mode, Credentials credentials = ApiToken { "ops@pve!ci=secret" },
        std::string status = "c3_vm100_status.json")
    {
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        m_endpoint = std::make_unique<ConsoleEndpoint>(mode);
        FakeApiOptions options;
        options.fixtures = { { "GET /nodes/pve1/qemu/100/status/current", std::move(status) } };
        options.take_over = [endpoint = m_endpoint.get()](const auto& request, const auto& connection) {
            return endpoint->take_over(request, connection);
        };
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        auto client = ProxmoxClient::create("127.0.0.1", m_server->port(), std::move(credentials),
            parse_fingerprint(s_made->certificate->fingerprint), ApiFlavour::proxmox_ve);
        ASSERT_TRUE(client) << client.error().text;
        m_provider = std::make_unique<ProxmoxVeProvider>(std::move(*client));
    }

    void TearDown() override
    {
        if (m_endpoint)
            m_endpoint->release();
    }

    Result<ConsoleLink> open(const GuestRef& guest = k_bridge_web) { return m_runtime.run(m_provider->console(guest)); }

    // The endpoint's record of the one websocket, once it has ended.
    SeenConsole ended_console() const
    {
        const auto seen = m_endpoint->wait_for_ended(1);
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? SeenConsole {} : seen.front();
    }

    static inline std::unique_ptr<test_peers::LoopbackCertificate> s_made;
    Runtime m_runtime;
    std::unique_ptr<ConsoleEndpoint> m_endpoint;
    std::unique_ptr<FakeApiServer> m_server;
    std::unique_ptr<ProxmoxVeProvider> m_provider;
};

// A real RFB server at the far end: the demo's greeting, no security, and a
// 640 x 400 screen named after the guest.
TEST_F(PveConsole, TokenConsoleReachesTheDemoScreen)
{
    start(ConsoleEndpointMode::screen);
    auto link = open();
    ASSERT_TRUE(link) << link.error().text;
    EXPECT_EQ(link->password, k_console_ticket);
    EXPECT_FALSE(link->rdp);
    limit_reads(link->stream);

    EXPECT_EQ(read_text(link->stream, 12), "RFB 003.008\n");
    write_text(link->stream, "RFB 003.008\n");
    EXPECT_EQ(read_text(link->stream, 2), std::string("\x01\x01", 2));
    write_text(link->stream, "\x01");
    EXPECT_EQ(read_text(link->stream, 4), std::string(4, '\0'));
    write_text(link->stream, "\x01");
    const std::string init = read_text(link->stream, 24);
    EXPECT_EQ(big_endian_u16(init.substr(0, 2)), 640);
    EXPECT_EQ(big_endian_u16(init.substr(2, 2)), 400);
    link->stream.close();

    const SeenConsole seen = ended_console();
    EXPECT_TRUE(seen.closed_by_client);
    EXPECT_EQ(seen.target, "/nodes/pve1/qemu/100/vncwebsocket?port=5901&vncticket=PVEVNC%3A65000000%3A%3Aa%2Fb%2Bc%3D");
    EXPECT_EQ(seen.headers.at("authorization"), "PVEAPIToken=ops@pve!ci=secret");
    EXPECT_FALSE(seen.headers.contains("cookie"));
    EXPECT_EQ(seen.headers.at("sec-websocket-protocol"), "binary");
    EXPECT_EQ(seen.headers.at("host"), "127.0.0.1:" + std::to_string(m_server->port()));
    const auto requests = m_server->seen();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /api2/json/nodes/pve1/qemu/100/vncproxy");
    EXPECT_EQ(requests[1].body, "websocket=1");
}

TEST_F(PveConsole, PasswordConsoleSendsTheTicketCookie)
{
    start(ConsoleEndpointMode::screen, Password { "root@pam", "pw" });
    auto link = open();
    ASSERT_TRUE(link) << link.error().text;
    limit_reads(link->stream);
    EXPECT_EQ(read_text(link->stream, 12), "RFB 003.008\n");
    link->stream.close();
    const SeenConsole seen = ended_console();
    EXPECT_EQ(seen.headers.at("cookie"), "PVEAuthCookie=root%40pam%3Aticket%3A1");
    EXPECT_FALSE(seen.headers.contains("authorization"));
    EXPECT_EQ(m_server->sign_ins(), 1);
}

// Messages both ways: the server's text message reaches the client as its
// bytes, and a large write leaves in binary messages of at most 16384 bytes,
// in order.
TEST_F(PveConsole, BridgeCarriesMessagesBothWays)
{
    start(ConsoleEndpointMode::echo);
    auto link = open();
    ASSERT_TRUE(link) << link.error().text;
    limit_reads(link->stream);
    EXPECT_EQ(read_text(link->stream, std::strlen(k_server_text)), k_server_text);

    std::string sent(40000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7 % 251);
    write_text(link->stream, sent);
    EXPECT_EQ(read_text(link->stream, sent.size()), sent);
    link->stream.close();

    const SeenConsole seen = ended_console();
    EXPECT_TRUE(seen.closed_by_client);
    std::size_t total = 0;
    for (const auto& message : seen.messages) {
        EXPECT_TRUE(message.binary);
        EXPECT_GE(message.size, 1u);
        EXPECT_LE(message.size, 16384u);
        total += message.size;
    }
    EXPECT_EQ(total, sent.size());
    EXPECT_GE(seen.messages.size(), 3u);
}

// A message larger than a websocket's usual 16 MiB limit reaches the console whole: the bridge
// relays bytes, whatever the size of the message that carries them.
TEST_F(PveConsole, AMessageOfAnySizeIsCarried)
{
    start(ConsoleEndpointMode::big_message);
    auto link = open();
    ASSERT_TRUE(link) << link.error().text;
    limit_reads(link->stream);
    const std::string got = read_text(link->stream, k_big_message_size);
    ASSERT_EQ(got.size(), k_big_message_size);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        wrong += got[i] != static_cast<char>(i % 251) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
}

// A frame whose 64-bit length has its top bit set breaks the websocket protocol: the bridge
// ends there with a close that names an error, and nothing after the header reaches the
// console.
TEST_F(PveConsole, AFrameWithAForbiddenLengthEndsTheBridge)
{
    start(ConsoleEndpointMode::bad_length);
    auto link = open();
    ASSERT_TRUE(link) << link.error().text;
    limit_reads(link->stream);
    std::string got;
    std::array<std::byte, 256> piece {};
    for (;;) {
        const auto read = link->stream.read_some(piece);
        ASSERT_TRUE(read) << read.error().message() << " after \"" << got << "\"";
        if (*read == 0)
            break;
        got.append(reinterpret_cast<const char*>(piece.data()), *read);
        if (got.size() > std::strlen(k_before_bad_frame))
            break;
    }
    EXPECT_EQ(got, k_before_bad_frame);
    link->stream.close();

    const SeenConsole seen = ended_console();
    EXPECT_TRUE(seen.closed_by_client);
    // Not a plain goodbye: no code at all, or 1000 (normal closure).
    EXPECT_NE(seen.close_code, 0);
    EXPECT_NE(seen.close_code, 1000);
}

TEST_F(PveConsole, ServerClosingEndsTheClientsStream)
{
    start(ConsoleEndpointMode::close_at_once);
    auto link = open();
    ASSERT_TRUE(link) << link.error().text;
    limit_reads(link->stream);
    std::byte byte {};
    const auto read = link->stream.read_some(std::span(&byte, 1));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, 0u);
}

TEST_F(PveConsole, RefusalsAndTheirTexts)
{
    struct Case {
        ConsoleEndpointMode mode;
        std::string status;
        ProviderError error;
        int grants;
    };
    const Case cases[] = {
        { ConsoleEndpointMode::screen, "console_status_stopped.json",
            ProviderError::refused("guest pve1/vm/100 is not running"), 0 },
        { ConsoleEndpointMode::forbid, "c3_vm100_status.json",
            ProviderError::forbidden("this login may not open the console"), 1 },
        { ConsoleEndpointMode::refuse, "c3_vm100_status.json",
            ProviderError::auth("the server did not accept this sign-in for the console"), 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.text);
        start(c.mode, ApiToken { "ops@pve!ci=secret" }, c.status);
        auto link = open();
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), c.error);
        EXPECT_EQ(m_endpoint->grants(), c.grants);
    }
    // A paused guest gets its console; a bad host name is refused before anything is sent.
    start(ConsoleEndpointMode::close_at_once, ApiToken { "ops@pve!ci=secret" }, "console_status_paused.json");
    EXPECT_TRUE(open());
    EXPECT_EQ(open(GuestRef { "pve_1", GuestKind::vm, "100" }).error(), ProviderError::not_found("node \"pve_1\""));
}

// Each opening step has 8 seconds of its own: a server that never takes the TCP
// connection, one that never answers the TLS handshake, and one that never answers the
// websocket's, end the console with timeout
// "opening the console" once that time is up, and the connection is dropped.
TEST_F(PveConsole, AServerThatNeverAnswersEndsTheConsoleAfterEightSeconds)
{
    using std::chrono::steady_clock;
    for (const auto mode :
        { ConsoleEndpointMode::full_backlog, ConsoleEndpointMode::silent_tls, ConsoleEndpointMode::silent_handshake }) {
        SCOPED_TRACE(static_cast<int>(mode));
        start(mode);
        const auto began = steady_clock::now();
        const auto link = m_runtime.run_within(m_provider->console(k_bridge_web), std::chrono::seconds(60));
        const auto took = steady_clock::now() - began;
        ASSERT_TRUE(link) << "the console was still opening after 60 seconds";
        ASSERT_FALSE(*link);
        EXPECT_EQ(link->error(), ProviderError::timeout("opening the console"));
        EXPECT_GE(took, std::chrono::milliseconds(7500));
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(m_endpoint->grants(), 1);
        if (mode == ConsoleEndpointMode::silent_handshake) {
            const SeenConsole seen = ended_console();
            EXPECT_TRUE(seen.hung_up) << "the console's connection stayed open";
        }
        m_endpoint->release();
        m_server.reset();
    }
}

} // namespace
