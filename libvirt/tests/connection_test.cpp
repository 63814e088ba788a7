/*
 * Checks how raw connection settings become either a local libvirt target or one reached over SSH,
 * and which settings are turned down. Accepted values are read back after trimming and defaulting;
 * refused ones are compared with the exact message the user gets. The label for a local connection
 * comes from the environment, so that test sets and unsets the variables itself.
 */
#include "libvirt/connection.hpp"

#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::provider;

namespace {

const std::string k_key = "SHA256:" + std::string(43, 'b');

} // namespace

TEST(LibvirtConnection, LocalAndSshSettings)
{
    stallwick::testing::ScopedEnvironment env;
    env.set("USER", "alice");
    // The blanks around "localhost" do not make it a remote host, and the SSH user name has no
    // part in the label here.
    auto local = libvirt::check_connection_settings({ " localhost ", "ignored", 0, std::nullopt, std::nullopt, "/d" });
    ASSERT_TRUE(local);
    EXPECT_EQ(local->uri, "qemu:///system");
    EXPECT_FALSE(local->ssh_host.has_value());
    EXPECT_EQ(local->user_label, "alice");
    env.unset("USER");
    env.set("USERNAME", "bob");
    EXPECT_EQ(libvirt::check_connection_settings({ "", "", 0, std::nullopt, std::nullopt, "/d" })->user_label, "bob");

    // Host, user and fingerprint lose their outer blanks, and port 0 becomes 22.
    auto ssh = libvirt::check_connection_settings({ " kvm1 ", " root ", 0, "qemu:///session", " " + k_key, "/d" });
    ASSERT_TRUE(ssh);
    EXPECT_EQ(ssh->ssh_host, "kvm1");
    EXPECT_EQ(ssh->ssh_user, "root");
    EXPECT_EQ(ssh->port, 22);
    EXPECT_EQ(ssh->fingerprint, k_key);
    EXPECT_EQ(ssh->user_label, "root@kvm1 (SSH)");
}

TEST(LibvirtConnection, Refusals)
{
    struct Case {
        libvirt::ConnectionSettings settings;
        std::string text;
    };
    // The last case is local, so a saved fingerprint is checked even where SSH is not used.
    const Case cases[] = {
        { { "kvm1", "", 22, "http://x", std::nullopt, "/d" },
            "\"http://x\" is not a libvirt address Stallwick will use (such as qemu:///system or qemu:///session)" },
        { { "-kvm1", "", 22, std::nullopt, std::nullopt, "/d" }, "\"-kvm1\" is not a host name or address" },
        { { "kvm1", "ro ot", 22, std::nullopt, std::nullopt, "/d" },
            "the SSH user name may hold letters, digits, . - and _ only" },
        { { "localhost", "", 0, std::nullopt, "SHA256:x", "/d" },
            "the saved SSH fingerprint is not of the form SHA256:..." },
    };
    for (const auto& c : cases) {
        auto built = libvirt::libvirt_from_connection(c.settings);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), ProviderError::invalid(c.text));
    }
    auto fine = libvirt::libvirt_from_connection({ "kvm1", "", 22, std::nullopt, std::nullopt, "/d" });
    ASSERT_TRUE(fine) << fine.error().text;
    EXPECT_EQ((*fine)->kind(), ProviderKind::libvirt);
}
