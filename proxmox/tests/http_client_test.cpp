/*
 * Runs the HTTPS client against real TLS peers on the loopback address and checks both the answers
 * and the exact error texts. The TlsPeers tests share two certificates made once for the suite and
 * start a server of their own, either openssl's or one with a chosen behaviour; they are skipped
 * where openssl is not installed. The other tests need no certificate, because they end before one
 * is shown or call the verifier directly. Most failures are passed through connect_error_text(),
 * so the tests fix the kind and wording a user gets, not just the client's own error.
 */
#include "proxmox/connect_error.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/http_client.hpp"
#include "proxmox/proxmox_client.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "proxmox/tls.hpp"

#include "platform/socket.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/tls_server_peer.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::test_peers;
using stallwick::provider::ProviderError;
using stallwick::provider::ProviderErrorKind;
using namespace std::chrono_literals;

namespace {

using Answer = std::expected<HttpResponse, HttpError>;

// Compared as a whole, so a change to this wording has to be made here too.
constexpr std::string_view k_unknown_issuer
    = "it is not signed by an authority this computer trusts. Check the server's fingerprint and save it with the "
      "connection";

HttpClient make_client(const TlsConfig& config, HttpLimits limits = {})
{
    auto client = new_http_client(config, limits);
    EXPECT_TRUE(client) << client.error().text;
    return std::move(*client);
}

TlsConfig make_config(ServerCheck check)
{
    auto config = make_tls_config(std::move(check));
    EXPECT_TRUE(config) << config.error().text;
    return std::move(*config);
}

// The port is written into the address each time, since the servers listen on whatever port was
// free.
std::string url(std::string_view host, std::uint16_t port, std::string_view target = "/api2/json/version")
{
    return "https://" + std::string(host) + ":" + std::to_string(port) + std::string(target);
}

Answer send(const HttpClient& client, HttpRequest request)
{
    return stallwick::testing::run(client.send(std::move(request)));
}

Answer get(const HttpClient& client, std::string address)
{
    return stallwick::testing::run(client.get(std::move(address)));
}

} // namespace

// Two throwaway self-signed certificates for the whole suite: `main` is made
// out for localhost and 127.0.0.1, `other` only for other.test.
class TlsPeers : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. A failure is kept in s_setup_error and not
    // asserted here, so that SetUp() can report it for each test that depends on the certificates.
    static void SetUpTestSuite()
    {
        s_has_openssl = stallwick::testing::program_on_path("openssl").has_value();
        if (!s_has_openssl)
            return;
        s_dir = std::make_unique<stallwick::testing::ScratchFolder>("stallwick-tls");
        auto main = make_certificate(s_dir->path(), "main", "DNS:localhost,IP:127.0.0.1");
        auto other = make_certificate(s_dir->path(), "other", "DNS:other.test");
        if (!main || !other) {
            // Keeps one error: that of `main` if it failed, otherwise that of `other`.
            s_setup_error = !main ? main.error() : other.error();
            return;
        }
        s_main = *main;
        s_other = *other;
    }

    // Lets go of the folder when the suite ends, not as late as the destruction of static objects.
    static void TearDownTestSuite() { s_dir.reset(); }

    // A skip or a failed assertion here keeps the test body from running, so the bodies can rely
    // on both certificates being there.
    void SetUp() override
    {
        if (!s_has_openssl)
            GTEST_SKIP() << "the openssl program is not installed; the TLS peers cannot be made";
        ASSERT_TRUE(s_setup_error.empty()) << s_setup_error;
    }

    // Stopped by its pid when the returned object goes.
    std::unique_ptr<stallwick::testing::PeerProcess> start_server(
        const TestCertificate& certificate, std::uint16_t& port)
    {
        port = stallwick::testing::free_loopback_port();
        // The port in the name gives each server its own log when a test runs two at once.
        auto log = s_dir->path() / ("s_server-" + std::to_string(port) + ".log");
        auto server = start_s_server(certificate, port, log);
        EXPECT_TRUE(server) << server.error();
        // On failure the error is recorded and null is returned; callers assert the pointer before
        // they use the port.
        return server ? std::move(*server) : nullptr;
    }

    // Shows the `main` certificate whatever the mode, so clients of these servers pin s_main.
    std::unique_ptr<TestHttpsServer> start_own_server(ServerMode mode)
    {
        auto server = TestHttpsServer::start(s_main, mode);
        EXPECT_TRUE(server) << server.error();
        return server ? std::move(*server) : nullptr;
    }

    static TlsConfig pinned_to(const TestCertificate& certificate)
    {
        auto pin = parse_fingerprint(certificate.fingerprint);
        EXPECT_TRUE(pin) << certificate.fingerprint;
        auto config = tls_config_for(pin.value_or(Fingerprint {}));
        EXPECT_TRUE(config) << config.error().text;
        return std::move(*config);
    }

    // Static because GoogleTest makes a new fixture object for each test, while the certificates
    // are made once.
    static inline bool s_has_openssl = false;
    static inline std::unique_ptr<stallwick::testing::ScratchFolder> s_dir;
    static inline std::string s_setup_error;
    static inline TestCertificate s_main;
    static inline TestCertificate s_other;
};

