/*
 * Checks how secrets are named, stored and read back, in memory and through the desktop's Secret
 * Service. The keyring tests start a SecretServicePeer and let a CredentialStore talk to it, and
 * they are skipped where the peer cannot run. They follow the order in which a value is looked
 * for, environment variable first and keyring second, and keep two outcomes apart: a secret that
 * is not there is a success without a value, while a keyring that is absent or locked is an error.
 */
#include "core/secrets.hpp"
#include "core/smtp_send.hpp"

#include "testing/scoped_environment.hpp"
#include "testing/secret_service.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::core;

// Letters become capitals, digits stay, and any other character in these keys becomes one
// underscore. It is one for each character, not for each byte: the two-byte letter in the last key
// and the blank after it give two underscores, not three. Different keys can therefore share a
// variable, as my-lab and my_lab do.
TEST(SecretKeys, EnvironmentNamesFollowOneRule)
{
    struct Case {
        std::string key;
        std::string variable;
    };
    const Case cases[] = {
        { "my-lab", "STALLWICK_SECRET_MY_LAB" },
        { "my_lab", "STALLWICK_SECRET_MY_LAB" },
        { "Lab2", "STALLWICK_SECRET_LAB2" },
        { console_login_key("lab"), "STALLWICK_SECRET_LAB_CONSOLE" },
        { std::string(k_mail_password_key), "STALLWICK_SECRET__GKYYPI_IKLA" },
        { "caf\xc3\xa9 x", "STALLWICK_SECRET_CAF__X" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(secret_env_var(c.key), c.variable);
}

// A login is kept as one JSON text with the user first. Reading is lenient about order, spacing
// and extra fields, but a missing field, a password that is not a string or text after the closing
// brace gives no login at all. The debug text must never show the password.
TEST(SecretKeys, ConsoleLogins)
{
    ConsoleLogin login { "CORP\\ann", "p\"w" };
    auto text = console_login_text(login);
    EXPECT_EQ(text, R"({"user":"CORP\\ann","password":"p\"w"})");
    EXPECT_EQ(parse_console_login(text), login);
    EXPECT_EQ(parse_console_login(R"( { "password" : "x", "extra": 1, "user": "u" } )"), (ConsoleLogin { "u", "x" }));
    EXPECT_EQ(parse_console_login(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_console_login("not json"), std::nullopt);
    EXPECT_EQ(parse_console_login(R"({"user":"u"})"), std::nullopt);
    EXPECT_EQ(parse_console_login(R"({"user":"u","password":"p"} x)"), std::nullopt);
    EXPECT_EQ(parse_console_login(R"({"user":"u","password":5})"), std::nullopt);
    EXPECT_EQ(debug_text(login), "ConsoleLogin(CORP\\ann, password ***)");
}

// Storing again replaces the value, keys are case-sensitive, and removing a key that was never
// stored succeeds. An empty secret comes back as an empty string here, unlike in the keyring tests
// below.
TEST(MemorySecrets, KeepsExactlyWhatIsStored)
{
    MemorySecretStore store;
    EXPECT_EQ(store.read_secret("lab", std::stop_token {}).value(), std::nullopt);
    ASSERT_TRUE(store.store_secret("lab", "one", std::stop_token {}));
    ASSERT_TRUE(store.store_secret("lab", "two", std::stop_token {}));
    ASSERT_TRUE(store.store_secret("empty", "", std::stop_token {}));
    EXPECT_EQ(store.read_secret("lab", std::stop_token {}).value(), "two");
    EXPECT_EQ(store.read_secret("Lab", std::stop_token {}).value(), std::nullopt);
    EXPECT_EQ(store.read_secret("empty", std::stop_token {}).value(), "");
    ASSERT_TRUE(store.remove_secret("lab", std::stop_token {}));
    ASSERT_TRUE(store.remove_secret("never", std::stop_token {}));
    EXPECT_EQ(store.read_secret("lab", std::stop_token {}).value(), std::nullopt);
}

// The store is built before SetUp starts the peer, so it has to find the service when it is used
// and not when it is constructed. A skip or a failed assertion in SetUp keeps the test body from
// running. Members are destroyed in reverse order, so the store goes before the peer.
class KeyringSecrets : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = stallwick::testing::SecretServicePeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = stallwick::testing::SecretServicePeer::start();
        ASSERT_TRUE(started) << started.error();
        m_peer = std::move(*started);
    }
    std::unique_ptr<stallwick::testing::SecretServicePeer> m_peer;
    CredentialStore m_store;
};

