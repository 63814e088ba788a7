/*
 * Opens sessions from saved connection profiles, one kind of provider after another. Opening
 * checks only what can be known from the profile, the secret and the environment; the server is
 * first met by a read, so most tests need no server and compare the error text alone. Where
 * several things are wrong at once, the tests also fix which one is named first.
 */
#include "core/folders.hpp"
#include "core/open_session.hpp"

#include "fakes.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::core;
using stallwick::testing::run;

namespace {

// 32 bytes in hex, the length of a SHA-256 fingerprint. Only the form counts, as no test gets as
// far as a server's certificate.
const std::string k_pin
    = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// A profile in good order for a Proxmox server; the tests then spoil or replace single fields.
ConnectionProfile session_profile(provider::ProviderKind kind, std::string host = "pve.example.test")
{
    ConnectionProfile p;
    p.name = "lab";
    p.provider = kind;
    p.host = std::move(host);
    p.port = 8006;
    p.user = "root@pam";
    p.read_only = false;
    return p;
}

// Puts success and failure into one string, so that each check is a single comparison. The kind of
// the error comes before its text, and "(opened)" stands for success.
std::string failure(const ConnectionProfile& p, std::optional<std::string> secret)
{
    auto opened = open_session(p, std::move(secret), nullptr);
    if (opened)
        return "(opened)";
    return std::string(opened.error().kind_name()) + ": " + opened.error().display_text();
}

} // namespace

TEST(OpenSession, DemoOpensWithoutSecretFromAFreshLab)
{
    auto sink = std::make_shared<core::testing::RecordingSink>();
    auto p = session_profile(provider::ProviderKind::mock, "");
    auto first = open_session(p, std::nullopt, sink);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->name(), "lab");
    EXPECT_FALSE((*first)->is_read_only());
    EXPECT_EQ((*first)->provider().kind(), provider::ProviderKind::mock);
    const Change stop { change::Power { { "alpha", provider::GuestKind::vm, "100" }, provider::PowerAction::stop } };
    ASSERT_TRUE(run((*first)->run_change(stop, Confirmation::given, std::chrono::seconds(5))));
    EXPECT_EQ(sink->entries().at(0).connection, "lab");

    // The guest stopped through the first session is running here, so each demo session has a lab
    // of its own. The secret is accepted and makes no difference.
    auto second = open_session(p, "ignored", nullptr);
    ASSERT_TRUE(second);
    auto web = run((*second)->guest({ "alpha", provider::GuestKind::vm, "100" }));
    EXPECT_EQ(web->state, provider::PowerState::running());
}

// Each step mends the fault just reported and leaves or sets the next one, which shows the order:
// secret, fingerprint, form of the API token, host.
TEST(OpenSession, ProxmoxChecksInOrder)
{
    auto p = session_profile(provider::ProviderKind::proxmox);
    p.fingerprint = "not a fingerprint";
    EXPECT_EQ(failure(p, std::nullopt), "secret: no password or token is stored for \"lab\"");
    EXPECT_EQ(failure(p, "pw"), "config: the saved fingerprint of \"lab\" is not a SHA-256 fingerprint");
    // A fingerprint that is saved but empty is an error; it does not count as having none.
    p.fingerprint = "";
    EXPECT_EQ(failure(p, "pw"), "config: the saved fingerprint of \"lab\" is not a SHA-256 fingerprint");
    p.fingerprint = k_pin;
    // The "!" makes this an API token, which needs a realm before it.
    p.user = "rootpam!automation"; // no realm
    EXPECT_EQ(failure(p, "s3cret"), "auth: sign-in was refused: an API token looks like user@realm!name=secret");
    p.user = "root@pam!automation";
    p.host = "bad host";
    EXPECT_EQ(failure(p, "s3cret"), "unreachable: cannot reach the server: \"bad host\" is not a host name or address");
    p.host = "pve.example.test";
    // Opening sends nothing, so a host that does not exist opens all the same.
    EXPECT_EQ(failure(p, "s3cret"), "(opened)");
    // A Backup Server is checked the same way and opens its own provider.
    auto pbs = session_profile(provider::ProviderKind::pbs);
    pbs.fingerprint = k_pin;
    pbs.host = "bad host";
    EXPECT_EQ(failure(pbs, "pw"), "unreachable: cannot reach the server: \"bad host\" is not a host name or address");
    pbs.host = "pbs.example.test";
    auto opened = open_session(pbs, "pw", nullptr);
    ASSERT_TRUE(opened) << opened.error().display_text();
    EXPECT_EQ((*opened)->provider().kind(), provider::ProviderKind::pbs);
}

