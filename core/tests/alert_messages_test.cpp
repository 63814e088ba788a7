/*
 * Checks alert texts, mail sending, web posts and the pass that joins them, mostly by running the
 * sending code against peers on loopback and reading back what arrived. The fixtures start a peer,
 * make its certificate the one this process trusts, and skip their tests when the peer cannot run
 * here. That trust is held in environment variables, so it has to be in place before a send and
 * the old one dropped before a new one is made. Most sends go through shown(), so a test compares
 * the text a person would read.
 */
#include "core/alert_messages.hpp"

#include "core/alert_texts.hpp"
#include "core/secrets.hpp"
#include "core/smtp_send.hpp"
#include "core/web_post.hpp"
#include "metrics/metrics_store.hpp"
#include "platform/blocking.hpp"
#include "platform/socket.hpp"
#include "testing/https_post_peer.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/secret_service.hpp"
#include "testing/smtp_peer.hpp"
#include "testing/test_certificate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

namespace stallwick::core {
namespace {

using metrics::Alert;
using metrics::AlertEvent;
using metrics::Severity;
using stallwick::testing::HttpsPostPeer;
using stallwick::testing::ScopedEnvironment;
using stallwick::testing::ScratchFolder;
using stallwick::testing::SmtpPeer;

// A failure of sending as the text a person sees; every such failure is kind config.
template <typename T> std::expected<T, std::string> shown(std::expected<T, CoreError> result)
{
    // A wrong kind is recorded but does not end the test, since a function that returns a value
    // cannot use the ASSERT macros; the text still goes back to the caller for its own check.
    if (!result) {
        EXPECT_EQ(result.error().kind, CoreErrorKind::config) << result.error().display_text();
        return std::unexpected(result.error().display_text());
    }
    // An expected of void holds no value to move out, so that branch returns a plain success; the
    // other branch would not compile for void.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// One fixed event for the tests here. Its literals come back in the expected subjects, bodies and
// JSON below, so a change of one value here needs the same change there.
AlertEvent lab_event(AlertEvent::What what = AlertEvent::What::raised, Severity severity = Severity::warning)
{
    AlertEvent event;
    event.what = what;
    event.alert.id = 7;
    event.alert.connection = "lab";
    event.alert.resource = "node/pve1";
    event.alert.label = "host pve1";
    event.alert.rule = "host_cpu";
    event.alert.severity = severity;
    event.alert.text = "CPU at 95 percent";
    event.alert.raised = 1700000000;
    // Only a resolved event gets an end, 600 seconds after it was raised. The others leave it
    // unset, which the web post is expected to show as null.
    if (what == AlertEvent::What::resolved)
        event.alert.resolved = 1700000600;
    return event;
}

TEST(AlertText, SubjectAndBodyNameTheEventInItsWords)
{
    struct Case {
        std::string name;
        AlertEvent event;
        std::string subject;
        std::string first_line;
        std::string severity;
    };
    // The three subjects differ in shape: raised and worse lead with the severity and end in the
    // text, while resolved names no severity and puts the text in brackets. The body keeps its
    // severity line in all three.
    const Case cases[] = {
        { "raised", lab_event(), "Stallwick warning: host pve1 on lab: CPU at 95 percent", "New alert", "warning" },
        { "worse", lab_event(AlertEvent::What::worse, Severity::critical),
            "Stallwick critical: host pve1 on lab: CPU at 95 percent", "Now critical", "critical" },
        { "resolved", lab_event(AlertEvent::What::resolved), "Stallwick: Over: host pve1 on lab (CPU at 95 percent)",
            "Over", "warning" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alert_subject(c.event), c.subject);
        EXPECT_EQ(alert_body(c.event),
            c.first_line + "\r\n\r\nConnection: lab\r\nAbout: host pve1\r\nSeverity: " + c.severity
                + "\r\nWhat: CPU at 95 percent\r\n\r\n"
                  "Sent by Stallwick on this computer. To stop these, open Alerts, Sending.\r\n");
    }
}

TEST(AlertText, WebPostOfTheTestEventHasSortedKeysAndNulls)
{
    // Compared as one string, so key order counts too: nlohmann::json keeps object keys sorted,
    // and dump() without an indent adds no blanks. Times that are unset must be written as null,
    // not left out.
    EXPECT_EQ(webhook_body(test_event(1700000000)).dump(),
        R"({"alert":{"acknowledged":null,"connection":"test","id":0,"label":"a test","raised":1700000000,)"
        R"("resolved":null,"resource":"connection","rule":"test","severity":"warning",)"
        R"("text":"This is a test from Stallwick; nothing is wrong."},)"
        R"("text":"Stallwick warning: a test on test: This is a test from Stallwick; nothing is wrong.",)"
        R"("what":"raised"})");
    // The counterpart to the nulls above: with both optional times set, their numbers must come
    // through.
    AlertEvent resolved = lab_event(AlertEvent::What::resolved);
    resolved.alert.acknowledged = 1700000300;
    const auto alert = alert_json(resolved.alert);
    EXPECT_EQ(alert.at("resolved"), 1700000600);
    EXPECT_EQ(alert.at("acknowledged"), 1700000300);
    EXPECT_EQ(webhook_body(resolved).at("what"), "resolved");
}

TEST(HelloName, IsADottedHostNameOrAnAddressLiteral)
{
    // One byte less than the buffer is offered, so the last byte stays zero and the name is
    // terminated even if gethostname cuts it short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string own = host;
    // Works out which branch hello_name must take on this machine: "pve1.example.test" is given as
    // it is, while "pve1" and "pve1." both lead to the address in brackets.
    const bool dotted = own.find('.') != std::string::npos && !own.ends_with('.');
    for (const std::string server : { "127.0.0.1", "no-such-host.invalid" }) {
        SCOPED_TRACE(server);
        const std::string name = hello_name(server, 25);
        if (dotted)
            EXPECT_EQ(name, own);
        else
            EXPECT_EQ(name, "[127.0.0.1]"); // towards loopback, and the last resort
    }
}

// Mail and web peers use certificates of their own; this process trusts only
// the one the test names, the way it would trust the system's authorities.
class TrustOnly {
public:
    // OpenSSL takes its default authorities from these two variables. The folder variable points
    // at a name that is not created in the scratch folder, so the system's own certificate folder
    // adds nothing to the one file.
    explicit TrustOnly(const std::filesystem::path& certificate)
    {
        m_environment.set("SSL_CERT_FILE", certificate.string());
        m_environment.set("SSL_CERT_DIR", (m_folder.path() / "none").string());
    }

private:
    // Members are destroyed in reverse order, so the variables are put back before the scratch
    // folder they point into goes away. Keep this order.
    ScratchFolder m_folder { "stallwick-trust" };
    ScopedEnvironment m_environment;
};

Email mail_to(const SmtpPeer& peer, std::string security = "starttls")
{
    Email email;
    email.on = true;
    email.server = " 127.0.0.1 ";
    email.port = peer.port();
    email.security = std::move(security);
    email.user = " u ";
    email.from = "Stallwick Alerts <alerts@example.test>";
    email.to = "ops@example.test, Second <second@example.test>";
    return email;
}

// Runs the coroutine to its end before it returns, so a test can ask the peer for its messages
// straight afterwards.
std::expected<void, std::string> send(
    std::optional<std::string> password, const Email& email, const std::string& subject, const std::string& body)
{
    return shown(stallwick::testing::run(send_alert_email(std::move(password), email, subject, body)));
}

// The header section of a message, one field per element, folded lines joined.
std::vector<std::string> header_fields(const std::string& message)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < message.size()) {
        auto end = message.find("\r\n", at);
        // An empty line ends the header section, and text without a closing line break is not
        // taken as a field. For "A: 1\r\n b\r\n\r\nx" the ends found are 4, 8 and 10; at 10 the
        // line is empty and the loop stops with the single field "A: 1 b".
        if (end == std::string::npos || end == at)
            break;
        std::string line = message.substr(at, end - at);
        // A line that starts with a blank or tab continues the field before it. The check for an
        // empty list keeps back() from being called when the very first line is such a line.
        if ((line.starts_with(" ") || line.starts_with("\t")) && !fields.empty())
            fields.back() += line;
        else
            fields.push_back(line);
        at = end + 2;
    }
    return fields;
}

// Base for the mail tests. The test body owns the peer and the fixture owns the trust in its
// certificate, so the trust lasts until after the peer is gone.
class SmtpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = SmtpPeer::why_unavailable())
            GTEST_SKIP() << *why;
    }

    // Returns null after recording the failure, so each caller has to assert the pointer before
    // using it. A second call in the same test moves the trust to the new peer's certificate.
    std::unique_ptr<SmtpPeer> start(SmtpPeer::Options options)
    {
        auto peer = SmtpPeer::start(std::move(options));
        // The streamed error() is evaluated only when the check fails, that is, only when there is
        // an error to read.
        EXPECT_TRUE(peer) << peer.error();
        if (!peer)
            return nullptr;
        // The old trust goes first: dropping it puts the environment back as it found it.
        m_trust.reset();
        m_trust = std::make_unique<TrustOnly>((*peer)->certificate());
        return std::move(*peer);
    }

    // The login matches mail_to(): its user " u " trimmed, together with the password "p" that the
    // tests pass to send().
    static SmtpPeer::Options login_required(SmtpPeer::Security security = SmtpPeer::Security::starttls_required)
    {
        return { security, "u", "p" };
    }