TEST_F(TlsPeers, RecordingVerifierCapturesTheFingerprintOpensslPrints)
{
    std::uint16_t port = 0;
    auto server = start_server(s_main, port);
    ASSERT_TRUE(server);
    auto recording = recording_tls_config();
    ASSERT_TRUE(recording) << recording.error().text;
    // The slot is empty until a handshake has shown a certificate.
    EXPECT_FALSE(recording->seen->get());

    auto answer = get(make_client(recording->config), url("127.0.0.1", port));

    ASSERT_TRUE(answer) << answer.error().chain_text();
    EXPECT_EQ(answer->status, 200u);
    auto seen = recording->seen->get();
    ASSERT_TRUE(seen);
    EXPECT_EQ(format_fingerprint(*seen), s_main.fingerprint);
}

// One client and one slot serve both requests, so the second fingerprint can only have come from
// the second handshake.
TEST_F(TlsPeers, RecordingVerifierReplacesWhatItSawBefore)
{
    std::uint16_t main_port = 0;
    std::uint16_t other_port = 0;
    auto main_server = start_server(s_main, main_port);
    auto other_server = start_server(s_other, other_port);
    ASSERT_TRUE(main_server && other_server);
    // With equal fingerprints the last check would pass even if nothing had been replaced.
    ASSERT_NE(s_main.fingerprint, s_other.fingerprint);
    auto recording = recording_tls_config();
    ASSERT_TRUE(recording) << recording.error().text;
    auto client = make_client(recording->config);

    auto first = get(client, url("127.0.0.1", main_port));
    ASSERT_TRUE(first) << first.error().chain_text();
    ASSERT_TRUE(recording->seen->get());
    EXPECT_EQ(format_fingerprint(*recording->seen->get()), s_main.fingerprint);

    // The name does not match this certificate; the recorder does not care.
    auto second = get(client, url("127.0.0.1", other_port));
    ASSERT_TRUE(second) << second.error().chain_text();
    ASSERT_TRUE(recording->seen->get());
    EXPECT_EQ(format_fingerprint(*recording->seen->get()), s_other.fingerprint);
}

