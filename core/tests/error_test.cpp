/*
 * Checks what a CoreError tells the user and which short kind name it reports, by running one
 * table of cases through display_text and kind_name. A wrapped provider error reports the
 * provider's own kind, such as not_found, whereas both wrapped metrics errors report plain
 * metrics, whatever went wrong inside.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using core::CoreError;

TEST(CoreErrors, TextsAndKindNames)
{
    struct Case {
        CoreError error;
        const char* text;
        const char* kind;
    };
    const Case cases[] = {
        { CoreError::read_only("lab"), "connection \"lab\" is read-only; nothing was changed", "read_only" },
        { CoreError::needs_confirmation("stopping loses unsaved work."),
            "this needs to be confirmed first: stopping loses unsaved work.", "needs_confirmation" },
        { CoreError::busy("alpha/vm/100"), "alpha/vm/100 is busy with another change", "busy" },
        { CoreError::config("bad"), "bad", "config" },
        { CoreError::secret("no secret"), "no secret", "secret" },
        { CoreError::needs_login("sign in"), "sign in", "needs_login" },
        { CoreError(provider::ProviderError::invalid("nothing to change")), "nothing to change", "invalid" },
        { CoreError(provider::ProviderError::not_found("guest x")), "not found: guest x", "not_found" },
        { CoreError(metrics::MetricsError::database("disk I/O error")),
            "the record of readings could not be used: disk I/O error", "metrics" },
        { CoreError(metrics::MetricsError::message("plain")), "plain", "metrics" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display_text(), c.text);
        EXPECT_EQ(c.error.kind_name(), c.kind);
    }
    // Copy-initialisation compiles only while a ProviderError converts implicitly to CoreError;
    // making that conversion explicit breaks this line. The check below shows that the original
    // error is kept whole inside.
    CoreError lifted = provider::ProviderError::timeout("t");
    EXPECT_EQ(lifted.provider_error, provider::ProviderError::timeout("t"));
}
