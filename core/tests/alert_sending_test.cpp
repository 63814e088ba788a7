/*
 * Exercises the alert sending settings from their text form to the stored copy. The first tests
 * work on values alone: writing and reading the JSON document, checking what is switched on,
 * screening a newly given web address, splitting recipients and asking whether a connection is
 * quiet. The SendingStoreTest cases then save through a metrics store in a scratch folder and load
 * the result back, so the reading and checking rules also show in what is stored. The last ones
 * bring in a second connection or a second process on the same file, where a save must keep the
 * parts somebody else changed in between.
 */
#include "core/alert_sending.hpp"

#include "metrics/metrics_store.hpp"
#include "testing/peer_process.hpp"

#include "testing/processes.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace stallwick::core {
namespace {

using metrics::MetricsStore;

// Both ways of sending are on and filled in so that the result passes validate_sending. The store
// tests rely on that when they save it or break one field of it.
Sending full_sending()
{
    Sending sending;
    sending.email = { true, "mail.example.test", 465, "tls", "alerts", "Alerts <alerts@example.test>",
        "ops@example.test, second@example.test" };
    sending.webhook = { true, "https://hooks.example.test/alerts" };
    // The largest signed 64-bit number, written out in full as 9223372036854775807 in the document
    // test below.
    sending.quiet = { { "lab", k_quiet_forever } };
    return sending;
}

// Compares whole strings, so a changed key order, an added space or a left-out default fails here
// even though the text would still read back to the same value.
TEST(SendingDocument, IsWrittenCompactInItsKeyOrder)
{
    EXPECT_EQ(sending_document(Sending {}),
        "{\"email\":{\"on\":false,\"server\":\"\",\"port\":587,\"security\":\"starttls\",\"user\":\"\",\"from\":\"\","
        "\"to\":\"\"},\"webhook\":{\"on\":false,\"url\":\"\"},\"quiet\":{}}");
    EXPECT_EQ(sending_document(full_sending()),
        "{\"email\":{\"on\":true,\"server\":\"mail.example.test\",\"port\":465,\"security\":\"tls\","
        "\"user\":\"alerts\",\"from\":\"Alerts <alerts@example.test>\",\"to\":\"ops@example.test, "
        "second@example.test\"},\"webhook\":{\"on\":true,\"url\":\"https://hooks.example.test/alerts\"},"
        "\"quiet\":{\"lab\":9223372036854775807}}");
}

// Reading does not validate: a server name with blanks and a line feed comes back untouched,
// because only the saving side refuses bad settings.
TEST(SendingDocument, ReadsBackWhatItWrote)
{
    Sending odd = full_sending();
    odd.email.server = " spaced \"quoted\" \\ \n";
    // A quote inside a map key needs escaping just as one inside a value does, and a time already
    // past must keep its sign.
    odd.quiet["other \"one\""] = -5;
    odd.quiet["ünïcode"] = 1700000000;
    EXPECT_EQ(read_sending_document(sending_document(odd)), odd);
}

// A document is taken whole or not at all. A missing key gives its default, but one wrong type or
// number makes the result empty instead of a half-read Sending.
TEST(SendingDocument, ReadsMissingKeysAsDefaultsAndRefusesDamagedDocuments)
{
    Sending email_on;
    email_on.email.on = true;
    Sending later_quiet;
    later_quiet.quiet["lab"] = 2;
    Sending unknown_keys;
    unknown_keys.webhook.url = "https://x.example.test/";

    struct Case {
        std::string name;
        std::string text;
        // Empty means that the text must be refused, which differs from a Sending full of
        // defaults.
        std::optional<Sending> sending;
    };
    // Repeated keys are treated by place: a connection named twice under quiet keeps the later
    // time, 2 here, while a repeated known key such as "on" or "email" refuses the document.
    // Inside an unknown key repeats do not matter, since its value is skipped. The quiet time
    // 9223372036854775808 is one more than a signed 64-bit number holds, so it is refused and not
    // cut down to fit.
    const Case cases[] = {
        { "empty object", "{}", Sending {} },
        { "only email on", R"({"email":{"on":true}})", email_on },
        { "quiet name twice keeps the later", R"({"quiet":{"lab":1,"lab":2}})", later_quiet },
        { "unknown keys skipped", R"({"extra":[{"on":1,"on":2}],"webhook":{"url":"https://x.example.test/","x":null}})",
            unknown_keys },
        { "white space around", " \n{}\n ", Sending {} },
        { "port too big", R"({"email":{"port":70000}})", std::nullopt },
        { "negative port", R"({"email":{"port":-1}})", std::nullopt },
        { "port as text", R"({"email":{"port":"25"}})", std::nullopt },
        { "on twice in email", R"({"email":{"on":true,"on":false}})", std::nullopt },
        { "on twice in webhook", R"({"webhook":{"on":true,"on":false}})", std::nullopt },
        { "email twice", R"({"email":{},"email":{}})", std::nullopt },
        { "quiet twice", R"({"quiet":{},"quiet":{}})", std::nullopt },
        { "text for a flag", R"({"email":{"on":"yes"}})", std::nullopt },
        { "null for a text", R"({"email":{"server":null}})", std::nullopt },
        { "quiet time with a fraction", R"({"quiet":{"lab":1.5}})", std::nullopt },
        { "quiet time as text", R"({"quiet":{"lab":"1"}})", std::nullopt },
        { "quiet time beyond i64", R"({"quiet":{"lab":9223372036854775808}})", std::nullopt },
        { "email not an object", R"({"email":null})", std::nullopt },
        { "quiet not an object", R"({"quiet":[]})", std::nullopt },
        { "text after the brace", "{} x", std::nullopt },
        { "a second document", "{}{}", std::nullopt },
        { "not an object", "[]", std::nullopt },
        { "not json", "email=on", std::nullopt },
        { "empty", "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_sending_document(c.text), c.sending);
    }
}

// One row of the table for validate_sending. The refusal holds the exact text the user is shown,
// and no refusal means the settings must pass.
struct ValidationCase {
    std::string name;
    Sending sending;
    std::optional<std::string> refusal;
};

std::vector<ValidationCase> validation_cases()
{
    // Starts each case from a complete e-mail part and lets the caller spoil it, so a refusal can
    // only come from that change. The "complete email" row, which changes nothing, proves that the
    // starting point passes.
    auto email = [](auto change) {
        Sending sending;
        sending.email = { true, "mail.example.test", 587, "starttls", "", "alerts@example.test", "ops@example.test" };
        change(sending.email);
        return sending;
    };
    // E-mail stays off here, so its empty default server cannot cause the refusal.
    auto webhook = [](std::string url) {
        Sending sending;
        sending.webhook = { true, std::move(url) };
        return sending;
    };
    Sending off_with_user;
    off_with_user.webhook = { false, "https://user:pw@example.test/alerts" };
    // Each filled-in field here would be refused if its part were on. The row passes only because
    // both switches are off.
    Sending off_and_broken;
    off_and_broken.email = { false, "", 0, "carrier pigeon", "", "nobody", ",,," };
    off_and_broken.webhook = { false, "ftp://x" };
    return {
        { "defaults", Sending {}, std::nullopt },
        { "switched off parts are not looked at", off_and_broken, std::nullopt },
        { "complete email", email([](Email&) {}), std::nullopt },
        { "empty server", email([](Email& e) { e.server = " \t "; }), "email: enter the mail server" },
        { "server before security", email([](Email& e) {
             // Two faults at once: the message names the server, which shows that it is checked
             // before security.
             e.server = "";
             e.security = "x";
         }),
            "email: enter the mail server" },
        { "upper-case security", email([](Email& e) { e.security = "STARTTLS"; }),
            "email: security is starttls, tls or none" },
        { "spaced security", email([](Email& e) { e.security = " starttls"; }),
            "email: security is starttls, tls or none" },
        { "tls", email([](Email& e) { e.security = "tls"; }), std::nullopt },
        { "none", email([](Email& e) { e.security = "none"; }), std::nullopt },
        { "port 0", email([](Email& e) { e.port = 0; }), "email: enter the port" },
        { "bad sender", email([](Email& e) { e.from = "  alerts at example  "; }),
            "email, from: \"alerts at example\" is not an email address" },
        { "sender with a line break", email([](Email& e) { e.from = "A\r\nBcc: x@example.test <a@example.test>"; }),
            "email, from: \"A\r\nBcc: x@example.test <a@example.test>\" is not an email address" },
        { "no recipients", email([](Email& e) { e.to = " , ,, "; }), "email, to: enter who the alerts go to" },
        { "second recipient bad", email([](Email& e) { e.to = "ops@example.test,  nobody  ,x@example.test"; }),
            "email, to: \"nobody\" is not an email address" },
        { "recipients among commas", email([](Email& e) { e.to = ", ops@example.test,,"; }), std::nullopt },
        { "web address of 12 bytes", webhook("https://a.bc"), std::nullopt },
        { "web address with spaces", webhook("  https://a.bc  "), std::nullopt },
        { "plain http", webhook("http://a.b.cd"), std::nullopt },
        { "web address of 10 bytes", webhook("http://a.b"), "web address: it starts with https:// (or http://)" },
        { "other scheme", webhook("ftp://example.test/alerts"), "web address: it starts with https:// (or http://)" },
        { "upper-case scheme", webhook("HTTPS://example.test/alerts"),
            "web address: it starts with https:// (or http://)" },
        // User information is refused only in an address that is given anew (check_new_web_address).
        { "user and password", webhook("http://user:pw@127.0.0.1:9/"), std::nullopt },
        { "switched off with user information", off_with_user, std::nullopt },
        { "the scheme first", webhook("ftp://user:pw@example.test/"),
            "web address: it starts with https:// (or http://)" },
    };
}

TEST(ValidateSending, ChecksOnlyWhatIsSwitchedOnInItsOrder)
{
    for (const auto& c : validation_cases()) {
        SCOPED_TRACE(c.name);
        auto valid = validate_sending(c.sending);
        // Rows that must pass end here, since a result that holds no error has none to compare.
        if (!c.refusal) {
            EXPECT_TRUE(valid) << valid.error().display_text();
            continue;
        }
        // Must stop the test and not just note the failure, because the next lines read error(),
        // which only a refused result has.
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().kind, CoreErrorKind::config);
        EXPECT_EQ(valid.error().display_text(), *c.refusal);
    }
}

// The outcome depends on two addresses, the one given and the one stored: user information is let
// through only if it is what the store already holds, either in full or in its masked form.
TEST(CheckNewWebAddress, RefusesUserInformationOnlyInAnAddressGivenAnew)
{
    // Declared before the table because the rows keep views into this string and do not copy it.
    const std::string stored = "https://user:pw@hooks.example.test/a";
    struct Case {
        std::string_view url;
        std::string_view stored;
        bool taken;
    };
    // An @ counts only before the path, so "/a@b?c=d@e#f@g" carries no user information. A user
    // name without a password does count. The masked form "***@" stands for the stored address
    // only when the rest is equal too: with path /a it is taken, with /b it is refused.
    const Case cases[] = {
        { "http://user:pw@127.0.0.1:9/", "", false },
        { " https://ops@example.test/alerts", "https://example.test/alerts", false },
        { "https://example.test/a@b?c=d@e#f@g", "", true },
        { "https://example.test/", stored, true },
        { stored, stored, true },
        { " https://***@hooks.example.test/a", stored, true },
        { "https://***@hooks.example.test/b", stored, false },
        { "https://other:pw@hooks.example.test/a", stored, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto checked = check_new_web_address(c.url, c.stored);
        EXPECT_EQ(checked.has_value(), c.taken);
        if (!checked) {
            EXPECT_EQ(checked.error().display_text(), "web address: it carries user information");
        }
    }
}

// The five commas cut the text into six pieces, three of them empty. The empty ones are dropped
// without an error and the other three become mailboxes, the repeated address included.
TEST(ParseRecipients, GivesTheMailboxesInOrderWithDuplicates)
{
    auto got = parse_recipients(", a@example.test, Bee <b@example.test>,,a@example.test ,");
    ASSERT_TRUE(got) << got.error().display_text();
    EXPECT_EQ(*got,
        (std::vector<Mailbox> { { "", "a@example.test" }, { "Bee", "b@example.test" }, { "", "a@example.test" } }));
}

// The stored time is the first moment that is no longer quiet: with 1000 stored, 999 is quiet and
// 1000 is not. Names are compared exactly, so "Lab" does not find "lab".
TEST(IsQuiet, IsTrueOnlyBeforeTheStoredTime)
{
    Sending sending;
    // A negative time follows the same comparison: -5 is still ahead at -6 and over at 0.
    sending.quiet = { { "lab", 1000 }, { "forever", k_quiet_forever }, { "past", -5 } };
    struct Case {
        std::string connection;
        std::int64_t now;
        bool quiet;
    };
    const Case cases[] = {
        { "lab", 999, true },
        { "lab", 1000, false },
        { "lab", 1001, false },
        { "Lab", 999, false },
        { "forever", k_quiet_forever - 1, true },
        { "past", -6, true },
        { "past", 0, false },
        { "unknown", 0, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection + " at " + std::to_string(c.now));
        EXPECT_EQ(is_quiet(sending, c.connection, c.now), c.quiet);
    }
    EXPECT_FALSE(is_quiet(Sending {}, "lab", 0));
}

// Gives each test its own database file. The member store plays this program, and tests that need
// a rival open the same file again through other_program.
class SendingStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = MetricsStore::open(file());
        // A failed assertion in SetUp keeps the test body from running, so the tests may use the
        // store without checking the pointer.
        ASSERT_TRUE(opened) << opened.error().display_text();
        store = std::move(*opened);
    }