// The provider of a saved Proxmox VE connection, with its pin and either kind of
// sign-in; what is wrong with the server shows with the first read.
TEST(OpenSession, ProxmoxOpensAndTheFirstReadMeetsTheServer)
{
    // A port on this machine that nothing listens on, so the connection is refused at once. Zero
    // would mean that none was found.
    const auto port = stallwick::testing::free_loopback_port();
    ASSERT_NE(port, 0);
    struct Case {
        const char* name;
        std::string user;
    };
    const Case cases[] = {
        { "password", "root@pam" },
        { "API token", "root@pam!automation" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = session_profile(provider::ProviderKind::proxmox, "127.0.0.1");
        p.port = port;
        p.user = c.user;
        p.fingerprint = k_pin;
        auto opened = open_session(p, "s3cret", nullptr);
        ASSERT_TRUE(opened) << opened.error().display_text();
        EXPECT_EQ((*opened)->provider().kind(), provider::ProviderKind::proxmox);
        auto nodes = run((*opened)->nodes());
        ASSERT_FALSE(nodes);
        EXPECT_EQ(std::string(nodes.error().kind_name()) + ": " + nodes.error().display_text(),
            "unreachable: cannot reach the server: connecting to 127.0.0.1:" + std::to_string(port)
                + ": connection refused");
        // The secret must not turn up in a message that is shown to the user.
        EXPECT_EQ(nodes.error().display_text().find("s3cret"), std::string::npos);
    }
}

TEST(OpenSession, SshKindsNeedTheDataFolder)
{
    stallwick::testing::ScopedEnvironment env;
    // Names the data folder directly, so that the checks below do not depend on the machine's own
    // home folder.
    env.set("STALLWICK_DATA_DIR", "/tmp/stallwick-data");
    auto lv = session_profile(provider::ProviderKind::libvirt, "localhost");
    lv.uri = "qemu:///bad address";
    EXPECT_EQ(failure(lv, std::nullopt),
        "invalid: \"qemu:///bad address\" is not a libvirt address Stallwick will use (such as qemu:///system "
        "or qemu:///session)");
    // Without an address of its own the profile opens; only one that is given has to pass the
    // check.
    lv.uri.reset();
    EXPECT_EQ(failure(lv, std::nullopt), "(opened)"); // nothing is run until the first operation
    auto hv = session_profile(provider::ProviderKind::hyperv, "hv01");
    hv.user = "bad user";
    EXPECT_EQ(failure(hv, std::nullopt),
        "invalid: the SSH user name may hold letters, digits, . - and _ only (for a domain user, set it up as "
        "user@domain in your SSH config)");

    env.unset("STALLWICK_DATA_DIR");
    env.unset("XDG_CONFIG_HOME");
    env.unset("HOME");
    // With the variables gone a folder may still be found in some other way, so the error is
    // expected only when there is none. The Hyper-V profile still has its bad user name here,
    // which shows that the folder is checked first.
    if (!data_dir()) {
        EXPECT_EQ(failure(lv, std::nullopt), "config: cannot find the folder for Stallwick's own files");
        EXPECT_EQ(failure(hv, std::nullopt), "config: cannot find the folder for Stallwick's own files");
    }
    // The demo opens without a data folder.
    EXPECT_EQ(failure(session_profile(provider::ProviderKind::mock), std::nullopt), "(opened)");
}