private:
    std::unique_ptr<TrustOnly> m_trust;
};

TEST_F(SmtpTest, AMessageArrivesThroughStarttlsWithALoginByteForByte)
{
    auto peer = start(login_required());
    ASSERT_TRUE(peer);
    const AlertEvent event = lab_event();
    auto sent = send("p", mail_to(*peer), alert_subject(event), alert_body(event));
    ASSERT_TRUE(sent) << sent.error() << "\n" << peer->log_text();

    const auto messages = peer->messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& message = messages.front();
    EXPECT_EQ(message.login, "u");
    EXPECT_TRUE(message.over_tls);
    EXPECT_EQ(message.mail_from, "alerts@example.test");
    // The envelope carries bare addresses only. The name "Second" belongs in the To header, which
    // is checked further down.
    EXPECT_EQ(message.rcpt_to, "ops@example.test,second@example.test");
    EXPECT_EQ(message.hello, hello_name("127.0.0.1", peer->port()));

    // Date and Message-ID change with every message; the rest is fixed.
    const std::regex date("^Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} \\+0000\r\n");
    // Two groups of 16 hex digits, then the domain of the sender's address from mail_to().
    const std::regex id("Message-ID: <[0-9a-f]{16}\\.[0-9a-f]{16}@example\\.test>\r\n");
    ASSERT_TRUE(std::regex_search(message.content, date)) << message.content;
    ASSERT_TRUE(std::regex_search(message.content, id)) << message.content;
    // With the two changing fields replaced by a star, the rest is compared as one string. An
    // added header, another order or a bare line feed would therefore fail here.
    std::string rest = std::regex_replace(message.content, date, "Date: *\r\n");
    rest = std::regex_replace(rest, id, "Message-ID: *\r\n");
    EXPECT_EQ(rest,
        "Date: *\r\n"
        "From: \"Stallwick Alerts\" <alerts@example.test>\r\n"
        "To: ops@example.test, \"Second\" <second@example.test>\r\n"
        "Subject: Stallwick warning: host pve1 on lab: CPU at 95 percent\r\n"
        "Message-ID: *\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n"
        "New alert\r\n"
        "\r\n"
        "Connection: lab\r\n"
        "About: host pve1\r\n"
        "Severity: warning\r\n"
        "What: CPU at 95 percent\r\n"
        "\r\n"
        "Sent by Stallwick on this computer. To stop these, open Alerts, Sending.\r\n");
}