    std::filesystem::path file() const { return folder.path() / "metrics.db"; }

    // A second connection to the same file, as the other program has.
    std::unique_ptr<MetricsStore> other_program() const
    {
        auto opened = MetricsStore::open(file());
        // ASSERT_TRUE returns without a value and cannot be used in a function that has a result.
        // The failure is noted here and the caller asserts on the null pointer.
        EXPECT_TRUE(opened);
        return opened ? std::move(*opened) : nullptr;
    }

    // Returns the raw text, past load_sending. A failed read and a missing setting both come back
    // empty, so comparing with an expected text fails in either case.
    std::optional<std::string> stored() { return store->get_setting(k_sending_key).value_or(std::nullopt); }

    // Declared before the store so that the store is destroyed first, while the folder that holds
    // its file still exists.
    stallwick::testing::ScratchFolder folder { "stallwick-sending" };
    std::unique_ptr<MetricsStore> store;
};

// Loading has no way to report an error: a port out of range costs the whole document, not just
// the port, and the caller gets plain defaults.
TEST_F(SendingStoreTest, LoadsTheDefaultsWhenNothingOrSomethingBrokenIsStored)
{
    EXPECT_EQ(load_sending(*store), Sending {});
    ASSERT_TRUE(store->put_setting(k_sending_key, R"({"email":{"port":70000}})"));
    EXPECT_EQ(load_sending(*store), Sending {});
}

