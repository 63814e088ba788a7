#include "console/rdp_module/stream_watch.hpp"

#include "console/rdp_module/session.hpp"
#include "console/rdp_module/tls_filter.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

namespace stallwick::rdp_module {

namespace {

using stallwick::console::RdpStage;

// While the connection is made: the host sent what begins no message of its stage, and
// the console ends saying so, instead of FreeRDP waiting for the rest of a length that
// is none.
bool is_broken(Session& session, std::span<const std::uint8_t> bytes)
{
    if (session.connected)
        return false;
    const RdpStage stage = session.sign_in.done ? RdpStage::connection : RdpStage::credssp;
    const auto wrong = session.host_framing.take(bytes, stage);
    if (!wrong)
        return false;
    if (!session.failure)
        session.failure = fmt::format("the console could not be opened: the host sent a broken stream: {}", *wrong);
    return true;
}

bool tls_failed(const Session& session, int got)
{
    if (session.tls == nullptr || session.tls->ssl == nullptr)
        return false;
    const int error = SSL_get_error(session.tls->ssl, got);
    return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

const char* outgoing(Session& session, const char* data, std::size_t length, std::vector<char>& mended)
{
    // CredSSP's first message: it has its target name.
    session.put_back_adopted_name();
    SignIn& sign_in = session.sign_in;
    if (sign_in.done)
        return data;
    const std::string_view bytes(data, length);
    // CredSSP's messages are DER; an NTLM AUTHENTICATE carries the account.
    if (bytes.front() == 0x30) {
        if (bytes.find(std::string_view("NTLMSSP\0\x03\0\0\0", 12)) != std::string_view::npos)
            sign_in.account_sent = true;
        return data;
    }
    // A TPKT: the first RDP PDU after CredSSP.
    if (bytes.front() != 0x03)
        return data;
    sign_in.done = true;
    // The X.224 Connection Request (code 0xE0) ending in an RDP Negotiation Request.
    const bool request = session.hyper_v && length >= 19 && static_cast<unsigned char>(bytes[5]) == 0xE0
        && (std::size_t { static_cast<unsigned char>(bytes[2]) } << 8 | static_cast<unsigned char>(bytes[3])) == length
        && bytes[length - 8] == 0x01 && bytes[length - 6] == 0x08 && bytes[length - 5] == 0x00;
    if (!request)
        return data;
    mended.assign(data, data + length);
    mended[length - 4] |= 0x0B; // PROTOCOL_SSL | PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX
    sign_in.request_mended = true;
    return mended.data();
}

const char* mend_outgoing(const char* data, std::size_t length, std::vector<char>& mended)
{
    if (t_session == nullptr)
        return data;
    return outgoing(*t_session, data, length, mended);
}

int watch_incoming(BIO* bio, char* data, int got)
{
    Session* session = t_session;
    if (session == nullptr)
        return got;
    if (got > 0) {
        session->heard.now();
        if (is_broken(*session, std::span(reinterpret_cast<const std::uint8_t*>(data), std::size_t(got)))) {
            BIO_clear_retry_flags(bio);
            session->sign_in.stream_failed = true;
            return -1;
        }
        return got;
    }
    // FreeRDP's TLS layer leaves the retry flag of an earlier read standing when TLS
    // fails for good (the host's stream ended or broke): FreeRDP would then wait for a
    // message that cannot come any more.
    if (BIO_should_retry(bio) && tls_failed(*session, got))
        BIO_clear_retry_flags(bio);
    if (session->tls != nullptr && session->tls->ssl != nullptr
        && (SSL_get_shutdown(session->tls->ssl) & SSL_RECEIVED_SHUTDOWN) != 0)
        session->sign_in.host_ended_tls = true;
    if (!BIO_should_retry(bio))
        session->sign_in.stream_failed = true;
    return got;
}

const TlsFilterHooks k_stream_hooks {
    .name = "stallwick stream watch", .outgoing = mend_outgoing, .incoming = watch_incoming
};

} // namespace

BIO* StreamWatch::wrap(BIO* inner)
{
    static BIO_METHOD* const method = make_tls_filter(k_stream_hooks);
    return push_tls_filter(method, k_stream_hooks, inner);
}

} // namespace stallwick::rdp_module