TEST_F(TlsPeers, PinnedCertificateWithTheRightPinCompletesARequest)
{
    std::uint16_t port = 0;
    auto server = start_server(s_main, port);
    ASSERT_TRUE(server);

    // The client goes before the request runs; the request keeps what it needs.
    auto work = [&] { return make_client(pinned_to(s_main)).get(url("127.0.0.1", port)); }();
    auto answer = stallwick::testing::run(std::move(work));

    ASSERT_TRUE(answer) << answer.error().chain_text();
    EXPECT_EQ(answer->status, 200u);
    // Asked for in odd case on purpose: header names are found whatever their case.
    EXPECT_EQ(answer->header("content-TYPE"), "text/html");
    // The page of openssl's s_server repeats its command line, so finding the port there shows
    // that the body is whole and came from this very server.
    EXPECT_NE(answer->body.find("s_server -accept 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << answer->body;
}

// The server shows `main` while the client expects `other`. The text names the fingerprint shown
// now, not the pinned one, so the user can compare it with the server's.
TEST_F(TlsPeers, PinnedCertificateWithAnotherPinIsUntrusted)
{
    std::uint16_t port = 0;
    auto server = start_server(s_main, port);
    ASSERT_TRUE(server);

    auto answer = get(make_client(pinned_to(s_other)), url("127.0.0.1", port));

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpErrorKind::certificate);
    EXPECT_EQ(answer.error().certificate, CertificateProblem::fingerprint_mismatch);
    auto error = connect_error_text(answer.error());
    EXPECT_EQ(error.kind, ProviderErrorKind::untrusted);
    EXPECT_EQ(error.text, "certificate fingerprint changed: the server now shows " + s_main.fingerprint);
}

// The certificate has expired, yet both ways of connecting must complete. The second takes its pin
// from what the first recorded, the same path as a first contact followed by a saved connection.
TEST_F(TlsPeers, RecordingAndPinningDoNotLookAtDates)
{
    using stallwick::testing::TlsServerPeer;
    auto server = TlsServerPeer::start({ TlsServerPeer::Validity::expired, TlsServerPeer::Answer::status_page });
    ASSERT_TRUE(server) << server.error();
    auto printed = (*server)->certificate_fingerprint();
    ASSERT_TRUE(printed) << printed.error();
    const auto address = url("127.0.0.1", (*server)->port());
    auto recording = recording_tls_config();
    ASSERT_TRUE(recording) << recording.error().text;

    auto recorded = get(make_client(recording->config), address);
    ASSERT_TRUE(recorded) << recorded.error().chain_text();
    ASSERT_TRUE(recording->seen->get());
    EXPECT_EQ(format_fingerprint(*recording->seen->get()), *printed);

    auto pinned = get(make_client(make_config(PinnedCertificate { *recording->seen->get() })), address);
    ASSERT_TRUE(pinned) << pinned.error().chain_text();
    EXPECT_EQ(pinned->status, 200u);
}

TEST_F(TlsPeers, SystemRootsRefuseASelfSignedCertificate)
{
    std::uint16_t port = 0;
    auto server = start_server(s_main, port);
    ASSERT_TRUE(server);

    // Asked for as localhost, a name the certificate does carry, so the unknown issuer is the one
    // thing left to refuse.
    auto answer = get(make_client(make_config(SystemRoots {})), url("localhost", port));

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().certificate, CertificateProblem::unknown_issuer);
    auto error = connect_error_text(answer.error());
    EXPECT_EQ(error.kind, ProviderErrorKind::untrusted);
    EXPECT_EQ(error.text, k_unknown_issuer);
}