TEST_F(SendingStoreTest, SavesValidSettingsAndRefusesTheRestWithoutWriting)
{
    Sending sending = full_sending();
    // save_sending goes by the quiet times in the store, and none are there yet. With "lab" left
    // in, the comparison after loading could not be relied on.
    sending.quiet.clear();
    ASSERT_TRUE(save_sending(*store, sending));
    EXPECT_EQ(load_sending(*store), sending);
    // Checks the stored bytes as well, so the setting is exactly what sending_document writes.
    EXPECT_EQ(stored(), sending_document(sending));

    Sending broken = sending;
    broken.email.server = "";
    // The store already holds a good document at this point, so the load at the end can tell a
    // refused save from one that wrote first and complained afterwards.
    auto refused = save_sending(*store, broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoreErrorKind::config);
    EXPECT_EQ(refused.error().display_text(), "email: enter the mail server");
    EXPECT_EQ(load_sending(*store), sending);
}

// Saving has to look at the stored document to keep its quiet times. One that cannot be read must
// not block the save, or the user could never get out of that state.
TEST_F(SendingStoreTest, SavingReplacesAnUnreadableDocument)
{
    ASSERT_TRUE(store->put_setting(k_sending_key, "not json"));
    Sending sending;
    sending.webhook = { true, "https://hooks.example.test/" };
    ASSERT_TRUE(save_sending(*store, sending));
    EXPECT_EQ(load_sending(*store), sending);
}