TEST_F(SmtpTest, ANameWithALineBreakDoesNotReachAHeader)
{
    auto peer = start(login_required());
    ASSERT_TRUE(peer);
    // Puts line breaks into each of the three texts that make up the subject: "\r\n" in the label,
    // "\n" in the connection and a double "\r\n" in the alert's text.
    AlertEvent event = lab_event();
    event.alert.label = "host pve1\r\nBcc: victim@example.test";
    event.alert.connection = "lab\nX-Injected: yes";
    event.alert.text = "CPU\r\n\r\nforged body";
    auto sent = send("p", mail_to(*peer), alert_subject(event), alert_body(event));
    ASSERT_TRUE(sent) << sent.error();

    const auto messages = peer->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front().rcpt_to, "ops@example.test,second@example.test");
    const auto fields = header_fields(messages.front().content);
    std::vector<std::string> names;
    for (const auto& field : fields)
        names.push_back(field.substr(0, field.find(':')));
    // The full list of names is compared, so a line break that opened a field of its own would
    // show up as a ninth name.
    EXPECT_EQ(names,
        (std::vector<std::string> { "Date", "From", "To", "Subject", "Message-ID", "MIME-Version", "Content-Type",
            "Content-Transfer-Encoding" }));
    // Each carriage return and each line feed becomes one space: two after "pve1", one after "lab"
    // and four after "CPU". The texts stay readable but remain inside the one Subject field.
    EXPECT_EQ(fields[3],
        "Subject: Stallwick warning: host pve1  Bcc: victim@example.test on lab X-Injected: yes: CPU"
        "    forged body");
}

TEST_F(SmtpTest, TextThatIsNotAsciiAndLongLinesArriveEncoded)
{
    auto peer = start(login_required());
    ASSERT_TRUE(peer);
    // Three times longer than a mail line may be, so the body cannot go out as it is.
    const std::string long_line(3000, 'x');
    auto sent = send("p", mail_to(*peer), "Stallwick warning: Gäste on Knoten ß", "Größe\r\n" + long_line + "\r\n");
    ASSERT_TRUE(sent) << sent.error();
    const auto messages = peer->messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string& content = messages.front().content;
    std::size_t at = 0;
    while (at < content.size()) {
        // Each line, the last one included, has to end with a carriage return and line feed. The
        // assertion must come first, as substr and the step to the next line both rely on a found
        // end.
        auto end = content.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(at, end - at);
        // 998 characters, not counting the line break, is the longest line the Internet message
        // format allows.
        EXPECT_LE(line.size(), 998u);
        EXPECT_TRUE(is_printable_ascii(line)) << line;
        at = end + 2;
    }
    EXPECT_NE(content.find("Subject: =?UTF-8?B?"), std::string::npos);
    EXPECT_NE(content.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
    // In UTF-8 "ö" is the bytes C3 B6 and "ß" is C3 9F, so "Größe" turns into "Gr=C3=B6=C3=9Fe".
    // The line break of the text itself stays a real one and is not encoded.
    EXPECT_NE(content.find("\r\n\r\nGr=C3=B6=C3=9Fe\r\nxxx"), std::string::npos);
}

TEST_F(SmtpTest, AWrongPasswordIsRefusedByTheServer)
{
    auto peer = start(login_required());
    ASSERT_TRUE(peer);
    auto sent = send("wrong", mail_to(*peer), "s", "b");
    ASSERT_FALSE(sent);
    // The words after the colon are libcurl's own, so this also pins how its error text is passed
    // on.
    EXPECT_EQ(sent.error(), "the mail server 127.0.0.1 did not take the message: Login denied");
    EXPECT_TRUE(peer->messages().empty());
}

TEST_F(SmtpTest, AUserWithoutAPasswordSendsNothing)
{
    auto peer = start(login_required());
    ASSERT_TRUE(peer);
    // No password while a user is set is a refusal of its own, unlike an empty user, which sends
    // without signing in.
    auto sent = send(std::nullopt, mail_to(*peer), "s", "b");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), k_missing_mail_password);
    EXPECT_TRUE(peer->messages().empty());
}

