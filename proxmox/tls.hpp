#pragma once

// TLS client settings for the HTTPS interfaces of Proxmox servers.
//
// A server's certificate is checked in exactly one of three ways; there is no
// way to turn the check off:
//   - SystemRoots: the chain must lead to an authority this computer trusts,
//     and the certificate must be made out for the host that was asked for;
//   - PinnedCertificate: the SHA-256 of the server's end-entity certificate
//     (its DER bytes) must equal the pin; chain, names and dates are not
//     looked at;
//   - RecordVerifier: every certificate is accepted and its SHA-256 is
//     recorded, for showing to the user before a connection is saved.
// In every case OpenSSL still checks the handshake's signatures with the
// certificate's key, so the server must hold the matching private key.

#include "provider-api/error.hpp"
#include "proxmox/fingerprint.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace stallwick::proxmox {

// SHA-256 of DER bytes, as a pin compares and a RecordVerifier records it.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

// The `seen` slot of a RecordVerifier: the last fingerprint recorded, under a
// lock. The verifier may write from any thread of the run time.
class SeenCertificate {
public:
    void record(const Fingerprint& fingerprint);
    std::optional<Fingerprint> get() const;

private:
    mutable std::mutex m_mutex;
    std::optional<Fingerprint> m_fingerprint;
};

struct SystemRoots { };

struct PinnedCertificate {
    Fingerprint pin {};
};

// Accepts every certificate without looking at its issuer, names or dates;
// each time it is asked it replaces what `seen` holds with the SHA-256 of the
// end-entity certificate.
struct RecordVerifier {
    std::shared_ptr<SeenCertificate> seen;

    void verify(std::span<const std::uint8_t> end_entity_der) const;
};

using ServerCheck = std::variant<SystemRoots, PinnedCertificate, RecordVerifier>;

// The refusal of a pinned handshake, followed by the fingerprint text of the
// certificate the server showed instead.
inline constexpr std::string_view k_pin_mismatch_prefix = "certificate fingerprint changed: the server now shows ";

// Why a server's certificate was refused during a handshake.
enum class CertificateProblem : std::uint8_t {
    unknown_issuer, // no chain to a trusted authority (self-signed included)
    name_mismatch, // not made out for the host that was asked for
    expired,
    not_yet_valid,
    fingerprint_mismatch, // SHA-256 differs from the pin
    other,
};

struct TlsState;

// Ready-made client settings; cheap to copy (copies share one OpenSSL
// context). Connections made from them keep them alive.
class TlsConfig {
public:
    const ServerCheck& check() const;
    const std::shared_ptr<const TlsState>& state() const { return m_state; }

private:
    explicit TlsConfig(std::shared_ptr<const TlsState> state)
        : m_state(std::move(state))
    {
    }
    friend std::expected<TlsConfig, provider::ProviderError> make_tls_config(ServerCheck check);

    std::shared_ptr<const TlsState> m_state;
};

// Settings with the given check, TLS 1.2 or later. Fails with kind unreachable
// when OpenSSL cannot make a context, invalid for a RecordVerifier without a
// slot, or, for SystemRoots, untrusted "this computer has no trusted
// certificate authorities" when none can be found.
std::expected<TlsConfig, provider::ProviderError> make_tls_config(ServerCheck check);

// The settings of a saved connection: the pin when there is one, else the
// system's trusted authorities.
std::expected<TlsConfig, provider::ProviderError> tls_config_for(const std::optional<Fingerprint>& pin);

struct RecordingTls {
    TlsConfig config;
    std::shared_ptr<SeenCertificate> seen;
};

// Settings whose check is a RecordVerifier with a fresh, empty slot, and a
// shared handle on that slot.
std::expected<RecordingTls, provider::ProviderError> recording_tls_config();

} // namespace stallwick::proxmox