TEST_F(SendingStoreTest, SetsAndRemovesQuietTimesWithoutCheckingTheRest)
{
    Sending incomplete;
    incomplete.email.on = true; // no server: save_sending would refuse it
    // Written directly as a setting, because the saving functions would turn this document down.
    ASSERT_TRUE(store->put_setting(k_sending_key, sending_document(incomplete)));

    // Succeeds although the e-mail part is incomplete: silencing a connection must not depend on
    // settings that have nothing to do with it.
    ASSERT_TRUE(set_quiet(*store, "lab", k_quiet_forever));
    ASSERT_TRUE(set_quiet(*store, "other", 1234));
    Sending expected = incomplete;
    expected.quiet = { { "lab", k_quiet_forever }, { "other", 1234 } };
    EXPECT_EQ(load_sending(*store), expected);

    // A second time for the same name replaces the first, and a time of 0 removes the name, so of
    // the two entries only "other" with 99 is left.
    ASSERT_TRUE(set_quiet(*store, "other", 99));
    ASSERT_TRUE(set_quiet(*store, "lab", 0));
    expected.quiet = { { "other", 99 } };
    EXPECT_EQ(load_sending(*store), expected);

    // Negative times remove an entry just as 0 does, and removing a name that was never there is a
    // success that changes nothing.
    ASSERT_TRUE(set_quiet(*store, "other", -5));
    ASSERT_TRUE(set_quiet(*store, "never quiet", 0));
    expected.quiet.clear();
    EXPECT_EQ(load_sending(*store), expected);
}