TEST_F(SmtpTest, EachSecurityTalksToTheServerTheWayItSays)
{
    struct Case {
        std::string name;
        SmtpPeer::Security server;
        std::string security;
        bool delivered;
        bool over_tls;
    };
    // Pairs what the server does with what the settings ask for. "none" ignores an offer of TLS,
    // and so fails where the server insists on it; "tls" starts its handshake at once, which a
    // server that begins in plain text cannot answer.
    const Case cases[] = {
        { "tls from the first byte", SmtpPeer::Security::implicit_tls, "tls", true, true },
        { "none never starts tls", SmtpPeer::Security::starttls_offered, "none", true, false },
        { "starttls when only offered", SmtpPeer::Security::starttls_offered, "starttls", true, true },
        { "none where starttls is required", SmtpPeer::Security::starttls_required, "none", false, false },
        { "tls on a plain port", SmtpPeer::Security::starttls_required, "tls", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer asks for no login here, so the security setting alone decides the outcome; such
        // a message is recorded with the login "-".
        auto peer = start({ c.server, std::nullopt, "" });
        ASSERT_TRUE(peer);
        Email email = mail_to(*peer, c.security);
        // mail_to() sets a user. Left in place without a password, it would end each case with the
        // missing password before the security setting mattered.
        email.user = "";
        auto sent = send(std::nullopt, email, "s", "b");
        EXPECT_EQ(sent.has_value(), c.delivered) << (sent ? "" : sent.error());
        if (!sent) {
            EXPECT_TRUE(sent.error().starts_with("the mail server 127.0.0.1 did not take the message: "))
                << sent.error();
        }
        const auto messages = peer->messages();
        // Checked for the failing cases too: a send that reports an error must not have left a
        // message behind. It also guards the front() below.
        ASSERT_EQ(messages.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(messages.front().over_tls, c.over_tls);
            EXPECT_EQ(messages.front().login, "-");
        }
    }
}

TEST_F(SmtpTest, ACertificateThisComputerDoesNotTrustEndsTheSend)
{
    auto peer = start(login_required());
    ASSERT_TRUE(peer);
    ScratchFolder elsewhere { "stallwick-other-ca" };
    auto other = stallwick::testing::make_loopback_certificate(elsewhere.path());
    ASSERT_TRUE(other) << other.error();
    // Laid over the trust that start() set for the peer. As a local it is destroyed before the
    // fixture's own, so the variables are put back in the reverse of the order they were set.
    TrustOnly trust_other(other->certificate);
    auto sent = send("p", mail_to(*peer), "s", "b");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("the mail server 127.0.0.1 did not take the message: ")) << sent.error();
    EXPECT_TRUE(peer->messages().empty());
}

TEST(SendAlertEmail, RefusesMailboxesBeforeAnythingIsSent)
{
    Email email;
    email.server = "127.0.0.1";
    email.port = 9; // nothing is sent, so nothing must listen
    // The refusal quotes the trimmed text, "alerts" without its blanks. The sender is checked
    // while the recipients are already valid, so the message can only be about the sender.
    email.from = " alerts ";
    email.to = "ops@example.test";
    EXPECT_EQ(send("p", email, "s", "b").error(), "\"alerts\" is not an email address");
    email.from = "alerts@example.test";
    // Splitting at the comma leaves two blank entries, which count as no recipient at all rather
    // than as bad addresses.
    email.to = " , ";
    EXPECT_EQ(send("p", email, "s", "b").error(), "enter who the alerts go to");
    // The first entry is valid and the second holds a line break. One bad entry refuses the whole
    // message, and the text quotes that entry with its line break unchanged.
    email.to = "ops@example.test, Ops\r\nBcc: x@example.test <o@example.test>";
    EXPECT_EQ(
        send("p", email, "s", "b").error(), "\"Ops\r\nBcc: x@example.test <o@example.test>\" is not an email address");
}

TEST(SendAlertEmail, AServerThatNeverAnswersTimesOut)
{
    auto listener = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener);
    Email email;
    email.server = "127.0.0.1";
    // The system completes the connection for a listening socket even though accept is not called.
    // The client therefore connects and then waits for a greeting that does not come, instead of
    // being refused.
    email.port = listener->local_address()->port; // connections wait in the backlog, unanswered
    email.from = "alerts@example.test";
    email.to = "ops@example.test";
    const auto start = std::chrono::steady_clock::now();
    auto sent = send(std::nullopt, email, "s", "b");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "the mail server 127.0.0.1 did not answer in time");
    // Brackets the 20 second limit. The lower bound shows that the send really waited and did not
    // fail early; the upper one leaves 5 seconds for a busy machine. This test takes about 20
    // seconds to run.
    EXPECT_GE(took, std::chrono::seconds(19));
    EXPECT_LE(took, std::chrono::seconds(25));
}

// The same arrangement as the mail fixture, for web posts: the test holds the peer, the fixture
// holds the trust in its certificate.
class WebhookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = HttpsPostPeer::why_unavailable())
            GTEST_SKIP() << *why;
    }

    std::unique_ptr<HttpsPostPeer> start(unsigned status = 200)
    {
        auto peer = HttpsPostPeer::start(status);
        EXPECT_TRUE(peer) << peer.error();
        if (!peer)
            return nullptr;
        // Without this reset the new object would set its variables first, and the old one,
        // destroyed by the assignment, would then put back what it had found. The new certificate
        // would be left untrusted.
        m_trust.reset();
        m_trust = std::make_unique<TrustOnly>((*peer)->certificate());
        return std::move(*peer);
    }

    // The default path has a query, so the tests that use it also show that the part after the
    // question mark reaches the server.
    static std::string url_of(const HttpsPostPeer& peer, std::string_view path = "/hook?key=1")
    {
        return "https://127.0.0.1:" + std::to_string(peer.port()) + std::string(path);
    }

    static std::expected<void, std::string> post(const std::string& url, const nlohmann::json& body)
    {
        return shown(stallwick::testing::run(send_alert_webhook(url, body)));
    }

private:
    std::unique_ptr<TrustOnly> m_trust;
};

TEST_F(WebhookTest, APostArrivesWithTheAlertAsJson)
{
    auto peer = start();
    ASSERT_TRUE(peer);
    const AlertEvent event = lab_event();
    // The blanks around the address must be trimmed away before it is parsed; the path checked
    // below has none.
    auto sent = post("  " + url_of(*peer) + " ", webhook_body(event));
    ASSERT_TRUE(sent) << sent.error();
    const auto posts = peer->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts.front().path, "/hook?key=1");
    EXPECT_EQ(posts.front().content_type, "application/json");
    EXPECT_EQ(posts.front().body,
        R"({"alert":{"acknowledged":null,"connection":"lab","id":7,"label":"host pve1","raised":1700000000,)"
        R"("resolved":null,"resource":"node/pve1","rule":"host_cpu","severity":"warning","text":"CPU at 95 percent"},)"
        R"("text":"Stallwick warning: host pve1 on lab: CPU at 95 percent","what":"raised"})");
}

