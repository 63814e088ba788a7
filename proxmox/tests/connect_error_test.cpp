/*
 * Checks the error kind and the sentence that connect_error_text derives from an HttpError. One
 * table feeds one loop, and each row is converted and compared on both results, so a reworded
 * message or a changed kind fails here. The certificate rows expect untrusted whatever the
 * problem, while an answer that cannot be read and a request that cannot be made both count as
 * unreachable.
 */
#include "proxmox/connect_error.hpp"

#include <gtest/gtest.h>

using stallwick::provider::ProviderErrorKind;
using namespace stallwick::proxmox;

TEST(ConnectErrorText, NamesTheCauseByKind)
{
    struct Case {
        const char* name;
        HttpError error;
        ProviderErrorKind kind;
        std::string_view text;
    };
    // Rows built here share one step and one detail, so it is the problem value that picks their
    // wording. Only the "other refusal" row expects "openssl's words" in its text. For a pin
    // mismatch this detail holds no fingerprint, which is why that row ends in "another
    // certificate".
    auto refused = [](CertificateProblem problem) {
        return HttpError { HttpErrorKind::certificate, "pve.test",
            { "TLS handshake with pve.test:8006", "openssl's words" }, problem };
    };
    const Case cases[] = {
        { "unknown issuer", refused(CertificateProblem::unknown_issuer), ProviderErrorKind::untrusted,
            "it is not signed by an authority this computer trusts. Check the server's fingerprint and save it "
            "with the connection" },
        { "pin mismatch",
            { HttpErrorKind::certificate, "pve.test",
                { "TLS handshake with pve.test:8006",
                    "certificate fingerprint changed: the server now shows 00:0A:FF" },
                CertificateProblem::fingerprint_mismatch },
            ProviderErrorKind::untrusted, "certificate fingerprint changed: the server now shows 00:0A:FF" },
        { "pin mismatch, certificate unread", refused(CertificateProblem::fingerprint_mismatch),
            ProviderErrorKind::untrusted, "certificate fingerprint changed: the server now shows another certificate" },
        { "other name", refused(CertificateProblem::name_mismatch), ProviderErrorKind::untrusted,
            "it is not made out for pve.test" },
        { "expired", refused(CertificateProblem::expired), ProviderErrorKind::untrusted, "it has expired" },
        { "not yet valid", refused(CertificateProblem::not_yet_valid), ProviderErrorKind::untrusted,
            "it is not valid yet" },
        { "other refusal", refused(CertificateProblem::other), ProviderErrorKind::untrusted,
            "it was refused: openssl's words" },
        { "timeout", { HttpErrorKind::timeout, "pve.test", { "connecting to pve.test:8006", "no answer within 15 s" } },
            ProviderErrorKind::timeout, "connecting to pve.test:8006: no answer within 15 s" },
        { "refused",
            { HttpErrorKind::unreachable, "pve.test", { "connecting to pve.test:8006", "connection refused" } },
            ProviderErrorKind::unreachable, "connecting to pve.test:8006: connection refused" },
        { "bad answer",
            { HttpErrorKind::bad_answer, "pve.test", { "reading the answer of pve.test:8006", "bad version" } },
            ProviderErrorKind::unreachable, "reading the answer of pve.test:8006: bad version" },
        { "bad request", { HttpErrorKind::bad_request, "", { "\"x\" is not an https:// address" } },
            ProviderErrorKind::unreachable, "\"x\" is not an https:// address" },
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. The checks are EXPECT, so one wrong row does not
        // hide the rows after it.
        SCOPED_TRACE(c.name);
        auto got = connect_error_text(c.error);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.text, c.text);
    }
}
