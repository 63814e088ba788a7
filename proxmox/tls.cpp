#include "proxmox/tls.hpp"

#include "platform/tls_library.hpp"
#include "provider-api/try.hpp"
#include "proxmox/https_url.hpp"
#include "proxmox/tls_session.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace stallwick::proxmox {

using provider::ProviderError;

// Owns the OpenSSL context; its address is the argument of the context's
// certificate callback, so it never moves and outlives every session made
// from the context (sessions hold the TlsConfig).
struct TlsState {
    ServerCheck check;
    SSL_CTX* context = nullptr;

    explicit TlsState(ServerCheck c)
        : check(std::move(c))
    {
    }
    TlsState(const TlsState&) = delete;
    TlsState& operator=(const TlsState&) = delete;
    ~TlsState() { SSL_CTX_free(context); }
};

namespace {

// Kind unreachable: what failed and the reason of the oldest error OpenSSL
// queued on this thread. Clears the queue so it does not leak into the next
// operation.
ProviderError openssl_failure(std::string_view what)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text(what);
    if (code == 0)
        return ProviderError::unreachable(std::move(text));
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : "unknown OpenSSL error";
    return ProviderError::unreachable(std::move(text));
}

std::optional<std::vector<std::uint8_t>> der_bytes(X509* certificate)
{
    int size = i2d_X509(certificate, nullptr);
    if (size <= 0)
        return std::nullopt;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_X509(certificate, &out) != size)
        return std::nullopt;
    return der;
}

void free_shown_fingerprint(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<Fingerprint*>(pointer);
}

// Where a session keeps the fingerprint its pin refused, so the refusal can
// name what the server shows now. The session frees it.
int shown_fingerprint_index()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_shown_fingerprint);
    return index;
}

void keep_shown_fingerprint(X509_STORE_CTX* store, const Fingerprint& shown)
{
    auto* session = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const int index = shown_fingerprint_index();
    if (session == nullptr || index < 0)
        return;
    delete static_cast<Fingerprint*>(SSL_get_ex_data(session, index));
    auto kept = std::make_unique<Fingerprint>(shown);
    if (SSL_set_ex_data(session, index, kept.get()) == 1)
        static_cast<void>(kept.release()); // the session's ex data owns it now
    else
        SSL_set_ex_data(session, index, nullptr);
}

// Replaces OpenSSL's chain check for the pinned and recording settings; only
// the end-entity certificate is looked at.
int check_end_entity(X509_STORE_CTX* store, void* argument)
{
    const auto& state = *static_cast<const TlsState*>(argument);
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    auto der = certificate != nullptr ? der_bytes(certificate) : std::nullopt;
    if (!der) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    if (const auto* recorder = std::get_if<RecordVerifier>(&state.check)) {
        recorder->verify(*der);
        return 1;
    }
    if (const auto* pinned = std::get_if<PinnedCertificate>(&state.check)) {
        const Fingerprint shown = certificate_fingerprint(*der);
        if (shown == pinned->pin)
            return 1;
        keep_shown_fingerprint(store, shown);
        // Only this callback sets this code, so it stands for a pin mismatch.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
}

// OpenSSL's default folder names certificates by subject hash: "1a2b3c4d.0".
bool is_hashed_certificate_name(std::string_view name)
{
    const auto dot = name.find('.');
    if (dot != 8 || dot + 1 == name.size())
        return false;
    const auto hex = name.substr(0, 8);
    const auto number = name.substr(9);
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos
        && number.find_first_not_of("0123456789") == std::string_view::npos;
}

bool folder_holds_certificates(const std::string& folder)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        if (is_hashed_certificate_name(entry->path().filename().string()))
            return true;
    }
    return false;
}