TEST_F(WebhookTest, AnHttpAddressIsPostedWithoutTls)
{
    // Started without the fixture's start(), because a peer in plain HTTP needs no trusted
    // certificate. Its answer, 204, counts as success although it has no body.
    auto peer = HttpsPostPeer::start(204, true);
    ASSERT_TRUE(peer) << peer.error();
    const auto url = "http://127.0.0.1:" + std::to_string((*peer)->port()) + "/plain";
    auto sent = post(url, webhook_body(lab_event()));
    ASSERT_TRUE(sent) << sent.error();
    const auto posts = (*peer)->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts.front().path, "/plain");
    EXPECT_EQ(posts.front().content_type, "application/json");
    // An https:// address to the same plain server fails in the handshake, never falls back.
    auto refused = post("https://127.0.0.1:" + std::to_string((*peer)->port()) + "/plain", webhook_body(lab_event()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the web address did not take the alert: ")) << refused.error();
    // Still the one post from before: the failed https attempt was not repeated in plain text.
    EXPECT_EQ((*peer)->posts().size(), 1u);
}

TEST_F(WebhookTest, TextsThatAreNotUtf8StillGoOut)
{
    auto peer = start();
    ASSERT_TRUE(peer);
    AlertEvent event = lab_event();
    // The byte FF cannot occur in UTF-8, and nlohmann's dump() throws on such text by default. The
    // post must go out all the same, with U+FFFD, the bytes EF BF BD, in its place.
    event.alert.label = "host \xff";
    ASSERT_TRUE(post(url_of(*peer), webhook_body(event)));
    ASSERT_EQ(peer->posts().size(), 1u);
    EXPECT_NE(peer->posts().front().body.find("\"label\":\"host \xef\xbf\xbd\""), std::string::npos);
}

TEST_F(WebhookTest, OnlyAStatusFrom200To299IsSuccess)
{
    struct Case {
        unsigned status;
        std::optional<std::string> failure;
    };
    // Covers both ends of the success range and codes outside it. A redirect such as 302 is a
    // failure and is not followed, and a code without a known phrase still shows its number.
    const Case cases[] = {
        { 200, std::nullopt },
        { 204, std::nullopt },
        { 299, std::nullopt },
        { 404, "the web address answered 404 Not Found" },
        { 500, "the web address answered 500 Internal Server Error" },
        { 302, "the web address answered 302 Found" },
        { 599, "the web address answered 599 <unknown status code>" },
        { 499, "the web address answered 499 <unknown status code>" },
        { 429, "the web address answered 429 Too Many Requests" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case has its own peer, and start() moves the trust to that peer's certificate.
        auto peer = start(c.status);
        ASSERT_TRUE(peer);
        auto sent = post(url_of(*peer), webhook_body(lab_event()));
        if (!c.failure) {
            EXPECT_TRUE(sent) << sent.error();
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error(), *c.failure);
        }
        // Exactly one post per case, so a failing answer such as 429 or 500 is not tried again.
        EXPECT_EQ(peer->posts().size(), 1u);
    }
}

TEST_F(WebhookTest, APostThatCannotBeMadeNamesItsInnermostCause)
{
    auto peer = start();
    ASSERT_TRUE(peer);
    // A port with no listener, so connecting to it is refused at once rather than timing out.
    const std::uint16_t closed = stallwick::testing::free_loopback_port();
    struct Case {
        std::string url;
        std::string failure;
    };
    const Case cases[] = {
        { "not a web address",
            "the web address did not take the alert: \"not a web address\" is not an https:// or http:// address" },
        { "https://127.0.0.1:" + std::to_string(closed) + "/hook",
            "the web address did not take the alert: connection refused" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto sent = post(c.url, webhook_body(lab_event()));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), c.failure);
    }

    ScratchFolder elsewhere { "stallwick-other-ca" };
    auto other = stallwick::testing::make_loopback_certificate(elsewhere.path());
    ASSERT_TRUE(other) << other.error();
    {
        // The inner scope matters: when it ends, the fixture's trust in the peer is back before
        // the next block sets up its own.
        TrustOnly trust_other(other->certificate);
        auto untrusted = post(url_of(*peer), webhook_body(lab_event()));
        ASSERT_FALSE(untrusted);
        // Only the verification error itself is shown, without the layers around it such as the
        // failed handshake.
        EXPECT_EQ(untrusted.error(), "the web address did not take the alert: self-signed certificate");
    }
    {
        const auto empty = elsewhere.path() / "empty.pem";
        {
            // Opening the stream creates the file and the end of the scope closes it, so an empty
            // file exists before the trust points at it. With the certificate folder missing as
            // well, no authority is left.
            std::ofstream file(empty);
        }
        TrustOnly trust_nothing(empty);
        auto nothing_trusted = post(url_of(*peer), webhook_body(lab_event()));
        ASSERT_FALSE(nothing_trusted);
        EXPECT_EQ(nothing_trusted.error(), "this computer has no trusted certificate authorities");
    }
    // None of the failures above, refused address, closed port or failed trust, may have delivered
    // anything to the running peer.
    EXPECT_TRUE(peer->posts().empty());
}