// The system's trusted authorities come from SSL_CERT_FILE when it is set, so
// the test can make its own certificates trusted and show that the name is
// still checked (subjectAltName, not the common name).
TEST_F(TlsPeers, SystemRootsCheckTheHostNameOfATrustedCertificate)
{
    // A self-signed certificate is its own authority, so putting both into the bundle makes both
    // servers trusted.
    const auto bundle = s_dir->path() / "trusted.pem";
    const std::string both
        = stallwick::testing::read_file(s_main.certificate) + stallwick::testing::read_file(s_other.certificate);
    ASSERT_TRUE(stallwick::testing::write_file(bundle, both));
    stallwick::testing::ScopedEnvironment environment;
    environment.set("SSL_CERT_FILE", bundle.string());
    // Points to a folder that does not exist, so the authorities installed on the computer play no
    // part. Both variables are set before make_config() below, which needs them in place.
    environment.set("SSL_CERT_DIR", (s_dir->path() / "no-such-dir").string());
    std::uint16_t main_port = 0;
    std::uint16_t other_port = 0;
    auto main_server = start_server(s_main, main_port);
    auto other_server = start_server(s_other, other_port);
    ASSERT_TRUE(main_server && other_server);
    auto client = make_client(make_config(SystemRoots {}));

    struct Case {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> refusal; // none: the request completes
    };
    // Both certificates are trusted here, and `other` is made out for other.test alone. Its two
    // cases can therefore fail on the name only, once asked by address and once by host name.
    const Case cases[] = {
        { "localhost", main_port, std::nullopt },
        { "127.0.0.1", main_port, std::nullopt },
        { "127.0.0.1", other_port, "it is not made out for 127.0.0.1" },
        { "localhost", other_port, "it is not made out for localhost" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        auto answer = get(client, url(c.host, c.port));
        if (!c.refusal) {
            ASSERT_TRUE(answer) << answer.error().chain_text();
            EXPECT_EQ(answer->status, 200u);
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().certificate, CertificateProblem::name_mismatch);
        auto error = connect_error_text(answer.error());
        EXPECT_EQ(error.kind, ProviderErrorKind::untrusted);
        EXPECT_EQ(error.text, *c.refusal);
    }
}

// OpenSSL takes the system's authorities from SSL_CERT_FILE and SSL_CERT_DIR
// when they are set; with neither holding a certificate, settings that rely
// on them cannot be made, and no request can go out unchecked.
TEST_F(TlsPeers, SystemRootsNeedAtLeastOneAuthority)
{
    const auto empty_file = s_dir->path() / "no-authorities.pem";
    // Opening the stream creates the file; nothing is written, so it is a bundle without
    // certificates.
    std::ofstream(empty_file).flush();
    const auto empty_folder = s_dir->path() / "no-authorities";
    const auto hashed_folder = s_dir->path() / "hashed";
    std::filesystem::create_directories(empty_folder);
    std::filesystem::create_directories(hashed_folder);
    // OpenSSL finds certificates in a folder by file names of eight hex digits, a dot and a
    // number. The copy named "0123abcd.0" has that shape; the same certificate as "not-a-hash.pem"
    // has not, so its folder must count as empty.
    std::filesystem::copy_file(s_main.certificate, hashed_folder / "0123abcd.0");
    std::filesystem::copy_file(s_main.certificate, empty_folder / "not-a-hash.pem");

    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string folders;
        bool usable;
    };
    // A single source is enough: either the file holds a certificate, or one of the folders,
    // separated by ":", has a file with a hashed name. The last case puts that folder second, so a
    // search that stops at the first one fails.
    const Case cases[] = {
        { "nothing anywhere", empty_file, empty_folder.string(), false },
        { "no such file or folder", s_dir->path() / "missing.pem", (s_dir->path() / "missing").string(), false },
        { "a bundle of one", s_main.certificate, empty_folder.string(), true },
        { "a hashed name in the second folder", empty_file, empty_folder.string() + ":" + hashed_folder.string(),
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the settings of one case do not reach the next.
        stallwick::testing::ScopedEnvironment environment;
        environment.set("SSL_CERT_FILE", c.file.string());
        environment.set("SSL_CERT_DIR", c.folders);
        auto config = make_tls_config(SystemRoots {});
        if (c.usable) {
            EXPECT_TRUE(config) << config.error().text;
            continue;
        }
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), ProviderError::untrusted("this computer has no trusted certificate authorities"));
        // The same refusal must reach callers of the whole Proxmox client unchanged, not only
        // those who make the TLS settings themselves.
        const auto client = ProxmoxClient::create(
            "127.0.0.1", 8006, Password { "root@pam", "pw" }, std::nullopt, ApiFlavour::proxmox_ve);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(),
            stallwick::provider::ProviderError::untrusted("this computer has no trusted certificate authorities"));
        // A pin does not need them.
        EXPECT_TRUE(tls_config_for(parse_fingerprint(s_main.fingerprint)));
    }
}

