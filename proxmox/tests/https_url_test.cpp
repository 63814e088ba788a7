/*
 * Pins how an address is cut into host, port and request target, which addresses are refused, and
 * the exact text of each refusal. The parser tests walk tables of addresses and compare whole
 * results, so a changed default port or a changed message fails at once. The last test checks the
 * masking of user information by itself, the same masking that the refusal texts show.
 */
#include "proxmox/https_url.hpp"

#include <gtest/gtest.h>

#include <optional>

using stallwick::provider::ProviderError;
using stallwick::provider::ProviderErrorKind;
using stallwick::proxmox::HttpsUrl;
using stallwick::proxmox::parse_https_url;

TEST(ParseHttpsUrl, SplitsHostPortAndTarget)
{
    struct Case {
        std::string_view url;
        HttpsUrl expected;
    };
    const Case cases[] = {
        { "https://pve.example.test:8006/api2/json/version", { "pve.example.test", 8006, "/api2/json/version" } },
        { "https://10.0.0.5:8007/api2/json?x=1&y=2", { "10.0.0.5", 8007, "/api2/json?x=1&y=2" } },
        { "https://[fe80::1]:8006/api2/json", { "[fe80::1]", 8006, "/api2/json" } },
        { "https://[::1]/", { "[::1]", 443, "/" } },
        { "https://host", { "host", 443, "/" } },
        { "https://host:1?q", { "host", 1, "/?q" } },
        { "https://host:65535/a#fragment", { "host", 65535, "/a" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parse_https_url(c.url);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(ParseHttpsUrl, RefusesWhatCannotBeSentSafely)
{
    struct Case {
        std::string_view url;
        std::string_view text;
    };
    const Case cases[] = {
        { "http://host:8006/", "\"http://host:8006/\" is not an https:// address" },
        { "host:8006", "\"host:8006\" is not an https:// address" },
        { "https://host:8006/a b", "\"https://host:8006/a b\" holds a space or a control character" },
        { "https://host:8006/a\r\nX-Evil: 1",
            "\"https://host:8006/a\r\nX-Evil: 1\" holds a space or a control character" },
        // A password in the address is never printed.
        { "https://user:pw@host/", "\"https://***@host/\" carries user information" },
        { "http://user:pw@host:8006/", "\"http://***@host:8006/\" is not an https:// address" },
        { "https://user:pw@host/a b", "\"https://***@host/a b\" holds a space or a control character" },
        { "https://:8006/", "\"https://:8006/\" has no host" },
        { "https:///x", "\"https:///x\" has no host" },
        { "https://host:0/", "\"https://host:0/\" has no valid port" },
        { "https://host:65536/", "\"https://host:65536/\" has no valid port" },
        { "https://host:/", "\"https://host:/\" has no valid port" },
        { "https://host:80x/", "\"https://host:80x/\" has no valid port" },
        { "https://fe80::1:8006/", "\"https://fe80::1:8006/\" has no valid host (an IPv6 address needs brackets)" },
        { "https://[fe80::1/", "\"https://[fe80::1/\" has no valid host" },
        { "https://[]:8006/", "\"https://[]:8006/\" has no valid host" },
        { "https://[::1]x/", "\"https://[::1]x/\" has no valid host" },
        { "https://[::1]:/", "\"https://[::1]:/\" has no valid port" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parse_https_url(c.url);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ProviderErrorKind::invalid);
        EXPECT_EQ(got.error().text, c.text);
    }
}

TEST(ParseHttpOrHttpsUrl, TakesPlainAddressesOnlyWhenAsked)
{
    using stallwick::proxmox::parse_http_or_https_url;
    struct Case {
        std::string_view url;
        HttpsUrl expected;
    };
    // The fourth field is true for plain http, where a missing port becomes 80 instead of 443.
    const Case cases[] = {
        { "http://hooks.example.test/a?b", { "hooks.example.test", 80, "/a?b", true } },
        { "http://127.0.0.1:8080", { "127.0.0.1", 8080, "/", true } },
        { "https://hooks.example.test/a", { "hooks.example.test", 443, "/a", false } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parse_http_or_https_url(c.url);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.expected);
    }
    EXPECT_EQ(parse_http_or_https_url("ftp://x/").error(),
        ProviderError::invalid("\"ftp://x/\" is not an https:// or http:// address"));
    EXPECT_EQ(parse_http_or_https_url("http://a b/").error(),
        ProviderError::invalid("\"http://a b/\" holds a space or a control character"));
    EXPECT_EQ(
        parse_https_url("http://host/").error(), ProviderError::invalid("\"http://host/\" is not an https:// address"));
}

TEST(ShownUrl, HidesOnlyTheUserInformationBeforeTheHost)
{
    using stallwick::proxmox::shown_url;
    const std::pair<std::string_view, std::string_view> cases[] = {
        { "https://user:pw@hooks.example.test/a", "https://***@hooks.example.test/a" },
        { "https://ops@[::1]:8443", "https://***@[::1]:8443" },
        { "http://a@b:c@host?x", "http://***@host?x" },
        { "user:pw@host/x", "***@host/x" },
        { "https://@host/", "https://***@host/" },
        { "https://host/a@b?c=d@e#f@g", "https://host/a@b?c=d@e#f@g" },
        { "https://host", "https://host" },
        { "", "" },
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ(shown_url(url), shown) << url;
}