// A send stopped once the server has taken its connection, which it never answers: the send
// ends soon after with the words of a stop, not at its 20 s limit, and its connection closes.
TEST(StoppedSend, EndsWhereItWaitsAndSaysSo)
{
    namespace asio = boost::asio;
    using Sent = std::expected<void, CoreError>;
    ScratchFolder folder("stallwick-stopped-send");
    // Some authority must be trusted, or a post stops before it connects.
    auto certificate = stallwick::testing::make_loopback_certificate(folder.path());
    ASSERT_TRUE(certificate) << certificate.error();
    const TrustOnly trust(certificate->certificate);
    struct Case {
        const char* name;
        std::function<asio::awaitable<Sent>(std::uint16_t)> send;
        bool speaks_first; // the client sends its request before it waits (not so for mail's greeting)
        std::string stopped;
    };
    const Case cases[] = {
        { "mail",
            [](std::uint16_t port) {
                Email email;
                email.server = "127.0.0.1";
                email.port = port;
                email.security = "none";
                email.from = "alerts@example.test";
                email.to = "ops@example.test";
                return send_alert_email(std::nullopt, email, "s", "b");
            },
            false, "sending to the mail server 127.0.0.1 was stopped" },
        { "web",
            [](std::uint16_t port) {
                return send_alert_webhook(
                    "http://127.0.0.1:" + std::to_string(port) + "/hook", webhook_body(lab_event()));
            },
            true, "sending to the web address was stopped" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context for each case, so nothing left over from the mail case can run during
        // the web case.
        asio::io_context context;
        asio::ip::tcp::acceptor acceptor(context, { asio::ip::address_v4::loopback(), 0 });
        asio::cancellation_signal stop;
        std::optional<std::expected<void, std::string>> answer;
        std::optional<std::chrono::steady_clock::time_point> stopped_at;
        std::optional<std::chrono::steady_clock::time_point> answered_at;
        bool closed = false;
        // Binding the slot to the completion handler is what lets stop.emit() reach the running
        // send; without it the signal would have no receiver. The handler notes the time and turns
        // an exception into a text, so the test fails with words instead of ending.
        asio::co_spawn(context, c.send(acceptor.local_endpoint().port()),
            asio::bind_cancellation_slot(stop.slot(), [&](const std::exception_ptr& failure, Sent sent) {
                answered_at = std::chrono::steady_clock::now();
                answer = failure ? std::unexpected("the send threw") : shown(std::move(sent));
            }));
        // Takes the connection and, once the client waits for an answer, stops the send; then
        // reads what comes until the connection closes.
        auto serve = [&]() -> asio::awaitable<void> {
            // as_tuple hands the error back as a value, so a closed connection or a failed accept
            // ends this coroutine quietly and does not throw out of it.
            auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            auto [accept_error, connection] = co_await std::move(accepting);
            if (accept_error)
                co_return;
            char buffer[4096];
            // The stop has to fall while the client is waiting for an answer. A web client sends
            // its request first, so that is read before the stop; a mail client waits for the
            // greeting as soon as it is connected.
            if (c.speaks_first) {
                auto reading = connection.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                auto [read_error, read] = co_await std::move(reading);
                if (read_error)
                    co_return;
            }
            stopped_at = std::chrono::steady_clock::now();
            // Both coroutines and the completion handler run on the thread that calls run_for, so
            // the signal and the shared variables need no lock.
            stop.emit(asio::cancellation_type::terminal);
            // Bytes that still arrive are read and dropped. Only an error, which includes the end
            // of the stream, leaves the loop, so closed becomes true only once the client has let
            // go of its connection.
            for (;;) {
                auto reading = connection.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                auto [read_error, read] = co_await std::move(reading);
                if (read_error)
                    break;
            }
            closed = true;
        };
        // The closure keeps the captures this coroutine uses, so it has to be a named variable
        // that lives on through the run below and not a temporary.
        asio::co_spawn(context, serve(), asio::detached);
        // Returns as soon as no work is left; the 60 seconds are only a cap for a send that hangs.
        context.run_for(std::chrono::seconds(60));
        // The mail's transfer runs on the blocking pool and holds the context until it ends.
        ASSERT_TRUE(platform::wait_for_blocking_jobs(context, std::chrono::minutes(1)));
        // These come first because the checks below read the optionals. If the connection never
        // came, stopped_at is empty and this message says so.
        ASSERT_TRUE(stopped_at) << "the server was not reached";
        ASSERT_TRUE(answer) << "no answer";
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error(), c.stopped);
        // Half of the 20 second limit, so a send that ignored the stop and merely timed out cannot
        // pass.
        EXPECT_LT(*answered_at - *stopped_at, std::chrono::seconds(10));
        EXPECT_TRUE(closed);
    }
}

// Counts how often the mail password is asked for.
class CountingSecrets final : public SecretStore {
public:
    std::expected<std::optional<std::string>, CoreError> read_secret(
        std::string_view key, const std::stop_token& stop) override
    {
        // Counted before the call, so a read that fails or finds nothing counts as well. Storing
        // and removing are not counted.
        ++reads;
        return inner.read_secret(key, stop);
    }
    std::expected<void, CoreError> store_secret(
        std::string_view key, std::string_view secret, const std::stop_token& stop) override
    {
        return inner.store_secret(key, secret, stop);
    }
    std::expected<void, CoreError> remove_secret(std::string_view key, const std::stop_token& stop) override
    {
        return inner.remove_secret(key, stop);
    }

    MemorySecretStore inner;
    int reads = 0;
};

