// The first steps of an RDP console in the Hyper-V way, against a small peer
// of the test's own on a loopback pair: the preconnection message naming the
// guest comes first, the TLS ClientHello right after it (no X.224 request
// before TLS), any certificate is accepted and CredSSP begins with NTLM,
// while a host whose handshake signature does not match its certificate is
// refused.

#include "console/rdp_client.hpp"
#include "console/tests/console_test_support.hpp"
#include "testing/files.hpp"
#include "testing/test_certificate.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <fmt/format.h>
#include <future>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace stallwick::console;
using namespace stallwick::console::testing;
namespace peers = stallwick::testing;
using stallwick::platform::TcpStream;

// What the peer saw of the client.
struct PeerView {
    Bytes preconnection; // the first message, as sent
    std::optional<std::uint8_t> next_byte; // the first byte after it
    bool handshake_done = false;
    bool ntlm_negotiate = false; // the first TSRequest carries an NTLM NEGOTIATE message
    std::optional<std::string> server_name; // the ClientHello's
};

// How the peer answers: a sound handshake, one whose signature does not match the
// certificate, or a sound one and then to CredSSP's first message nothing, what is no
// CredSSP (an HTTP error), or the first bytes of a message and nothing more (each until
// the client hangs up).
enum class Answer : unsigned char { sound, broken_signature, silent_in_credssp, http_in_credssp, cut_short_in_credssp };

bool read_exact(int fd, std::uint8_t* to, std::size_t count)
{
    while (count > 0) {
        pollfd wait { fd, POLLIN, 0 };
        if (::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(k_patience).count())) <= 0)
            return false;
        const ssize_t got = ::read(fd, to, count);
        if (got <= 0)
            return false;
        to += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t count)
{
    while (count > 0) {
        const ssize_t put = ::write(fd, data, count);
        if (put <= 0)
            return false;
        data += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// Flips the last byte of the ServerKeyExchange signature in a flight of
// plain TLS 1.2 handshake records.
void break_key_exchange_signature(Bytes& flight)
{
    std::size_t at = 0;
    while (at + 5 <= flight.size()) {
        const std::size_t length = std::size_t { flight[at + 3] } << 8 | flight[at + 4];
        const std::size_t end = std::min(at + 5 + length, flight.size());
        if (flight[at] == 22) {
            std::size_t message = at + 5;
            while (message + 4 <= end) {
                const std::size_t body = std::size_t { flight[message + 1] } << 16
                    | std::size_t { flight[message + 2] } << 8 | flight[message + 3];
                if (flight[message] == 12 && message + 4 + body <= end) {
                    flight[message + 4 + body - 1] ^= 0x01;
                    return;
                }
                message += 4 + body;
            }
        }
        at = end;
    }
}

// Reads and drops what comes until the client closes its end (two minutes at most).
void wait_for_hang_up(int fd)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::uint8_t chunk[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd wait { fd, POLLIN, 0 };
        if (::poll(&wait, 1, 100) > 0 && ::read(fd, chunk, sizeof(chunk)) <= 0)
            return;
    }
}

// Sends `plain` in TLS records to the client.
void send_in_tls(int fd, SSL* ssl, std::string_view plain)
{
    SSL_write(ssl, plain.data(), static_cast<int>(plain.size()));
    BIO* out = SSL_get_wbio(ssl);
    Bytes records(static_cast<std::size_t>(BIO_ctrl_pending(out)));
    BIO_read(out, records.data(), static_cast<int>(records.size()));
    write_all(fd, records.data(), records.size());
}

// The server's side of TLS over memory, so that its first flight can be
// changed on the way. Gives true once the handshake is done.
bool serve_tls(int fd, SSL_CTX* context, Answer answer, PeerView& view, std::promise<void>& silent)
{
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    bool done = false;
    bool flight_sent = false;
    for (;;) {
        const int status = SSL_do_handshake(ssl);
        Bytes produced(static_cast<std::size_t>(BIO_ctrl_pending(out)));
        if (!produced.empty())
            BIO_read(out, produced.data(), static_cast<int>(produced.size()));
        if (!flight_sent && !produced.empty() && answer == Answer::broken_signature)
            break_key_exchange_signature(produced);
        flight_sent = flight_sent || !produced.empty();
        if (!write_all(fd, produced.data(), produced.size()))
            break;
        if (status == 1) {
            done = true;
            break;
        }
        if (SSL_get_error(ssl, status) != SSL_ERROR_WANT_READ)
            break;
        std::uint8_t chunk[4096];
        pollfd wait { fd, POLLIN, 0 };
        if (::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(k_patience).count())) <= 0)
            break;
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got <= 0)
            break;
        BIO_write(in, chunk, static_cast<int>(got));
    }
    view.handshake_done = done;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        view.server_name = name;
    if (done) {
        // The first TSRequest: CredSSP's NEGOTIATE of NTLM ("NTLMSSP\0", type 1).
        std::string seen;
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (seen.size() < 64 && std::chrono::steady_clock::now() < until) {
            char plain[4096];
            const int got = SSL_read(ssl, plain, sizeof(plain));
            if (got > 0) {
                seen.append(plain, static_cast<std::size_t>(got));
                continue;
            }
            if (SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ)
                break;
            std::uint8_t chunk[4096];
            pollfd wait { fd, POLLIN, 0 };
            if (::poll(&wait, 1, 1000) <= 0)
                break;
            const ssize_t raw = ::read(fd, chunk, sizeof(chunk));
            if (raw <= 0)
                break;
            BIO_write(in, chunk, static_cast<int>(raw));
        }
        view.ntlm_negotiate = seen.find(std::string("NTLMSSP\0\x01\0\0\0", 12)) != std::string::npos;
        if (answer == Answer::http_in_credssp)
            send_in_tls(fd, ssl, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        // A TPKT (which FreeRDP takes while CredSSP runs) that says it is 4096 bytes long, of
        // which 10 come.
        if (answer == Answer::cut_short_in_credssp)
            send_in_tls(fd, ssl, std::string_view("\x03\x00\x10\x00\x02\xf0\x80\x7f\x66\x82", 10));
        if (answer != Answer::sound) {
            silent.set_value();
            wait_for_hang_up(fd);
        }
    }
    SSL_free(ssl);
    return done;
}

class RdpTlsPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto files = peers::make_loopback_certificate(m_scratch.path(), { "host", "DNS:somewhere.else.example" });
        ASSERT_TRUE(files) << files.error();
        m_context = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(m_context, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(m_context, files->certificate.c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(m_context, files->key.c_str(), SSL_FILETYPE_PEM), 1);
        // TLS 1.2 keeps the server's key exchange and its signature in the clear.
        SSL_CTX_set_max_proto_version(m_context, TLS1_2_VERSION);
    }
    void TearDown() override { SSL_CTX_free(m_context); }

    std::string m_user = "CORP\\alice"; // the console's, for the next run
    std::string m_password = "secret";

    // Opens a console on one end of a loopback pair while the peer serves the other.
    // With `close_when_silent`, the console is closed once a silent peer has gone quiet.
    std::pair<PeerView, std::string> run(
        std::string vm_id, std::string server, Answer answer, bool close_when_silent = false)
    {
        std::promise<void> silent;
        auto gone_quiet = silent.get_future();
        auto pair = stallwick::provider::loopback_pair();
        EXPECT_TRUE(pair);
        int peer_fd = pair->second.release();
        std::promise<PeerView> seen;
        std::thread peer([&, peer_fd] {
            PeerView view;
            std::uint8_t size[4];
            if (read_exact(peer_fd, size, 4)) {
                const std::uint32_t total = size[0] | size[1] << 8 | size[2] << 16 | std::uint32_t { size[3] } << 24;
                view.preconnection.assign(size, size + 4);
                view.preconnection.resize(std::min<std::uint32_t>(total, 4096));
                if (total >= 4 && read_exact(peer_fd, view.preconnection.data() + 4, view.preconnection.size() - 4)) {
                    std::uint8_t first = 0;
                    if (::recv(peer_fd, &first, 1, MSG_PEEK) == 1)
                        view.next_byte = first;
                    serve_tls(peer_fd, m_context, answer, view, silent);
                }
            }
            ::close(peer_fd);
            seen.set_value(std::move(view));
        });
        ConsoleEvents events;
        events.sink = m_events;
        RdpSettings settings { std::move(server), std::move(vm_id), m_user, m_password };
        ConsoleHandle handle = open_rdp_console(std::move(pair->first), std::move(settings), ViewMode::interactive,
            events, RdpOptions { RdpNegotiation::hyper_v });
        std::vector<ConsoleEvent> all;
        m_started = std::chrono::steady_clock::now();
        if (close_when_silent) {
            EXPECT_EQ(gone_quiet.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            m_started = std::chrono::steady_clock::now();
            handle.close();
        }
        while (all.empty() || !is_closed_event(all.back())) {
            auto event = m_events->next(std::chrono::seconds(120));
            if (!event) {
                ADD_FAILURE() << "the console did not end in time";
                break;
            }
            all.push_back(std::move(*event));
        }
        m_ended = std::chrono::steady_clock::now();
        peer.join();
        // The console's thread ends after its closed event; the next case, or the program's
        // exit, waits for it.
        EXPECT_TRUE(console_threads_end()) << "the console's thread did not end";
        std::string end = all.empty() ? "" : debug_text(all.back());
        return { seen.get_future().get(), end };
    }

    peers::ScratchFolder m_scratch { "stallwick-rdp-tls" };
    SSL_CTX* m_context = nullptr;
    std::chrono::steady_clock::time_point m_started; // of the last run's console
    std::chrono::steady_clock::time_point m_ended;
    std::shared_ptr<EventQueue> m_events = std::make_shared<EventQueue>();
};

