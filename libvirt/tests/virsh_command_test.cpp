/*
 * Checks what is settled before a remote virsh is run: the command text sent to the host's shell,
 * and which addresses, hosts and users are accepted. The cases are plain tables of input and
 * expected result, with no process started and no host reached.
 */
#include "libvirt/virsh_command.hpp"

#include <gtest/gtest.h>

using namespace stallwick::libvirt;
using stallwick::libvirt::LibvirtHost;
using stallwick::provider::ProviderErrorKind;

TEST(RemoteVirshText, QuotesTheAddressAndEveryArgument)
{
    // The remote shell splits the text again, so the guest name with spaces and a semicolon must
    // arrive as one quoted word, while plain words such as dominfo stay bare.
    EXPECT_EQ(remote_virsh_text("qemu:///system", { "dominfo", "my guest; rm -rf /" }),
        "LC_ALL=C virsh -c qemu:///system dominfo 'my guest; rm -rf /'");
    EXPECT_EQ(remote_virsh_text("test:///default", {}), "LC_ALL=C virsh -c test:///default");
}

TEST(CheckVirshHost, RefusesBadAddressHostAndUserInThatOrder)
{
    struct Case {
        std::string uri;
        std::optional<std::string> host;
        std::optional<std::string> user;
        std::optional<std::string> text; // none: accepted
    };
    const Case cases[] = {
        { "qemu:///system", std::nullopt, std::nullopt, std::nullopt },
        { "qemu:///system", std::nullopt, "-bad user", std::nullopt }, // without a host nothing more counts
        { "qemu:///system", "h.example", "admin.ops_1", std::nullopt },
        { "qemu:///system", "fe80::1", std::nullopt, std::nullopt },
        { "QEMU:///system", "-x", "-y",
            "\"QEMU:///system\" is not a libvirt address Stallwick will use (such as qemu:///system)" },
        { "qemu+ssh://h/system", std::nullopt, std::nullopt,
            "\"qemu+ssh://h/system\" is not a libvirt address Stallwick will use (such as qemu:///system)" },
        { "qemu:///system", "-oProxyCommand=x", "-y", "\"-oProxyCommand=x\" is not a host name or address" },
        { "qemu:///system", "h", "-oProxyCommand=x", "the SSH user name has characters Stallwick will not send" },
        { "qemu:///system", "h", std::string(65, 'u'), "the SSH user name has characters Stallwick will not send" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.host.value_or("-") + " " + c.user.value_or("-"));
        LibvirtHost remote { { .host = c.host, .user = c.user }, c.uri };
        auto checked = check_virsh_host(remote);
        if (!c.text) {
            EXPECT_TRUE(checked) << checked.error().text;
            continue;
        }
        // Stops the test, since there is no error to read from a check that passed.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, ProviderErrorKind::invalid);
        EXPECT_EQ(checked.error().text, *c.text);
    }
}

TEST(LibvirtHost, HostlessUriRule)
{
    const std::pair<std::string, bool> cases[] = {
        { "qemu:///system", true },
        { "qemu:///session", true },
        { "test:///default", true },
        { "lxc:///", true },
        { "xen4:///a/b-c_d.e", true },
        { "qemu:///" + std::string(200, 's'), true },
        { "qemu:///" + std::string(201, 's'), false },
        { ":///system", false },
        { "QEMU:///system", false },
        { "qemu+ssh:///system", false },
        { "qemu://host/system", false },
        { "qemu:///system?socket=/x", false },
        { "qemu:///sys tem", false },
        { "qemu", false },
        { "", false },
    };
    for (const auto& [text, hostless] : cases)
        EXPECT_EQ(stallwick::libvirt::is_hostless_uri(text), hostless) << text;
}