TEST_F(SendingStoreTest, QuietOverAnUnreadableDocumentStartsFromTheDefaults)
{
    // The repeated "on" makes the document unreadable, so nothing of it can be carried over and
    // "lab" ends up beside default settings.
    ASSERT_TRUE(store->put_setting(k_sending_key, R"({"email":{"on":true,"on":true}})"));
    ASSERT_TRUE(set_quiet(*store, "lab", 5));
    Sending expected;
    expected.quiet = { { "lab", 5 } };
    EXPECT_EQ(load_sending(*store), expected);
}

TEST_F(SendingStoreTest, KeepsWhatTheOtherProgramSavedMeanwhile)
{
    auto other = other_program();
    ASSERT_TRUE(other);

    // This program loads, the other one sets a quiet time, this one saves.
    Sending mine = load_sending(*store);
    // Comes after the load above, so the copy in mine knows nothing of "lab". Writing that copy
    // back as it stands would wipe out the quiet time.
    ASSERT_TRUE(set_quiet(*other, "lab", k_quiet_forever));
    mine.email = full_sending().email;
    ASSERT_TRUE(save_sending(*store, mine));
    Sending now = load_sending(*store);
    EXPECT_EQ(now.email, mine.email);
    // The comparison needs the map type spelled out in full, with std::less<>, because a braced
    // list alone has no type here.
    EXPECT_EQ(now.quiet, (std::map<std::string, std::int64_t, std::less<>> { { "lab", k_quiet_forever } }));

    // The other program changes the web address while this one changes e-mail alone.
    ASSERT_TRUE(save_webhook(*other, { true, "https://other.example.test/hook" }));
    Email changed = mine.email;
    changed.port = 2525;
    // The local copy still has the old web address, but save_email hands over the e-mail part
    // alone, so the other program's address stays.
    ASSERT_TRUE(save_email(*store, changed));
    now = load_sending(*store);
    EXPECT_EQ(now.email, changed);
    EXPECT_EQ(now.webhook, (Webhook { true, "https://other.example.test/hook" }));
    EXPECT_EQ(now.quiet.size(), 1u);

    // A quiet time set here keeps the e-mail settings the other program saved.
    Email theirs = changed;
    theirs.server = "their.example.test";
    ASSERT_TRUE(save_email(*other, theirs));
    ASSERT_TRUE(set_quiet(*store, "second", 50));
    now = load_sending(*store);
    EXPECT_EQ(now.email.server, "their.example.test");
    // "lab" from the first step and "second" from this one: no save in between has dropped a quiet
    // time.
    EXPECT_EQ(now.quiet.size(), 2u);
}

// The part is put into the stored settings and the result is checked as a whole, so the messages
// are the same as those of save_sending.
TEST_F(SendingStoreTest, SavingOnePartRefusesADocumentThatWouldNotPass)
{
    ASSERT_TRUE(save_webhook(*store, { true, "https://hooks.example.test/" }));
    Email no_server;
    no_server.on = true;
    auto refused = save_email(*store, no_server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoreErrorKind::config);
    EXPECT_EQ(refused.error().display_text(), "email: enter the mail server");
    // The e-mail part is still at its defaults, so the refused one was not written, not even
    // switched off.
    EXPECT_EQ(load_sending(*store).email, Email {});
}