TEST_F(KeyringSecrets, RoundTripThroughTheSecretService)
{
    EXPECT_EQ(m_store.read_secret("lab", std::stop_token {}).value(), std::nullopt);
    ASSERT_TRUE(m_store.store_secret("lab", "first", std::stop_token {}));
    ASSERT_TRUE(m_store.store_secret("lab", "s3cret w\xc3\xb6rd", std::stop_token {}));
    EXPECT_EQ(m_store.read_secret("lab", std::stop_token {}).value(), "s3cret w\xc3\xb6rd");
    ASSERT_TRUE(m_store.store_secret("blank", "", std::stop_token {}));
    // An empty secret reads back from the keyring store as no secret.
    EXPECT_EQ(m_store.read_secret("blank", std::stop_token {}).value(), std::nullopt);
    // A byte that is not valid UTF-8 comes back as the replacement character, EF BF BD. The
    // literals are split because b is a hexadecimal digit and would otherwise be read as part of
    // the escape.
    ASSERT_TRUE(m_store.store_secret("odd",
        "a\xff"
        "b",
        std::stop_token {}));
    EXPECT_EQ(m_store.read_secret("odd", std::stop_token {}).value(),
        "a\xef\xbf\xbd"
        "b");
    ASSERT_TRUE(m_store.remove_secret("lab", std::stop_token {}));
    ASSERT_TRUE(m_store.remove_secret("lab", std::stop_token {}));
    EXPECT_EQ(m_store.read_secret("lab", std::stop_token {}).value(), std::nullopt);
}

// The variable is taken as it stands, trailing blank included, and hides the keyring entry without
// changing it. Removing the secret therefore does not stop the variable from answering, and an
// empty variable counts as not set, so the keyring is asked again.
TEST_F(KeyringSecrets, TheEnvironmentVariableWins)
{
    stallwick::testing::ScopedEnvironment env;
    ASSERT_TRUE(m_store.store_secret("my-lab", "stored", std::stop_token {}));
    env.set("STALLWICK_SECRET_MY_LAB", "from the environment ");
    EXPECT_EQ(m_store.read_secret("my-lab", std::stop_token {}).value(), "from the environment ");
    EXPECT_EQ(m_store.read_secret("my_lab", std::stop_token {}).value(), "from the environment ");
    ASSERT_TRUE(m_store.remove_secret("my-lab", std::stop_token {}));
    EXPECT_EQ(m_store.read_secret("my-lab", std::stop_token {}).value(), "from the environment ");
    env.set("STALLWICK_SECRET_MY_LAB", "");
    ASSERT_TRUE(m_store.store_secret("my-lab", "stored again", std::stop_token {}));
    EXPECT_EQ(m_store.read_secret("my-lab", std::stop_token {}).value(), "stored again");
    env.set("STALLWICK_SECRET__GKYYPI_IKLA", "mail");
    EXPECT_EQ(m_store.read_secret(k_mail_password_key, std::stop_token {}).value(), "mail");
}

TEST(KeyringMissing, FailsWithKindSecret)
{
    if (auto why = stallwick::testing::SecretServicePeer::why_unavailable())
        GTEST_SKIP() << *why;
    auto peer = stallwick::testing::SecretServicePeer::start(stallwick::testing::SecretServicePeer::Keyring::absent);
    ASSERT_TRUE(peer) << peer.error();
    CredentialStore store;
    auto read = store.read_secret("lab", std::stop_token {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CoreErrorKind::secret);
    EXPECT_NE(read.error().display_text().find("Secret Service"), std::string::npos) << read.error().display_text();
}

// The mail password as the keyring has it: a keyring that is down or locked is the answer, never
// a password that is simply not there.
TEST(MailPassword, TellsWhatTheKeyringSays)
{
    using stallwick::testing::SecretServicePeer;
    if (auto why = SecretServicePeer::why_unavailable())
        GTEST_SKIP() << *why;
    Email email;
    email.user = "alerts";
    // One store serves the whole test, although the service behind it is first absent, then
    // running, then locked.
    CredentialStore store;
    {
        // The inner block ends this peer before the next one starts.
        auto bus = SecretServicePeer::start(SecretServicePeer::Keyring::absent);
        ASSERT_TRUE(bus) << bus.error();
        auto down = mail_password(email, store, std::stop_token {});
        ASSERT_FALSE(down);
        EXPECT_EQ(down.error().kind, CoreErrorKind::secret);
        EXPECT_TRUE(down.error().display_text().starts_with(
            "the mail password could not be read: the Secret Service is not available: "))
            << down.error().display_text();
        // No user: nothing to sign in with, and the keyring is not asked.
        Email anonymous;
        anonymous.user = "  ";
        auto none = mail_password(anonymous, store, std::stop_token {});
        ASSERT_TRUE(none) << none.error().display_text();
        EXPECT_FALSE(none->has_value());
    }
    auto peer = SecretServicePeer::start();
    ASSERT_TRUE(peer) << peer.error();
    // The keyring answers now but holds no password: a success without a value, unlike the failure
    // above.
    auto missing = mail_password(email, store, std::stop_token {});
    ASSERT_TRUE(missing) << missing.error().display_text();
    EXPECT_FALSE(missing->has_value());
    ASSERT_TRUE(store.store_secret(k_mail_password_key, "p", std::stop_token {}));
    EXPECT_EQ(mail_password(email, store, std::stop_token {}).value(), "p");

    auto locked = (*peer)->lock();
    ASSERT_TRUE(locked) << locked.error();
    // The password was readable a moment ago, so only the lock can explain the failure, and the
    // message must name it.
    auto unread = mail_password(email, store, std::stop_token {});
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().display_text().starts_with(
        "the mail password could not be read: the Secret Service could not read the secret: the keyring is locked"))
        << unread.error().display_text();
}