// Runs whole passes: save() writes the settings into a database in the scratch folder, and
// notify() then works from that store and from secrets that count their reads. A failed assertion
// in SetUp keeps the test body from running without a store.
class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = HttpsPostPeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto opened = metrics::MetricsStore::open(m_folder.path() / "metrics.db");
        ASSERT_TRUE(opened) << opened.error().display_text();
        store = SharedStore(std::move(*opened));
        // Some authority must be trusted, or every post stops before it connects.
        auto certificate = stallwick::testing::make_loopback_certificate(m_folder.path());
        ASSERT_TRUE(certificate) << certificate.error();
        m_trust = std::make_unique<TrustOnly>(certificate->certificate);
    }

    // Replaces what was saved before under the same key. A test may change its Sending and save
    // again, and the next pass goes by the new settings.
    void save(const Sending& sending) { ASSERT_TRUE(store->put_setting(k_sending_key, sending_document(sending))); }

    // The connection names whose pass this is. The events need not belong to it, which the test of
    // quiet connections makes use of.
    SendReport notify(std::vector<AlertEvent> events, std::string connection = "lab")
    {
        return stallwick::testing::run(notify_alert(std::move(events), std::move(connection), store, secrets));
    }

    // Nothing listens on the port, so a post there fails quickly with "connection refused" and no
    // peer is needed.
    static std::string closed_web_address()
    {
        return "https://127.0.0.1:" + std::to_string(stallwick::testing::free_loopback_port()) + "/hook";
    }

    static Email email_without_server_needed()
    {
        // A user is set and no password is stored: every send stops before it connects.
        return { true, "127.0.0.1", 9, "starttls", "u", "alerts@example.test", "ops@example.test" };
    }

    // Declared first and so destroyed last, after the store whose database file lies in it.
    ScratchFolder m_folder { "stallwick-notify" };
    std::unique_ptr<TrustOnly> m_trust;
    SharedStore store;
    CountingSecrets secrets;
};

TEST_F(NotifyTest, QuietConnectionsHoldTheirAlertsBack)
{
    auto peer = HttpsPostPeer::start(204);
    ASSERT_TRUE(peer) << peer.error();
    // SetUp trusted a certificate of its own; this swaps it for the peer's, dropping the old one
    // first as in the fixtures above.
    m_trust.reset();
    m_trust = std::make_unique<TrustOnly>((*peer)->certificate());
    Sending sending;
    sending.webhook = { true, "https://127.0.0.1:" + std::to_string((*peer)->port()) + "/hook" };
    // "lab" is quiet without end. The entry for "ended" has run out, so it no longer holds
    // anything back.
    sending.quiet = { { "lab", k_quiet_forever }, { "ended", 1 } };
    save(sending);

    AlertEvent other = lab_event();
    other.alert.connection = "other";
    AlertEvent ended = lab_event(AlertEvent::What::resolved);
    ended.alert.connection = "ended";
    // Two events from "lab" are held back and the two others go out, in their order. That gives
    // the two posts checked below, "other" and then "ended".
    const std::vector<AlertEvent> events { lab_event(), other, lab_event(AlertEvent::What::worse), ended };

    SendReport report = notify(events, "lab");
    EXPECT_TRUE(report.quiet);
    // The report lists all four events, those held back included; quiet says only that the pass's
    // own connection is quiet.
    EXPECT_EQ(report.events, events);
    EXPECT_TRUE(report.not_sent.empty());
    EXPECT_TRUE(report.reports.empty());
    auto posts = (*peer)->posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[0].body.find("\"connection\":\"other\""), std::string::npos);
    EXPECT_NE(posts[1].body.find("\"connection\":\"ended\""), std::string::npos);

    // The pass of a connection that is not quiet still holds back a quiet one's events.
    report = notify({ lab_event() }, "other");
    // The flag follows the connection of the pass, "other", while the decision to hold back
    // follows the event's own, "lab". So it is false although nothing was posted.
    EXPECT_FALSE(report.quiet);
    EXPECT_EQ((*peer)->posts().size(), 2u);
}

TEST_F(NotifyTest, OneBrokenChannelGivesOneNoteForARunOfEvents)
{
    Sending sending;
    sending.email = email_without_server_needed();
    save(sending);
    // Three events fail for the same reason, and the report carries that note once.
    SendReport report = notify({ lab_event(), lab_event(AlertEvent::What::worse), lab_event() });
    EXPECT_EQ(report.not_sent,
        std::vector<std::string> { "Alert not sent by email: " + std::string(k_missing_mail_password) });
    EXPECT_EQ(secrets.reads, 1) << "the password is read once per pass";
    EXPECT_FALSE(report.quiet);

    sending.webhook = { true, closed_web_address() };
    save(sending);
    report = notify({ lab_event(), lab_event() });
    const std::string mail_note = "Alert not sent by email: " + std::string(k_missing_mail_password);
    const std::string web_note = "Alert not sent to the web address: the web address did not take the alert: "
                                 "connection refused";
    // A note is dropped only when it equals the one right before it. With two broken channels the
    // notes alternate, mail, web, mail, web, so no two neighbours are equal and two events give
    // four notes.
    EXPECT_EQ(report.not_sent, (std::vector<std::string> { mail_note, web_note, mail_note, web_note }));
}

