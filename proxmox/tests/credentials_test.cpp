/*
 * Checks the text rules around signing in: which strings pass as an API token, what the printed
 * forms of a token and a password show, and how a host and port become the API's base URL. The
 * token and URL tests run tables of cases through a single call, and a refusal must carry an exact
 * kind and text, since callers get both. A malformed token is an auth error, while a malformed
 * host counts as unreachable. Nothing here opens a connection.
 */
#include "proxmox/api_url.hpp"
#include "proxmox/credentials.hpp"

#include <gtest/gtest.h>
#include <sstream>

using namespace stallwick;
using namespace stallwick::proxmox;
using provider::ProviderErrorKind;

TEST(ApiToken, ShapeCheck)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    // The case with a zero byte passes its length, 19, because a std::string built from the
    // literal alone would end at the zero: 12 characters up to '=', then "sec", the zero and
    // "ret".
    const Case cases[] = {
        { "root@pam!ci=0b2d6c3e-1111-2222-3333-444455556666", true }, { "a@b!c=d", true },
        { "a!b@c=d", true }, // only presence before '=' is asked for
        { "root@pam!ci=se=cret", true }, // the secret may hold '='
        { "root@pam!ci=s\xc3\xa9", true }, // non-ASCII is neither space nor control
        { "root@pam!ci", false }, // no '='
        { "root@pam!ci=", false }, // nothing after '='
        { "root@pam=x!y", false }, // '!' only after the first '='
        { "root!ci=x@y", false }, // '@' only after the first '='
        { "=secret", false }, { "root@pam!ci=sec ret", false }, { " root@pam!ci=secret", false },
        { "root@pam!ci=secret\n", false }, { "root@pam!ci=sec\tret", false }, { "root@pam!ci=sec\x7fret", false },
        { std::string("root@pam!ci=sec\0ret", 19), false },
        { "root@pam!ci=sec\xc2\x85ret", false }, // U+0085, a control character of the C1 set
        { "root@pam!ci=sec\xc2\x9fret", false }, // U+009F
        { "root@pam!ci=sec\xc2\xa0ret", true }, // U+00A0 is past the C1 set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = check_api_token(c.text);
        if (c.accepted) {
            EXPECT_TRUE(got);
        } else {
            // A fatal check, because error() may be read only when the call has failed; it also
            // ends the whole test, so later cases are not run.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, ProviderErrorKind::auth);
            EXPECT_EQ(got.error().text, "an API token looks like user@realm!name=secret");
        }
    }
}

TEST(Credentials, PrintedFormsHideTheSecret)
{
    EXPECT_EQ(debug_text(ApiToken { "root@pam!ci=topsecret" }), "ApiToken(root@pam!ci=***)");
    // The cut is at the first '=', so a secret that itself holds '=' shows no part of itself.
    EXPECT_EQ(debug_text(ApiToken { "root@pam!ci=top=secret" }), "ApiToken(root@pam!ci=***)");
    // Without '=' the whole text may be the secret.
    EXPECT_EQ(debug_text(ApiToken { "topsecret" }), "ApiToken(?=***)");
    EXPECT_EQ(debug_text(Password { "root@pam", "hunter2" }), "Password(root@pam, ***)");
    // An empty password prints the same stars as a set one, so the output does not tell them
    // apart.
    EXPECT_EQ(debug_text(Password { "root@pam", "" }), "Password(root@pam, ***)");
    EXPECT_EQ(debug_text(Credentials { Password { "u", "p" } }), "Password(u, ***)");
    EXPECT_EQ(debug_text(Credentials { ApiToken { "u@r!n=s" } }), "ApiToken(u@r!n=***)");

    std::ostringstream out;
    out << ApiToken { "root@pam!ci=topsecret" } << ' ' << Password { "root@pam", "hunter2" };
    EXPECT_EQ(out.str().find("topsecret"), std::string::npos);
    EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
    EXPECT_NE(out.str().find("***"), std::string::npos);
}

TEST(ApiBaseUrl, BuildsTheUrlOrRefusesTheHost)
{
    struct Case {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> url;
    };
    // The length limit is tested from both sides: 253 characters pass and 254 do not. An IPv6
    // address comes with its brackets on, and port 0 is not refused.
    const Case cases[] = {
        { "pve.lab", 8006, "https://pve.lab:8006/api2/json" },
        { "10.0.0.2", 443, "https://10.0.0.2:443/api2/json" },
        { "[fe80::1]", 8007, "https://[fe80::1]:8007/api2/json" },
        { "h", 0, "https://h:0/api2/json" },
        { std::string(253, 'a'), 65535, "https://" + std::string(253, 'a') + ":65535/api2/json" },
        { std::string(254, 'a'), 8006, std::nullopt },
        { "", 8006, std::nullopt },
        { "pve.lab/evil", 8006, std::nullopt },
        { "user@pve", 8006, std::nullopt },
        { "pve lab", 8006, std::nullopt },
        { "pve_lab", 8006, std::nullopt },
        { "p\xc3\xa9", 8006, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto got = api_base_url(c.host, c.port);
        if (c.url) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, *c.url);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, ProviderErrorKind::unreachable);
            EXPECT_EQ(got.error().text, "\"" + c.host + "\" is not a host name or address");
        }
    }
}