// An address with a password, as an earlier version stored it: it is never shown, the rest of
// the settings (and the address itself) can still be changed, but no such address is taken in.
TEST_F(SendingStoreTest, AnAddressWithUserInformationIsKeptHiddenButNotTakenIn)
{
    const std::string with_password = "https://user:pw@hooks.example.test/alerts";
    Sending old = full_sending();
    old.webhook.url = with_password;
    // Goes around the saving functions, which would refuse this address because nothing equal to
    // it is stored yet.
    ASSERT_TRUE(store->put_setting(k_sending_key, sending_document(old)));
    EXPECT_EQ(shown_web_address(load_sending(*store).webhook.url), "https://***@hooks.example.test/alerts");

    Email off = old.email;
    off.on = false;
    ASSERT_TRUE(save_email(*store, off));
    // The address is handed over in full and equals the stored one, so it is not new and only the
    // switch changes.
    ASSERT_TRUE(save_webhook(*store, { false, with_password }));
    // The shown form given back (the desktop's dialog left the address alone) keeps the stored one.
    Sending shown = load_sending(*store);
    shown.webhook = { true, " https://***@hooks.example.test/alerts " };
    ASSERT_TRUE(save_sending(*store, shown));
    // The blanks and the mask are both gone: what gets stored is the real address, not the "***"
    // that was passed in. Storing the mask would lose the password for good.
    EXPECT_EQ(load_sending(*store).webhook, (Webhook { true, with_password }));
    EXPECT_FALSE(load_sending(*store).email.on);

    // The first address changes the user information. The second is masked but names another host,
    // so it does not stand for the stored address and "***" would be taken as a user name.
    for (const std::string typed : { "https://new:pw@hooks.example.test/alerts", "https://***@other.example.test/" }) {
        SCOPED_TRACE(typed);
        auto refused = save_webhook(*store, { true, typed });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CoreErrorKind::config);
        EXPECT_EQ(refused.error().display_text(), "web address: it carries user information");
        // Takes the same address through save_sending, so that neither way of saving lets it in.
        Sending whole = load_sending(*store);
        whole.webhook.url = typed;
        EXPECT_FALSE(save_sending(*store, whole));
        EXPECT_EQ(load_sending(*store).webhook.url, with_password);
    }
    ASSERT_TRUE(save_webhook(*store, { true, "https://hooks.example.test/alerts" }));
    EXPECT_EQ(load_sending(*store).webhook.url, "https://hooks.example.test/alerts");
    // Once the plain address has replaced it, the old one with the password counts as new and is
    // refused like any other.
    EXPECT_FALSE(check_new_web_address(with_password, "https://hooks.example.test/alerts"));
}

using stallwick::testing::in_processes;

// Both processes keep rewriting the same setting, so reading it, changing it and writing it back
// must happen as one step. If one wrote over a document it had read too early, the other's change
// would vanish.
TEST_F(SendingStoreTest, TwoProgramsChangingTheSettingsAtOnceLoseNothing)
{
    constexpr int k_rounds = 20;
    const auto path = file();
    ASSERT_TRUE(in_processes(2, [&](int which) {
        // Each process opens a store of its own. The fixture's store is used only after both have
        // ended.
        auto own = MetricsStore::open(path);
        if (!own)
            return false;
        for (int i = 0; i < k_rounds; ++i) {
            // Process 0 adds conn0 to conn19 and process 1 replaces the web address 20 times. They
            // touch different parts, so a correct run keeps all of it.
            auto done = which == 0 ? set_quiet(**own, "conn" + std::to_string(i), 1000 + i)
                                   : save_webhook(**own, { true, "https://hooks.example.test/" + std::to_string(i) });
            if (!done)
                return false;
        }
        return true;
    }));
    const Sending now = load_sending(*store);
    // Each of the 20 names is written just once, so a single lost update leaves fewer than 20. The
    // address must be the one from the last round, ending in 19.
    EXPECT_EQ(now.quiet.size(), static_cast<std::size_t>(k_rounds));
    EXPECT_EQ(now.webhook.url, "https://hooks.example.test/" + std::to_string(k_rounds - 1));
}

} // namespace
} // namespace stallwick::core
