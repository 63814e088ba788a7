/*
 * Checks two steps of turning saved connection settings into a Hyper-V provider. One group of
 * tests passes settings through the check and compares the refusal text or the cleaned-up values.
 * The other builds a whole provider and inspects it without any host present.
 */
#include "hyperv/connection.hpp"
#include "hyperv/hyperv_provider.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::provider;

namespace {

// A SHA-256 digest is 32 bytes, which unpadded base64 writes as 43 characters, so this key has a
// valid length.
const std::string k_key = "SHA256:" + std::string(43, 'A');

// An empty result means the settings were accepted. A wrong error kind is reported without
// stopping, so the caller still compares the text.
std::string refusal(hyperv::ConnectionSettings settings)
{
    auto checked = hyperv::check_connection_settings(settings);
    if (checked)
        return "";
    EXPECT_EQ(checked.error().kind, ProviderErrorKind::invalid);
    return checked.error().text;
}

} // namespace

TEST(HypervConnection, ChecksHostUserAndFingerprint)
{
    EXPECT_EQ(refusal({ " hv01 ", " admin ", 0, "  " + k_key + " ", "/tmp" }), "");
    EXPECT_EQ(refusal({ "-hv", "", 22, std::nullopt, "/tmp" }), "\"-hv\" is not a host name or address");
    EXPECT_EQ(refusal({ "", "", 22, std::nullopt, "/tmp" }), "\"\" is not a host name or address");
    EXPECT_EQ(refusal({ "hv01", "CORP\\admin", 22, std::nullopt, "/tmp" }),
        "the SSH user name may hold letters, digits, . - and _ only (for a domain user, set it up as "
        "user@domain in your SSH config)");
    EXPECT_EQ(
        refusal({ "hv01", "", 22, "SHA256:short", "/tmp" }), "the saved SSH fingerprint is not of the form SHA256:...");

    // Port 0 stands for no choice and comes back as 22. Spaces around host, user and fingerprint
    // are gone from the checked values.
    auto checked = hyperv::check_connection_settings({ " hv01 ", " admin ", 0, " " + k_key, "/tmp" });
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->host, "hv01");
    EXPECT_EQ(checked->port, 22);
    EXPECT_EQ(checked->fingerprint, k_key);
    EXPECT_EQ(checked->user_label, "admin@hv01 (SSH)");
}

TEST(HypervConnection, BuildsAProviderWithoutReachingTheHost)
{
    // Nothing listens on the reserved address: building must not try.
    auto built = hyperv::hyperv_from_connection({ "192.0.2.1", "admin", 0, std::nullopt, "/tmp" });
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ((*built)->kind(), ProviderKind::hyperv);
    EXPECT_EQ((*built)->disk_formats(), std::vector<std::string> { "vhdx" });
    auto* provider = dynamic_cast<hyperv::HyperVProvider*>(built->get());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->remote().host, "192.0.2.1");
    EXPECT_EQ(provider->remote().port, 22);
    // No process id means that building has started no session process.
    EXPECT_FALSE(provider->session().process_id());

    auto refused = hyperv::hyperv_from_connection({ "hv01", "CORP\\admin", 22, std::nullopt, "/tmp" });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::invalid);
}