// The echo server sends the request back as the body of its answer, so the checks below look at
// the bytes that went over the wire and not at what the client meant to send.
TEST_F(TlsPeers, SendsTheMethodHeadersAndBodyAsked)
{
    auto server = start_own_server(ServerMode::echo);
    ASSERT_TRUE(server);
    auto client = make_client(pinned_to(s_main));
    const std::string host = "127.0.0.1:" + std::to_string(server->port());

    struct Case {
        HttpMethod method;
        std::string target;
        std::string content_type;
        std::string body;
    };
    // One case for each method. Two have a body and a content type, two have neither, and the
    // first has a query that must stay in the target.
    const Case cases[] = {
        { HttpMethod::get, "/api2/json/cluster/resources?type=vm", "", "" },
        { HttpMethod::post, "/api2/json/nodes/pve/qemu", "application/x-www-form-urlencoded", "vmid=100&name=web" },
        { HttpMethod::put, "/api2/json/nodes/pve/qemu/100/config", "application/json", R"({"memory":2048})" },
        { HttpMethod::delete_, "/api2/json/nodes/pve/qemu/100", "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(method_name(c.method));
        HttpRequest request;
        request.method = c.method;
        request.url = url("127.0.0.1", server->port(), c.target);
        request.headers = { { "CSRFPreventionToken", "abc:def" }, { "Authorization", "PVEAPIToken=u@pam!t=s" } };
        request.content_type = c.content_type;
        request.body = c.body;

        auto answer = send(client, request);

        ASSERT_TRUE(answer) << answer.error().chain_text();
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->header("X-Echo"), "yes");
        const std::string& sent = answer->body;
        // The request line holds the path and query alone; the host and port go into the Host
        // header checked next.
        EXPECT_TRUE(sent.starts_with(std::string(method_name(c.method)) + " " + c.target + " HTTP/1.1\r\n")) << sent;
        EXPECT_NE(sent.find("\r\nHost: " + host + "\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("\r\nUser-Agent: Stallwick/" STALLWICK_VERSION "\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("\r\nCSRFPreventionToken: abc:def\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("\r\nAuthorization: PVEAPIToken=u@pam!t=s\r\n"), std::string::npos) << sent;
        // A blank line ends the headers and the body follows it directly. For an empty body this
        // shows that nothing comes after the headers.
        EXPECT_TRUE(sent.ends_with("\r\n\r\n" + c.body)) << sent;
        if (!c.content_type.empty()) {
            EXPECT_NE(sent.find("\r\nContent-Type: " + c.content_type + "\r\n"), std::string::npos) << sent;
            // The length is that of the body in bytes: "vmid=100&name=web" must be announced as
            // 17.
            EXPECT_NE(sent.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
                << sent;
        } else {
            // Without a content type the header is left out altogether, not sent empty.
            EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << sent;
        }
    }
}

// An error status comes back as an answer and not as an HttpError, so callers must look at the
// status themselves; HttpError is kept for requests that got no usable answer.
TEST_F(TlsPeers, AnyStatusIsAnAnswer)
{
    auto server = start_own_server(ServerMode::echo);
    ASSERT_TRUE(server);
    auto client = make_client(pinned_to(s_main));

    for (unsigned status : { 401u, 404u, 500u }) {
        SCOPED_TRACE(status);
        auto answer = get(client, url("127.0.0.1", server->port(), "/status/" + std::to_string(status)));
        ASSERT_TRUE(answer) << answer.error().chain_text();
        EXPECT_EQ(answer->status, status);
    }
}

// SNI carries host names only, never an address.
TEST_F(TlsPeers, NamesTheHostBySni)
{
    auto server = start_own_server(ServerMode::echo);
    ASSERT_TRUE(server);
    auto client = make_client(pinned_to(s_main));

    // The server reports the name it was given in the handshake. Both requests go to the same
    // server with the same pin, so the form of the host in the address is the only difference.
    auto by_name = get(client, url("localhost", server->port()));
    ASSERT_TRUE(by_name) << by_name.error().chain_text();
    EXPECT_EQ(by_name->header("X-Server-Name"), "localhost");

    auto by_address = get(client, url("127.0.0.1", server->port()));
    ASSERT_TRUE(by_address) << by_address.error().chain_text();
    EXPECT_EQ(by_address->header("X-Server-Name"), std::nullopt);
}

TEST_F(TlsPeers, AServerSilentAfterTheHandshakeRunsOutOfTime)
{
    auto server = start_own_server(ServerMode::silent);
    ASSERT_TRUE(server);
    const auto target = url("127.0.0.1", server->port());
    // Both cases expect the same text, so the message gives the limit that ran out, wherever it
    // was set.
    const auto expected
        = "reading the answer of 127.0.0.1:" + std::to_string(server->port()) + ": no answer within 1 s";

    struct Case {
        const char* name;
        HttpLimits limits;
        std::optional<std::chrono::steady_clock::duration> request_limit;
    };
    // The first value limits connecting and the handshake, the second the wait for the answer. In
    // the second case the client would wait 60 s, so an end after 1 s shows that the request's own
    // limit goes first.
    const Case cases[] = {
        { "the client's limit", { 10s, 1s }, std::nullopt },
        { "the request's own limit", { 10s, 60s }, 1s },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = make_client(pinned_to(s_main), c.limits);
        HttpRequest request;
        request.url = target;
        request.time_limit = c.request_limit;
        const auto start = std::chrono::steady_clock::now();

        auto answer = send(client, request);

        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(answer);
        auto error = connect_error_text(answer.error());
        EXPECT_EQ(error.kind, ProviderErrorKind::timeout);
        EXPECT_EQ(error.text, expected);
        // The lower bound leaves a little room for the clock. The upper one lies well below the 10
        // s and 60 s limits, so neither of them can have ended the request.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 5s);
    }
}

// The port accepts the connection but does not answer in TLS, so the failure belongs to the
// handshake and not to connecting.
TEST_F(TlsPeers, AServerThatDoesNotSpeakTlsIsUnreachable)
{
    auto server = start_own_server(ServerMode::plain);
    ASSERT_TRUE(server);

    auto answer = get(make_client(pinned_to(s_main)), url("127.0.0.1", server->port()));

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpErrorKind::unreachable);
    auto error = connect_error_text(answer.error());
    EXPECT_EQ(error.kind, ProviderErrorKind::unreachable);
    const auto step = "TLS handshake with 127.0.0.1:" + std::to_string(server->port()) + ": ";
    // The reason after the step comes from the TLS library and may be worded differently there, so
    // it only has to be present.
    EXPECT_TRUE(error.text.starts_with(step)) << error.text;
    EXPECT_GT(error.text.size(), step.size()) << error.text;
}

// HTTP/1.0 servers end the body by closing, often without TLS's closing
// message; only where the body is delimited by the close does that count.
TEST_F(TlsPeers, AnAnswerEndedByClosingIsWholeButACutBodyIsNot)
{
    // The two servers differ in how the body's end is marked: for one the close is the end, the
    // other closes before the body it announced is complete.
    auto whole_server = start_own_server(ServerMode::ends_by_closing);
    auto cut_server = start_own_server(ServerMode::cuts_body_short);
    ASSERT_TRUE(whole_server && cut_server);
    auto client = make_client(pinned_to(s_main));

    auto whole = get(client, url("127.0.0.1", whole_server->port()));
    ASSERT_TRUE(whole) << whole.error().chain_text();
    EXPECT_EQ(whole->status, 200u);
    EXPECT_EQ(whole->body, "all of it");

    // The cut body must be an error and not a shorter answer; otherwise a caller would take half a
    // document for the whole.
    auto cut = get(client, url("127.0.0.1", cut_server->port()));
    ASSERT_FALSE(cut);
    auto error = connect_error_text(cut.error());
    EXPECT_EQ(error.kind, ProviderErrorKind::unreachable);
    EXPECT_EQ(
        error.text, "reading the answer of 127.0.0.1:" + std::to_string(cut_server->port()) + ": stream truncated");
}

TEST(HttpClientFailures, ARefusedPortIsUnreachable)
{
    const auto port = stallwick::testing::free_loopback_port();
    ASSERT_NE(port, 0);
    // The system's authorities will do here, because no certificate is shown before these requests
    // fail.
    auto client = make_client(make_config(SystemRoots {}));

    auto answer = get(client, url("127.0.0.1", port));

    ASSERT_FALSE(answer);
    auto error = connect_error_text(answer.error());
    EXPECT_EQ(error.kind, ProviderErrorKind::unreachable);
    // The address and port are part of the text, so a user with several servers can tell which one
    // refused.
    EXPECT_EQ(error.text, "connecting to 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

// The kernel completes the TCP connection for a listening socket that never
// accepts, so the handshake waits for an answer that never comes.
TEST(HttpClientFailures, AServerThatNeverAnswersRunsOutOfTime)
{
    // Must live until the request has ended: once the listener is closed, the port would refuse
    // the connection and no time limit would run out.
    auto listener = stallwick::platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener);
    const auto port = listener->local_address().value().port;
    // Here the first limit is the short one. An end within 5 s cannot come from the 30 s for the
    // answer, so it shows that the handshake counts towards the first limit.
    auto client = make_client(make_config(SystemRoots {}), HttpLimits { 1s, 30s });
    const auto start = std::chrono::steady_clock::now();

    auto answer = get(client, url("127.0.0.1", port));

    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    auto error = connect_error_text(answer.error());
    EXPECT_EQ(error.kind, ProviderErrorKind::timeout);
    EXPECT_EQ(error.text, "TLS handshake with 127.0.0.1:" + std::to_string(port) + ": no answer within 1 s");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

// Nothing is sent for these: a port nobody listens on would otherwise show
// as a refused connection.
TEST(HttpClientFailures, RefusesARequestThatCannotBeSentSafely)
{
    const auto port = stallwick::testing::free_loopback_port();
    auto client = make_client(make_config(SystemRoots {}));
    struct Case {
        const char* name;
        HttpRequest request;
        std::string text;
    };
    const auto good = url("127.0.0.1", port);
    // The cases after the first use a good address and spoil one part each, so the text must name
    // that part. A line break in a header value or content type would start a header line of its
    // own in the request, here "X-Evil: 1".
    const Case cases[] = {
        { "plain http", { HttpMethod::get, "http://127.0.0.1/" }, "\"http://127.0.0.1/\" is not an https:// address" },
        { "header name", { HttpMethod::get, good, { { "Bad Name", "x" } } }, "the header \"Bad Name\" cannot be sent" },
        { "header value", { HttpMethod::get, good, { { "X-Note", "a\r\nX-Evil: 1" } } },
            "the header \"X-Note\" cannot be sent" },
        { "content type", { HttpMethod::post, good, {}, "text/plain\r\nX-Evil: 1", "x" },
            "the content type cannot be sent" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = send(client, c.request);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpErrorKind::bad_request);
        EXPECT_EQ(answer.error().chain_text(), c.text);
    }
}

TEST(HttpClientFailures, RefusesLimitsOfZero)
{
    auto config = make_config(SystemRoots {});
    // One limit is zero and the other is 10 s in each case, so both are shown to be checked.
    for (auto limits : { HttpLimits { 0s, 10s }, HttpLimits { 10s, 0s } }) {
        auto client = new_http_client(config, limits);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), ProviderError::invalid("the time limits of an HTTP client must be longer than zero"));
    }
}

// The verifier is called directly with plain bytes: it hashes what it is given and does not parse
// it as a certificate.
TEST(RecordVerifier, RecordsTheSha256OfTheLastCertificate)
{
    RecordVerifier verifier { std::make_shared<SeenCertificate>() };
    const std::uint8_t abc[] = { 'a', 'b', 'c' };
    // C++ has no arrays of length zero, so this holds one byte and the span below takes none of
    // it.
    const std::uint8_t empty[] = { 0 };

    verifier.verify(abc);
    ASSERT_TRUE(verifier.seen->get());
    // The well-known SHA-256 of "abc", so the hash is checked against a value from outside this
    // code.
    EXPECT_EQ(format_fingerprint(*verifier.seen->get()),
        "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");

    verifier.verify(std::span(empty, 0));
    // The SHA-256 of no bytes at all. Empty input is recorded like other input, and it replaces
    // the digest of "abc".
    EXPECT_EQ(format_fingerprint(*verifier.seen->get()),
        "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");
}

// A default RecordVerifier has no slot to write to. It is refused when the settings are made,
// before a handshake could need the slot.
TEST(RecordVerifier, IsRefusedWithoutASlot)
{
    auto config = make_tls_config(RecordVerifier {});
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), ProviderError::invalid("a recording certificate check needs a slot to record into"));
}
