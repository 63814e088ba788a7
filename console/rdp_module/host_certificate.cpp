#include "console/rdp_module/host_certificate.hpp"

#include "console/rdp_module/session.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace stallwick::rdp_module {

namespace {

// A port that is no socket ('|' names take the port as one) and cannot be dialled.
constexpr UINT32 k_no_port = 0xFFFFFFFF;

// The end text for a host certificate (PEM, the first of the chain) that CredSSP cannot
// bind to: none, unreadable, or a public key whose bits do not fill its bytes.
std::optional<std::string> certificate_unfit(const BYTE* pem, size_t length)
{
    if (pem == nullptr || length == 0)
        return "the host sent no certificate";
    BIO* text = BIO_new_mem_buf(pem, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    X509* certificate = text != nullptr ? PEM_read_bio_X509(text, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(text);
    if (certificate == nullptr) {
        const unsigned long code = ERR_get_error();
        char reason[256] = "it is no X.509 certificate";
        if (code != 0)
            ERR_error_string_n(code, reason, sizeof(reason));
        ERR_clear_error();
        return fmt::format("the host's certificate could not be read: {}", reason);
    }
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate);
    const bool whole_bytes
        = key != nullptr && ((key->flags & ASN1_STRING_FLAG_BITS_LEFT) == 0 || (key->flags & 0x07) == 0);
    X509_free(certificate);
    if (!whole_bytes)
        return "the host's certificate has no public key that can be read";
    return std::nullopt;
}

} // namespace

int accept_certificate(freerdp* instance, const BYTE* pem, size_t length, const char*, UINT16, DWORD)
{
    rdpSettings* settings = instance->settings;
    Session& session = session_of(instance->context);
    if (auto unfit = certificate_unfit(pem, length)) {
        session.failure = std::move(unfit);
        return 0;
    }
    session.tls_up = true;
    settings->ServerPort = k_no_port;
    if (session.adopted_hostname == nullptr && session.target_name == nullptr && !session.server.empty()) {
        char* name = ::strdup(session.server.c_str());
        if (name != nullptr) {
            session.settings = settings;
            session.adopted_hostname = settings->ServerHostname;
            settings->ServerHostname = name;
        }
    }
    return 1;
}

} // namespace stallwick::rdp_module