// A keyring that is down is told as down, not as a password that is not in it: in the note of a
// pass and as the answer of a test.
TEST_F(NotifyTest, AKeyringThatIsDownIsToldAsDown)
{
    using stallwick::testing::SecretServicePeer;
    if (auto why = SecretServicePeer::why_unavailable())
        GTEST_SKIP() << *why;
    auto bus = SecretServicePeer::start(SecretServicePeer::Keyring::absent);
    ASSERT_TRUE(bus) << bus.error();
    CredentialStore keyring;
    Sending sending;
    sending.email = email_without_server_needed();
    save(sending);
    const std::string head = "the mail password could not be read: the Secret Service is not available: ";

    SendReport report = stallwick::testing::run(notify_alert({ lab_event(), lab_event() }, "lab", store, keyring));
    // Two events but one note, as with a missing password. The assertion also guards the index
    // below.
    ASSERT_EQ(report.not_sent.size(), 1u);
    EXPECT_TRUE(report.not_sent[0].starts_with("Alert not sent by email: " + head)) << report.not_sent[0];

    auto tested = stallwick::testing::run(send_test_alert(sending, keyring));
    ASSERT_FALSE(tested);
    // This failure is of kind secret, so the result is read directly and not through shown(),
    // which expects kind config.
    EXPECT_EQ(tested.error().kind, CoreErrorKind::secret);
    EXPECT_TRUE(tested.error().display_text().starts_with(head)) << tested.error().display_text();
}

TEST_F(NotifyTest, WithoutEmailNoPasswordIsRead)
{
    // The password is there to be found, so zero reads can only mean that nobody asked for it.
    ASSERT_TRUE(secrets.store_secret(k_mail_password_key, "p", std::stop_token {}));
    Sending sending;
    sending.email = email_without_server_needed();
    sending.email.on = false;
    sending.webhook = { true, closed_web_address() };
    save(sending);
    SendReport report = notify({ lab_event() });
    EXPECT_EQ(secrets.reads, 0);
    // The one note comes from the closed web address, which shows that the pass did run and try to
    // send.
    EXPECT_EQ(report.not_sent.size(), 1u);
}

TEST_F(NotifyTest, NothingIsSentWithoutEventsOrChannels)
{
    Sending sending;
    sending.email = email_without_server_needed();
    save(sending);
    // Email is on but there are no events, so the password must not be asked for: a pass with
    // nothing to send leaves the keyring alone.
    SendReport report = notify({});
    EXPECT_TRUE(report.not_sent.empty());
    EXPECT_EQ(secrets.reads, 0);

    sending.email.on = false;
    save(sending);
    report = notify({ lab_event() });
    EXPECT_TRUE(report.not_sent.empty());
    // With both channels off the event still appears in the report, although nothing was tried and
    // no note was made.
    EXPECT_EQ(report.events.size(), 1u);
}

// Adds nothing of its own; it gives these tests their own suite name while keeping the mail
// fixture's start() and its skip.
class TestMessageTest : public SmtpTest { };

TEST_F(TestMessageTest, SendsTheMadeUpAlertByEveryChannelThatIsOn)
{
    auto mail = start(login_required());
    ASSERT_TRUE(mail);
    auto web = HttpsPostPeer::start(200);
    ASSERT_TRUE(web) << web.error();
    // One file of trusted authorities holding both certificates.
    ScratchFolder bundle_folder { "stallwick-bundle" };
    const auto bundle = bundle_folder.path() / "both.pem";
    const std::string both
        = stallwick::testing::read_file(mail->certificate()) + stallwick::testing::read_file((*web)->certificate());
    ASSERT_TRUE(stallwick::testing::write_file(bundle, both));
    // start() trusted only the mail peer's certificate, but one call here talks to both peers. PEM
    // files can simply be joined, so a single file serves for both.
    TrustOnly trust(bundle);
    MemorySecretStore secrets;
    ASSERT_TRUE(secrets.store_secret(k_mail_password_key, "p", std::stop_token {}));

    Sending sending;
    sending.email = mail_to(*mail);
    // A single address with blanks around it; the answer below must name it trimmed.
    sending.email.to = " ops@example.test ";
    sending.webhook = { true, "https://127.0.0.1:" + std::to_string((*web)->port()) + "/t" };
    auto sent = shown(stallwick::testing::run(send_test_alert(sending, secrets)));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, "Sent an email to ops@example.test and a message to the web address.");
    ASSERT_EQ(mail->messages().size(), 1u);
    const auto fields = header_fields(mail->messages().front().content);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(
        fields[3], "Subject: Stallwick warning: a test on test: This is a test from Stallwick; nothing is wrong.");
    ASSERT_EQ((*web)->posts().size(), 1u);
    const auto post = nlohmann::json::parse((*web)->posts().front().body);
    EXPECT_EQ(post.at("what"), "raised");
    EXPECT_EQ(post.at("alert").at("id"), 0);
    EXPECT_EQ(post.at("alert").at("severity"), "warning");
    EXPECT_TRUE(post.at("alert").at("resolved").is_null());
    EXPECT_TRUE(post.at("alert").at("acknowledged").is_null());

    // With the mail server gone, the failure is the answer and nothing is posted.
    sending.email.port = stallwick::testing::free_loopback_port();
    // Mail is tried before the web address, and its failure ends the call. The count of posts
    // therefore stays at the one from the first, successful test message.
    auto failed = shown(stallwick::testing::run(send_test_alert(sending, secrets)));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("the mail server 127.0.0.1 did not take the message: ")) << failed.error();
    EXPECT_EQ((*web)->posts().size(), 1u);
}

TEST(SendTestAlert, RefusesSettingsItCannotUse)
{
    MemorySecretStore secrets;
    // A default Sending has no channel switched on, which is an error here and not a silent
    // success.
    auto nothing = shown(stallwick::testing::run(send_test_alert(Sending {}, secrets)));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), k_nothing_switched_on);

    Sending invalid;
    // Turned down by the check of the settings: the text starts with "web address:" and not with
    // "the web address did not take the alert:", the words used when a post itself fails.
    invalid.webhook = { true, "ftp://example.test/" };
    auto refused = shown(stallwick::testing::run(send_test_alert(invalid, secrets)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "web address: it starts with https:// (or http://)");
}

} // namespace
} // namespace stallwick::core