// Whether the system's authorities that OpenSSL loads hold any certificate: the
// bundle file is read at once, the folders only when a chain is built, so
// those are looked at by name.
bool has_trusted_authorities(SSL_CTX* context)
{
    const auto* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509)
            return true;
    }
    const char* from_environment = std::getenv(X509_get_default_cert_dir_env());
    const std::string folders = from_environment != nullptr ? from_environment : X509_get_default_cert_dir();
    std::size_t start = 0;
    while (start <= folders.size()) {
        const auto end = std::min(folders.find(':', start), folders.size());
        if (end > start && folder_holds_certificates(folders.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

bool is_ip_address(const std::string& text)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

} // namespace

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der)
{
    Fingerprint fingerprint {};
    unsigned int size = 0;
    EVP_Digest(der.data(), der.size(), fingerprint.data(), &size, EVP_sha256(), nullptr);
    return fingerprint;
}

void SeenCertificate::record(const Fingerprint& fingerprint)
{
    std::lock_guard lock(m_mutex);
    m_fingerprint = fingerprint;
}

std::optional<Fingerprint> SeenCertificate::get() const
{
    std::lock_guard lock(m_mutex);
    return m_fingerprint;
}

void RecordVerifier::verify(std::span<const std::uint8_t> end_entity_der) const
{
    if (seen)
        seen->record(certificate_fingerprint(end_entity_der));
}

const ServerCheck& TlsConfig::check() const
{
    return m_state->check;
}

std::expected<TlsConfig, ProviderError> make_tls_config(ServerCheck check)
{
    if (const auto* recorder = std::get_if<RecordVerifier>(&check); recorder != nullptr && !recorder->seen)
        return std::unexpected(ProviderError::invalid("a recording certificate check needs a slot to record into"));

    if (auto opened = platform::open_tls_library(); !opened)
        return std::unexpected(ProviderError::unreachable("TLS settings could not be made: " + opened.error().text));
    auto state = std::make_shared<TlsState>(std::move(check));
    state->context = SSL_CTX_new(TLS_client_method());
    if (state->context == nullptr)
        return std::unexpected(openssl_failure("TLS settings could not be made"));
    SSL_CTX* context = state->context;
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return std::unexpected(openssl_failure("TLS settings could not be made"));
    // Without SSL_VERIFY_PEER a refused certificate would not end the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Every handshake must show its certificate to the check; a resumed
    // session would skip it.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);

    if (std::holds_alternative<SystemRoots>(state->check)) {
        // A missing bundle or folder is not an error in itself; only having
        // no authority at all is.
        SSL_CTX_set_default_verify_paths(context);
        ERR_clear_error();
        if (!has_trusted_authorities(context))
            return std::unexpected(ProviderError::untrusted("this computer has no trusted certificate authorities"));
    } else {
        SSL_CTX_set_cert_verify_callback(context, check_end_entity, state.get());
    }
    return TlsConfig(std::move(state));
}

std::expected<TlsConfig, ProviderError> tls_config_for(const std::optional<Fingerprint>& pin)
{
    if (pin)
        return make_tls_config(PinnedCertificate { *pin });
    return make_tls_config(SystemRoots {});
}

std::expected<RecordingTls, ProviderError> recording_tls_config()
{
    auto seen = std::make_shared<SeenCertificate>();
    auto config = SW_TRY(make_tls_config(RecordVerifier { seen }));
    return RecordingTls { std::move(config), std::move(seen) };
}

std::expected<ssl_st*, ProviderError> new_tls_session(const TlsConfig& config, std::string_view host)
{
    const std::string name = bare_host(host);
    if (name.empty())
        return std::unexpected(ProviderError::invalid("no host to connect to"));

    SSL* session = SSL_new(config.state()->context);
    if (session == nullptr)
        return std::unexpected(openssl_failure("a TLS session could not be made"));

    const bool is_address = is_ip_address(name);
    bool ok = true;
    // SNI carries host names only; an address literal is not sent.
    if (!is_address)
        ok = SSL_set_tlsext_host_name(session, name.c_str()) == 1;
    if (ok && std::holds_alternative<SystemRoots>(config.check())) {
        if (is_address) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), name.c_str()) == 1;
        } else {
            SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = SSL_set1_host(session, name.c_str()) == 1;
        }
    }
    if (!ok) {
        SSL_free(session);
        return std::unexpected(openssl_failure("the TLS session could not be set up for " + name));
    }
    return session;
}

std::optional<CertificateRefusal> certificate_refusal(const ssl_st* session)
{
    const long result = SSL_get_verify_result(session);
    if (result == X509_V_OK)
        return std::nullopt;

    CertificateRefusal refusal;
    refusal.detail = X509_verify_cert_error_string(result);
    switch (result) {
    case X509_V_ERR_APPLICATION_VERIFICATION:
        refusal.problem = CertificateProblem::fingerprint_mismatch;
        if (const auto* shown = static_cast<const Fingerprint*>(SSL_get_ex_data(session, shown_fingerprint_index())))
            refusal.detail = fmt::format("{}{}", k_pin_mismatch_prefix, format_fingerprint(*shown));
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        refusal.problem = CertificateProblem::unknown_issuer;
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        refusal.problem = CertificateProblem::name_mismatch;
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        refusal.problem = CertificateProblem::expired;
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        refusal.problem = CertificateProblem::not_yet_valid;
        break;
    default:
        refusal.problem = CertificateProblem::other;
        break;
    }
    return refusal;
}

} // namespace stallwick::proxmox
