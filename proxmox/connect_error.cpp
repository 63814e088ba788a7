/*
 * Sorts a failed request into untrusted, timeout or unreachable. Certificate failures get a
 * wording chosen by the problem found. The others carry the error's whole chain of causes.
 */
#include "proxmox/connect_error.hpp"

#include <fmt/format.h>

namespace stallwick::proxmox {

namespace {

std::string untrusted_text(const HttpError& error)
{
    // Calling back() on an empty list would be undefined, hence the fixed text.
    std::string detail = error.causes.empty() ? std::string("unknown reason") : error.causes.back();
    // A certificate error with no recorded problem counts as other and gets the general wording at
    // the end.
    switch (error.certificate.value_or(CertificateProblem::other)) {
    case CertificateProblem::unknown_issuer:
        return std::string(k_unknown_issuer_text);
    case CertificateProblem::fingerprint_mismatch:
        // The refusal names the fingerprint the server shows now.
        if (detail.starts_with(k_pin_mismatch_prefix))
            return detail;
        // The last cause lacks the prefix here, so the text keeps the usual opening but names no
        // fingerprint.
        return fmt::format("{}another certificate", k_pin_mismatch_prefix);
    case CertificateProblem::name_mismatch:
        return fmt::format("it is not made out for {}", error.host);
    case CertificateProblem::expired:
        return "it has expired";
    case CertificateProblem::not_yet_valid:
        return "it is not valid yet";
    case CertificateProblem::other:
        break;
    }
    return fmt::format("it was refused: {}", detail);
}

} // namespace

provider::ProviderError connect_error_text(const HttpError& error)
{
    switch (error.kind) {
    case HttpErrorKind::certificate:
        return provider::ProviderError::untrusted(untrusted_text(error));
    case HttpErrorKind::timeout:
        return provider::ProviderError::timeout(error.chain_text());
    case HttpErrorKind::bad_request:
    case HttpErrorKind::unreachable:
    case HttpErrorKind::bad_answer:
        break;
    }
    // bad_request and bad_answer end here too, as unreachable.
    return provider::ProviderError::unreachable(error.chain_text());
}

} // namespace stallwick::proxmox