void put_u32_le(Bytes& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The preconnection message (version 2) that names the guest by its id: the
// id in UTF-16 with one closing zero unit, which cchPCB counts.
Bytes preconnection_pdu(std::u16string_view id)
{
    Bytes pdu;
    put_u32_le(pdu, static_cast<std::uint32_t>(20 + 2 * id.size()));
    put_u32_le(pdu, 0); // flags
    put_u32_le(pdu, 2); // version 2
    put_u32_le(pdu, 0); // id
    pdu.push_back(static_cast<std::uint8_t>((id.size() + 1) & 0xFF));
    pdu.push_back(static_cast<std::uint8_t>((id.size() + 1) >> 8));
    for (char16_t unit : id) {
        pdu.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        pdu.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    pdu.push_back(0);
    pdu.push_back(0);
    return pdu;
}

TEST_F(RdpTlsPeer, NamesTheGuestThenStartsTlsAcceptsAnyCertificateAndSpeaksNtlm)
{
    struct Case {
        std::string vm_id;
        std::u16string units;
        std::string server;
        std::string tls_name; // in the ClientHello
    };
    const Case cases[] = {
        { "5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", u"5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", "hv01.lab.example",
            "hv01.lab.example" },
        { "gäst", u"gäst", "192.0.2.7", "192.0.2.7" },
        { "€-😀", u"€-😀", "192.0.2.7", "192.0.2.7" },
        { "x", u"x", "not_a_host name", "hyper-v" },
        { "x", u"x", "under_score.example", "hyper-v" },
        { "x", u"x", "", "hyper-v" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vm_id + " " + c.server);
        auto [view, end] = run(c.vm_id, c.server, Answer::sound);
        EXPECT_EQ(view.preconnection, preconnection_pdu(c.units));
        EXPECT_EQ(view.server_name, c.tls_name);
        EXPECT_EQ(view.next_byte, std::optional<std::uint8_t>(0x16)) << "a TLS handshake record comes next";
        EXPECT_TRUE(view.handshake_done) << end;
        EXPECT_TRUE(view.ntlm_negotiate) << end;
        EXPECT_TRUE(end.starts_with("closed: ")) << end;
    }
}

TEST_F(RdpTlsPeer, RefusesAHostWhoseHandshakeSignatureDoesNotMatchItsCertificate)
{
    auto [view, end] = run("5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", "hv01.lab.example", Answer::broken_signature);
    EXPECT_FALSE(view.handshake_done);
    EXPECT_TRUE(end.starts_with("closed: the host did not start TLS for the console: ")) << end;
}

// A host that falls silent inside the connection sequence is given the socket's limit of
// 30 seconds, not less. The one test here that waits that long.
TEST_F(RdpTlsPeer, GivesAHostThatFallsSilentThirtySeconds)
{
    auto [view, end] = run("5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", "hv01.lab.example", Answer::silent_in_credssp);
    EXPECT_TRUE(view.ntlm_negotiate) << end;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(m_ended - m_started);
    EXPECT_GE(waited, std::chrono::seconds(29)) << end;
    EXPECT_LT(waited, std::chrono::seconds(90)) << end;
    EXPECT_EQ(end, "closed: the console could not be opened: the host said nothing for 30 seconds");
}

// An id that is not well-formed UTF-8 ends the console before anything is sent.
TEST_F(RdpTlsPeer, RefusesAGuestIdThatIsNotWellFormedUtf8BeforeSendingAnything)
{
    const std::string ids[] = {
        "\xC0\xAF", // "/" in two bytes
        "\xE0\x80\xAF", // "/" in three
        "\xF0\x80\x80\xAF", // "/" in four
        "x\xED\xA0\x80", // a high surrogate
        "\xED\xBF\xBFx", // a low surrogate
        "\xF4\x90\x80\x80", // past U+10FFFF
        "x\xE2\x82", // cut short
        "\x80", // a continuation byte alone
        "\xFF",
    };
    for (const std::string& id : ids) {
        SCOPED_TRACE(::testing::PrintToString(id));
        auto [view, end] = run(id, "hv01.lab.example", Answer::sound);
        EXPECT_TRUE(view.preconnection.empty());
        EXPECT_EQ(end, "closed: the guest's id could not be written: the id is not UTF-8");
    }
}

// The Client Info PDU holds at most 255 UTF-16 units of user name, of domain and of password:
// a longer one ends the console before anything is sent, instead of being refused by the host
// without a word after the sign-in (or, a user name, after the host accepted it); one that fits
// goes on to CredSSP.
TEST_F(RdpTlsPeer, RefusesAnAccountLongerThanTheClientInfoHoldsBeforeSendingAnything)
{
    const std::string beyond = "\xF0\x9F\x98\x80"; // U+1F600, two UTF-16 units
    const auto times = [](std::string_view piece, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    struct Case {
        std::string_view what;
        std::string user;
        std::string password;
        std::optional<std::string_view> refusal;
    };
    const std::string p255(255, 'p');
    const Case cases[] = {
        { "255 letters", "CORP\\alice", p255, std::nullopt },
        { "255 letters of two bytes", "CORP\\alice", times("\xC3\xA9", 255), std::nullopt },
        { "253 letters and one beyond U+FFFF", "CORP\\alice", std::string(253, 'p') + beyond, std::nullopt },
        { "256 letters", "CORP\\alice", std::string(256, 'p'), k_rdp_password_too_long },
        { "254 letters and one beyond U+FFFF", "CORP\\alice", std::string(254, 'p') + beyond, k_rdp_password_too_long },
        { "128 letters beyond U+FFFF", "CORP\\alice", times(beyond, 128), k_rdp_password_too_long },
        { "user and domain of 255", std::string(255, 'd') + "\\" + std::string(255, 'u'), p255, std::nullopt },
        { "user of 256", "CORP\\" + std::string(256, 'u'), "secret", k_rdp_user_too_long },
        { "user of 256 without a domain", std::string(256, 'u'), "secret", k_rdp_user_too_long },
        { "user of 254 and one beyond U+FFFF", std::string(254, 'u') + beyond, "secret", k_rdp_user_too_long },
        { "domain of 256", std::string(256, 'd') + "\\alice", "secret", k_rdp_domain_too_long },
        { "user first, then domain", std::string(256, 'd') + "\\" + std::string(256, 'u'), "secret",
            k_rdp_user_too_long },
        { "domain before the password", std::string(256, 'd') + "\\alice", std::string(256, 'p'),
            k_rdp_domain_too_long },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_user = c.user;
        m_password = c.password;
        EXPECT_EQ(rdp_login_refusal(c.user, c.password), c.refusal);
        auto [view, end] = run("5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", "hv01.lab.example", Answer::http_in_credssp);
        if (!c.refusal) {
            EXPECT_FALSE(view.preconnection.empty());
            EXPECT_TRUE(view.ntlm_negotiate) << end;
        } else {
            EXPECT_TRUE(view.preconnection.empty());
            EXPECT_FALSE(view.next_byte);
            EXPECT_EQ(end, fmt::format("closed: {}", *c.refusal));
        }
    }
}

// Closing a console that still waits for its host ends it then, not at the limit: one
// whose host says nothing, and one whose host began a message and sent not all of it.
TEST_F(RdpTlsPeer, ClosingWhileTheHostIsSilentEndsTheConsoleAtOnce)
{
    for (Answer answer : { Answer::silent_in_credssp, Answer::cut_short_in_credssp }) {
        SCOPED_TRACE(static_cast<int>(answer));
        auto [view, end] = run("5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", "hv01.lab.example", answer, true);
        EXPECT_EQ(end, "closed: closed");
        EXPECT_LT(m_ended - m_started, std::chrono::seconds(10));
    }
}

// A host that answers CredSSP with what is no CredSSP ends the console at once, saying so,
// instead of leaving it to wait for the rest of a length that is none.
TEST_F(RdpTlsPeer, AHostThatSendsWhatIsNoCredSspEndsTheConsoleAtOnce)
{
    auto [view, end] = run("5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", "hv01.lab.example", Answer::http_in_credssp);
    EXPECT_TRUE(view.ntlm_negotiate) << end;
    EXPECT_EQ(end,
        "closed: the console could not be opened: the host sent a broken stream: 0x48 cannot begin a CredSSP "
        "message");
    EXPECT_LT(m_ended - m_started, std::chrono::seconds(10));
}

} // namespace
