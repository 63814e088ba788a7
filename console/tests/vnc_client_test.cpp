/*
 * Tests the VNC client at three levels: the functions for version choice, text clean-up and the
 * password answer, then whole conversations with a ScriptedServer, then the demo provider's own
 * server. A scripted test lists send and receive steps, opens a console on the server's client end
 * and reads events from a queue until the closed one. It compares those events and, in several
 * tests, the bytes the server got. Receive steps are plain byte counts, so a script has to match
 * the client's message sizes and their order. Each console works on a thread of its own, so tests
 * that open one also check that the thread ends.
 */
#include "console/tests/console_test_support.hpp"
#include "console/vnc_auth.hpp"
#include "console/vnc_client.hpp"
#include "mock/mock_provider.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <thread>

namespace {

using namespace stallwick::console;
using namespace stallwick::console::testing;

// R, G, B, unused: 32 bits, depth 24, little-endian, shifts 0, 8, 16.
const Bytes k_set_pixel_format { 0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0 };
// ZRLE, Hextile, CopyRect, RRE, Raw, QEMU keys -258, ExtendedDesktopSize -308, DesktopSize -223.
const Bytes k_set_encodings { 2, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xfe,
    0xfe, 0xff, 0xff, 0xfe, 0xcc, 0xff, 0xff, 0xff, 0x21 };

// Runs one console from opening to its end and returns the events it gave, the closed event
// included. It only returns if the script makes the connection end, because nothing here calls
// close(); a script that keeps the connection open needs its own test body.
std::vector<ConsoleEvent> run_against(ScriptedServer& server, std::optional<std::string> password)
{
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    ConsoleHandle handle = open_vnc_console(server.client_end(), std::move(password), ViewMode::interactive, events);
    // Blocks until the closed event arrives. The phase is read straight afterwards, so the client
    // has to set the phase to ended before it delivers that event.
    auto got = events_until_closed(*queue);
    EXPECT_EQ(handle.phase().kind, ConsolePhaseKind::ended);
    // The handle is still alive here, so the thread has to end because the conversation ended, not
    // because the handle was dropped.
    EXPECT_TRUE(console_threads_end());
    return got;
}

// The answer is the minor version the client will speak: 3, 7 or 8. With major 003, an unknown
// minor falls back to 3 and 889 is spoken as 8. Another major is an error that quotes the
// greeting, and a greeting of the wrong shape is an error that quotes nothing.
TEST(ChooseRfbMinor, AnswersWhatItCanSpeak)
{
    const std::string not_vnc = "This is not a VNC server (no RFB greeting).";
    // The expected quote has been through the same clean-up as other server text: the final
    // newline is trimmed, a byte that is not valid UTF-8 shows as U+FFFD, and an escape character
    // becomes a blank. So "RFB \x1b[2.008\n" is quoted with two spaces before the bracket.
    const auto unknown = [](std::string_view quoted) {
        return fmt::format("The VNC server speaks a protocol version this program does not know ({}).", quoted);
    };
    // A row with a minor expects success and leaves failure empty; a row without one expects an
    // error with exactly the failure text.
    struct Case {
        std::string_view greeting;
        std::optional<int> minor;
        std::string failure;
    };
    // The not_vnc rows each break one part of the shape: the wrong text altogether, a space where
    // the newline belongs, lower-case letters, and "RFB 003.8\n", which has 10 bytes instead of
    // 12. The literal with \xff is split in two because a hex escape takes in every hex digit
    // after it, and "03" would become part of it.
    const Case cases[] = {
        { "RFB 003.003\n", 3, "" },
        { "RFB 003.005\n", 3, "" }, // not a real version: spoken as 3.3
        { "RFB 003.000\n", 3, "" },
        { "RFB 003.007\n", 7, "" },
        { "RFB 003.008\n", 8, "" },
        { "RFB 003.889\n", 8, "" },
        { "RFB 003.abc\n", 3, "" }, // a minor that is not a number
        { "RFB 003:008\n", 3, "" },
        { "RFB 004.001\n", std::nullopt, unknown("RFB 004.001") },
        { "RFB 002.009\n", std::nullopt, unknown("RFB 002.009") },
        { "RFB 0x3.008\n", std::nullopt, unknown("RFB 0x3.008") },
        { "RFB \xff"
          "03.008\n",
            std::nullopt,
            unknown("RFB \xEF\xBF\xBD"
                    "03.008") },
        { "RFB \x1b[2.008\n", std::nullopt, unknown("RFB  [2.008") },
        { "HTTP/1.1 400", std::nullopt, not_vnc },
        { "RFB 003.008 ", std::nullopt, not_vnc },
        { "rfb 003.008\n", std::nullopt, not_vnc },
        { "RFB 003.8\n", std::nullopt, not_vnc },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        auto got = choose_rfb_minor(c.greeting);
        // ASSERT stops the test before the result is read, since reading a value from a failed
        // result, or an error from a good one, would not be valid.
        if (c.minor) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, *c.minor);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, VncErrorKind::other);
            EXPECT_EQ(got.error().text, c.failure);
        }
    }
}

TEST(ServerTexts, Latin1AndQuotedForms)
{
    // Every Latin-1 byte has the code point of the same number, so bytes from 0x80 up take two
    // bytes in UTF-8: 0xe9 becomes c3 a9 and 0x80 becomes c2 80.
    EXPECT_EQ(latin1_to_utf8("caf\xe9 \x80"), "caf\xc3\xa9 \xc2\x80");
    // Quoted in an end message: trimmed, and what a terminal would act on made blank.
    EXPECT_EQ(quoted_server_text(" \t busy \xe2\x80\x83\n"), "busy");
    // Each control character turns into one blank and blanks are not merged, so space, \x01, space
    // comes out as three spaces. The \x7f at the end is blanked too and then trimmed away.
    EXPECT_EQ(quoted_server_text("no \x01 guests\x7f"), "no   guests");
    // Only the escape character is replaced; the harmless rest, "[31m", stays readable. U+009B,
    // the one-character form of ESC [, is two bytes in UTF-8 but gives a single blank. The literal
    // is split so that the "c" is not read as a third hex digit.
    EXPECT_EQ(quoted_server_text("a\x1b[31mb \xc2\x9b"
                                 "c"),
        "a [31mb  c");
    // A tab within the text is kept, although tabs at the ends are trimmed as in the first case.
    EXPECT_EQ(quoted_server_text("tab\tinside"), "tab\tinside");
}

// A password shorter than eight bytes is filled up with zeros, which gives "secret" its two
// trailing 0x00 bytes. In the last case the bytes 0x01 and 0x80 turn into each other, 0x0f becomes
// 0xf0, 'p' 0x70 becomes 0x0e, and "XYZ" is dropped.
TEST(VncAuth, KeyIsThePasswordWithEachByteBitReversed)
{
    using Key = std::array<std::uint8_t, 8>;
    // Worked by hand: 's' 0x73 = 01110011 reads backwards as 11001110 = 0xce, and so on.
    EXPECT_EQ(vnc_key("secret"), (Key { 0xce, 0xa6, 0xc6, 0x4e, 0xa6, 0x2e, 0x00, 0x00 }));
    EXPECT_EQ(vnc_key(""), Key {});
    // Only the first eight bytes count.
    EXPECT_EQ(vnc_key("\x01\x80\xff\x0fpassXYZ"), (Key { 0x80, 0x01, 0xff, 0xf0, 0x0e, 0x86, 0xce, 0xce }));
}

TEST(VncAuth, AnswersTheChallengeWithDesUnderTheReversedKey)
{
    // The 16 bytes make two DES blocks of eight. Under ECB each is encrypted by itself, so
    // different halves also show a mix-up of the two blocks.
    VncChallenge counting {};
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    // DES-ECB of 00..0f under the key CE A6 C6 4E A6 2E 00 00, worked out with a separate DES tool.
    const VncChallenge expected { 0xee, 0x22, 0x53, 0x9f, 0x33, 0xa5, 0x98, 0x3e, 0xc1, 0x2f, 0x9c, 0x2e, 0xdb, 0xc9,
        0x95, 0xdd };
    EXPECT_EQ(vnc_auth_response("secret", counting), expected);
    // "longpassword" is cut to its first eight bytes, "longpass", so both give the same key and
    // the same answer.
    EXPECT_EQ(vnc_auth_response("longpassword", counting), vnc_auth_response("longpass", counting));
    // Case matters: 't' 0x74 reverses to 0x2e and 'T' 0x54 to 0x2a. They differ in a bit that DES
    // uses, not in the lowest bit of the key byte, which DES ignores as parity.
    EXPECT_NE(vnc_auth_response("secreT", counting), expected);
}

// Checks the client's own answer against OpenSSL's DES for a second password and challenge, so the
// two have to agree on more than the one worked example above.
TEST(VncAuth, AgreesWithOpenSslEvpUnderTheLegacyProvider)
{
    // A first fetch makes OpenSSL load its default provider itself, so it stays in use for
    // the rest of the program when the legacy one is loaded and unloaded by hand.
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // DES-ECB comes from the legacy provider in OpenSSL 3, so the fetch is only tried once that
    // provider has loaded. A null cipher covers both failures: no provider, or a provider without
    // the cipher.
    EVP_CIPHER* des = legacy ? EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr) : nullptr;
    // An installation without the legacy provider is no fault of the client, so the test is
    // skipped there. A provider that did load is unloaded first.
    if (!des) {
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        GTEST_SKIP() << "OpenSSL's legacy provider (DES) cannot be loaded here";
    }
    const VncChallenge challenge { 0x9d, 0x10, 0x37, 0xa2, 0x00, 0xff, 0x5c, 0x41, 0x66, 0x02, 0xe8, 0x7b, 0x31, 0xc4,
        0x90, 0x0d };
    // OpenSSL takes the key as it is, so the bit reversal has to happen before the call. "Zebra!9"
    // has seven bytes, which leaves the eighth key byte zero.
    const std::array<std::uint8_t, 8> key = vnc_key("Zebra!9");
    VncChallenge expected {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, des, key.data(), nullptr, nullptr), 1);
    // Without padding, 16 bytes in give exactly 16 bytes out, so the one update call delivers the
    // whole answer and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &written, challenge.data(), 16), 1);
    EXPECT_EQ(written, 16);
    EVP_CIPHER_CTX_free(ctx);
    // The context and the cipher are freed before the provider that supplies the cipher is
    // unloaded.
    EVP_CIPHER_free(des);
    OSSL_PROVIDER_unload(legacy);

    EXPECT_EQ(vnc_auth_response("Zebra!9", challenge), expected);
}

// Joins groups of steps into one script, in the order given. An empty group adds nothing, so a
// case can leave a stage out.
std::vector<ScriptStep> script(std::initializer_list<std::vector<ScriptStep>> parts)
{
    std::vector<ScriptStep> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The client's part after sign-in: ClientInit, then (after ServerInit)
// SetPixelFormat, SetEncodings and the first, full update request.
const std::vector<ScriptStep> k_initialisation { receive(1), send(server_init(8, 4, "scripted")), receive(20),
    receive(36), receive(10) };

// Bytes 0 to 15 in order: every byte is different, so a challenge that is read shifted or in the
// wrong order gives another answer.
VncChallenge counting_challenge()
{
    VncChallenge challenge {};
    for (std::size_t i = 0; i < challenge.size(); ++i)
        challenge[i] = static_cast<std::uint8_t>(i);
    return challenge;
}

// Complete conversations for each version, without authentication and with
// the VNC password, and what the server then sends.
TEST(VncHandshake, SignsInWithEachVersionAndReportsWhatTheServerSends)
{
    // The expected answers come from vnc_auth_response, which the VncAuth tests check by itself.
    // What is tested here is that the handshake sends that answer, at the right step.
    const VncChallenge challenge = counting_challenge();
    const VncChallenge answer = vnc_auth_response("secret", challenge);
    const Bytes answer_bytes(answer.begin(), answer.end());
    const Bytes challenge_bytes(challenge.begin(), challenge.end());
    const VncChallenge long_answer = vnc_auth_response("secret12", challenge);
    const Bytes long_answer_bytes(long_answer.begin(), long_answer.end());

    Bytes frame { 0, 0 };
    // One rectangle at x 3, y 2, two pixels wide and one high, which lies inside the 8 by 4
    // desktop. The encoding 0 written below is Raw, so 2 * 1 pixels of 4 bytes make the 8 bytes of
    // data.
    put_u16(frame, 1);
    for (std::uint16_t v : { 3, 2, 2, 1 })
        put_u16(frame, v);
    put_u32(frame, 0);
    frame.insert(frame.end(), 8, 0x7f);
    Bytes cut_text { 3, 0, 0, 0 };
    // Ten bytes that cover the text rules: \xe9 is Latin-1 and has to arrive as UTF-8, the pair
    // \r\n becomes \n, and a \r with no \n after it stays as it is.
    const std::string_view copied = "caf\xe9\r\nx\ry\r";
    put_u32(cut_text, static_cast<std::uint32_t>(copied.size()));
    for (char c : copied)
        cut_text.push_back(static_cast<std::uint8_t>(c));
    // One colour entry: first index 0, count 1, then three 16-bit values. The client has to read
    // all 12 bytes to stay in step, but no event is expected for them.
    const Bytes colour_map { 1, 0, 0, 0, 0, 1, 0, 0, 0xff, 0xff, 0, 0 };
    const Bytes bell { 2 };

    // The security field holds the steps between the version exchange and ClientInit. The
    // security_received field lists what the server gets in them, one entry for each receive step.
    struct Case {
        std::string_view what;
        std::string_view server_version;
        std::string_view client_version;
        std::optional<std::string> password;
        std::vector<ScriptStep> security;
        std::vector<Bytes> security_received;
    };
    // The versions differ in two ways. In 3.3 the server names one type as a 32-bit number and the
    // client sends no choice; from 3.7 on it sends a count and a list, and the client answers with
    // one byte. After None, only 3.8 sends a result word, while after the VNC password all three
    // versions do.
    const Case cases[] = {
        { "3.3, None", "RFB 003.003\n", "RFB 003.003\n", std::nullopt, { send(u32_bytes(1)) }, {} },
        { "3.7, None", "RFB 003.007\n", "RFB 003.007\n", std::nullopt, { send({ 1, 1 }), receive(1) }, { { 1 } } },
        { "3.8, None", "RFB 003.008\n", "RFB 003.008\n", std::nullopt,
            { send({ 1, 1 }), receive(1), send(u32_bytes(0)) }, { { 1 } } },
        { "3.3, VNC", "RFB 003.003\n", "RFB 003.003\n", "secret",
            { send(u32_bytes(2)), send(challenge_bytes), receive(16), send(u32_bytes(0)) }, { answer_bytes } },
        { "3.7, VNC", "RFB 003.007\n", "RFB 003.007\n", "secret",
            { send({ 2, 16, 2 }), receive(1), send(challenge_bytes), receive(16), send(u32_bytes(0)) },
            { { 2 }, answer_bytes } },
        { "3.8, VNC", "RFB 003.008\n", "RFB 003.008\n", "secret",
            { send({ 1, 2 }), receive(1), send(challenge_bytes), receive(16), send(u32_bytes(0)) },
            { { 2 }, answer_bytes } },
        // Only the first eight bytes of a password form the key.
        { "3.8, VNC, a long password", "RFB 003.008\n", "RFB 003.008\n", "secret12-and-more",
            { send({ 1, 2 }), receive(1), send(challenge_bytes), receive(16), send(u32_bytes(0)) },
            { { 2 }, long_answer_bytes } },
        // None is taken whenever it is offered; the password is not used.
        { "3.8 offering VNC and None", "RFB 003.008\n", "RFB 003.008\n", "secret",
            { send({ 2, 2, 1 }), receive(1), send(u32_bytes(0)) }, { { 1 } } },
        { "3.889", "RFB 003.889\n", "RFB 003.008\n", std::nullopt, { send({ 1, 1 }), receive(1), send(u32_bytes(0)) },
            { { 1 } } },
        { "3.5", "RFB 003.005\n", "RFB 003.003\n", std::nullopt, { send(u32_bytes(1)) }, {} },
        { "3.x with letters", "RFB 003.x1y\n", "RFB 003.003\n", std::nullopt, { send(u32_bytes(1)) }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // After the handshake the server sends four messages and its script ends, which closes the
        // connection. The console therefore ends by itself and run_against can return.
        ScriptedServer server(script({ { send(bytes_of(c.server_version)), receive(12) }, c.security, k_initialisation,
            { send(bell), send(cut_text), send(frame), send(colour_map) } }));

        auto events = run_against(server, c.password);

        EXPECT_EQ(texts_of(events),
            (std::vector<std::string> { "opened scripted 8x4", "bell", "clipboard \"caf\xc3\xa9\nx\ry\r\"",
                "frame ready", "closed: The VNC server closed the connection." }));
        // The server keeps one entry for each receive step, so this list has the same order as the
        // script: version, security replies, then the four messages of k_initialisation.
        std::vector<Bytes> expected { bytes_of(c.client_version) };
        expected.insert(expected.end(), c.security_received.begin(), c.security_received.end());
        expected.push_back({ 1 }); // ClientInit, shared
        expected.push_back(k_set_pixel_format);
        expected.push_back(k_set_encodings);
        expected.push_back({ 3, 0, 0, 0, 0, 0, 0, 8, 0, 4 });
        EXPECT_EQ(server.received(), expected);
        // After the picture, the next one is asked for incrementally.
        EXPECT_EQ(server.rest(), (Bytes { 3, 1, 0, 0, 0, 0, 0, 8, 0, 4 }));
    }
}

// Conversations that end the console before it opens: the closed event is
// the only one, with the text that says why, and nothing more is sent.
TEST(VncHandshake, EndsWithTheTextOfEachRefusal)
{
    // The value of the challenge does not matter here, because these tests check how the client
    // ends and not what it answered.
    const Bytes challenge(16, 0x42);
    const auto greeting = [](std::string_view version) {
        return std::vector<ScriptStep> { send(bytes_of(version)), receive(12) };
    };
    // The 3.8 exchange up to the client's answer: VNC password offered and chosen, challenge sent,
    // 16 bytes received. The cases add only the server's verdict.
    const auto ask_vnc_38 = std::vector<ScriptStep> { send({ 1, 2 }), receive(1), send(challenge), receive(16) };
    struct Case {
        std::string_view what;
        std::optional<std::string> password;
        std::vector<ScriptStep> steps;
        std::string end_text;
        bool password_refused = false;
    };
    // A refusal is a zero where the types belong, as one byte from 3.7 on and as a 32-bit word in
    // 3.3, followed by a reason with its length in front. If the reason breaks off, as with 4
    // bytes where 40 were announced, the part that did arrive is left out and the text ends after
    // the colon. The limits are tested one step above: a name of 4097 bytes and a width of 16385.
    const Case cases[] = {
        { "not RFB", std::nullopt, { send(bytes_of("HTTP/1.1 400")) }, "This is not a VNC server (no RFB greeting)." },
        { "version 4", std::nullopt, { send(bytes_of("RFB 004.001\n")) },
            "The VNC server speaks a protocol version this program does not know (RFB 004.001)." },
        { "refused in 3.8 with a reason", std::nullopt,
            script({ greeting("RFB 003.008\n"), { send({ 0 }), send(reason_bytes("Too many clients.\n")) } }),
            "The VNC server refused the connection: Too many clients." },
        { "refused in 3.8 without a reason", std::nullopt,
            script({ greeting("RFB 003.008\n"), { send({ 0 }), send(reason_bytes("")) } }),
            "The VNC server refused the connection: " },
        { "refused in 3.8, the reason cut off", std::nullopt,
            script({ greeting("RFB 003.008\n"), { send({ 0 }), send(u32_bytes(40)), send(bytes_of("half")) } }),
            "The VNC server refused the connection: " },
        // A reason's length is not trusted: at most 4096 bytes are read, whatever it says.
        { "refused in 3.8, a reason of 4 GiB that is not there", std::nullopt,
            script(
                { greeting("RFB 003.008\n"), { send({ 0 }), send(u32_bytes(0xFFFFFFFF)), send(bytes_of("short")) } }),
            "The VNC server refused the connection: " },
        { "refused in 3.7", std::nullopt,
            script({ greeting("RFB 003.007\n"), { send({ 0 }), send(reason_bytes(" busy ")) } }),
            "The VNC server refused the connection: busy" },
        { "refused in 3.3 with a reason", std::nullopt,
            script({ greeting("RFB 003.003\n"), { send(u32_bytes(0)), send(reason_bytes("busy")) } }),
            "The VNC server refused the connection: busy" },
        { "refused in 3.3 without a reason", std::nullopt,
            script({ greeting("RFB 003.003\n"), { send(u32_bytes(0)), send(u32_bytes(0)) } }),
            "The VNC server refused the connection: " },
        { "unknown types", std::nullopt, script({ greeting("RFB 003.008\n"), { send({ 2, 5, 16 }) } }),
            "The VNC server only offers kinds of login this program does not have (types [5, 16]). It has no "
            "login and the standard VNC password." },
        { "unknown type in 3.3", std::nullopt, script({ greeting("RFB 003.003\n"), { send(u32_bytes(16)) } }),
            "The VNC server asked for a kind of login this program does not have (type 16)." },
        { "a password is needed and none is known (3.8)", std::nullopt,
            script({ greeting("RFB 003.008\n"), { send({ 1, 2 }), receive(1), send(challenge) } }),
            std::string(k_vnc_password_missing) },
        { "a password is needed and none is known (3.3)", std::nullopt,
            script({ greeting("RFB 003.003\n"), { send(u32_bytes(2)), send(challenge) } }),
            std::string(k_vnc_password_missing) },
        { "wrong password in 3.8 with a reason", "wrong",
            script({ greeting("RFB 003.008\n"), ask_vnc_38,
                { send(u32_bytes(1)), send(reason_bytes("Authentication failed")) } }),
            "The VNC password was not accepted (Authentication failed).", true },
        { "wrong password in 3.8 without a reason", "wrong",
            script({ greeting("RFB 003.008\n"), ask_vnc_38, { send(u32_bytes(1)), send(reason_bytes("")) } }),
            "The VNC password was not accepted.", true },
        { "wrong password in 3.7: no reason is read", "wrong",
            script({ greeting("RFB 003.007\n"),
                { send({ 1, 2 }), receive(1), send(challenge), receive(16), send(u32_bytes(1)),
                    send(reason_bytes("not read")) } }),
            "The VNC password was not accepted.", true },
        { "wrong password in 3.3", "wrong",
            script({ greeting("RFB 003.003\n"),
                { send(u32_bytes(2)), send(challenge), receive(16), send(u32_bytes(1)) } }),
            "The VNC password was not accepted.", true },
        { "None refused in 3.8", std::nullopt,
            script({ greeting("RFB 003.008\n"),
                { send({ 1, 1 }), receive(1), send(u32_bytes(1)), send(reason_bytes("no \x01 guests")) } }),
            "The VNC server refused the connection: no   guests" },
        { "gone after the greeting", std::nullopt, greeting("RFB 003.008\n"), "the server closed the connection" },
        { "gone before the greeting", std::nullopt, {},
            "No answer from the VNC server: the server closed the connection" },
        { "a name of 4097 bytes", std::nullopt,
            script({ greeting("RFB 003.008\n"),
                { send({ 1, 1 }), receive(1), send(u32_bytes(0)), receive(1),
                    send(server_init(8, 4, std::string(4097, 'n'))) } }),
            "The VNC server sent a desktop name that is too long." },
        { "a desktop of 0 x 0", std::nullopt,
            script({ greeting("RFB 003.008\n"),
                { send({ 1, 1 }), receive(1), send(u32_bytes(0)), receive(1), send(server_init(0, 0, "x")) } }),
            "The VNC server gave a desktop size this program cannot show (0 x 0)." },
        { "a desktop of 16385 x 768", std::nullopt,
            script({ greeting("RFB 003.008\n"),
                { send({ 1, 1 }), receive(1), send(u32_bytes(0)), receive(1), send(server_init(16385, 768, "x")) } }),
            "The VNC server gave a desktop size this program cannot show (16385 x 768)." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.steps);
        auto queue = std::make_shared<EventQueue>();
        ConsoleEvents events;
        events.sink = queue;
        ConsoleHandle handle = open_vnc_console(server.client_end(), c.password, ViewMode::interactive, events);
        // The whole event list is compared, so an opened event before the refusal would fail the
        // test as well.
        EXPECT_EQ(texts_of(events_until_closed(*queue)), std::vector<std::string> { "closed: " + c.end_text });
        // The handle has to give the same reason as the event, for callers that ask it later
        // instead of listening.
        EXPECT_EQ(handle.phase(), (ConsolePhase { ConsolePhaseKind::ended, c.end_text }));
        EXPECT_TRUE(console_threads_end());
        // Nothing was sent after the failing step (no answer to a challenge without a password).
        EXPECT_TRUE(server.rest().empty()) << ::testing::PrintToString(server.rest());
    }
}

// The longest name that is still taken; the refusal cases above show that one byte more ends the
// console. The receive counts are 20 bytes for the pixel format, 36 for the encodings (4 of header
// and 8 times 4) and 10 for the update request.
TEST(VncHandshake, TakesADesktopNameOf4096Bytes)
{
    const std::string name(4096, 'n');
    ScriptedServer server({ send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1),
        send(u32_bytes(0)), receive(1), send(server_init(8, 4, name)), receive(20), receive(36), receive(10) });
    auto events = run_against(server, std::nullopt);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), ConsoleEvent(ConsoleOpened { name, 8, 4 }));
}

// Every read and write of the handshake has its time limit: a server that
// stops answering ends the console instead of holding its thread.
TEST(VncHandshake, ASilentServerEndsTheConsoleAtTheTimeLimit)
{
    struct Case {
        std::string_view what;
        std::vector<ScriptStep> steps;
        std::string end_text;
    };
    // Each script ends in a receive(1) for a byte the client never sends. That keeps the
    // connection open but silent; without it the script would end and the client would report a
    // closed connection instead of a timeout. Only a failure to get the greeting carries the "No
    // answer" prefix.
    const Case cases[] = {
        { "no greeting", { receive(1) }, "No answer from the VNC server: timed out" },
        { "no security types", { send(bytes_of("RFB 003.008\n")), receive(12), receive(1) }, "timed out" },
        { "no ServerInit",
            { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1), send(u32_bytes(0)), receive(1),
                receive(1) },
            "timed out" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.steps);
        auto queue = std::make_shared<EventQueue>();
        ConsoleEvents events;
        events.sink = queue;
        VncOptions options;
        options.io_limit = std::chrono::milliseconds(200);
        // The clock starts before the console opens, so the measured time cannot come out shorter
        // than the wait itself.
        const auto started = std::chrono::steady_clock::now();
        ConsoleHandle handle
            = open_vnc_console(server.client_end(), std::nullopt, ViewMode::interactive, events, options);
        EXPECT_EQ(texts_of(events_until_closed(*queue)), std::vector<std::string> { "closed: " + c.end_text });
        const auto took = std::chrono::steady_clock::now() - started;
        // The lower bound shows that the client really waited, with 10 ms of slack below the 200
        // ms limit. The upper bound is wide so that a busy machine does not fail the test.
        EXPECT_GE(took, std::chrono::milliseconds(190));
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_TRUE(console_threads_end());
    }
}

// The server's own pixel format does not matter: the client sets its own
// with SetPixelFormat, so a server that speaks 24 or 8 bits opens too.
TEST(VncHandshake, OpensWhateverPixelFormatTheServerAnnounces)
{
    for (std::uint8_t bits : { 8, 24 }) {
        // Converted to int because a std::uint8_t would be printed as a character, and 8 is a
        // control character.
        SCOPED_TRACE(int { bits });
        ScriptedServer server(
            { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1), send(u32_bytes(0)), receive(1),
                send(server_init(8, 4, "odd", bits)), receive(20), receive(36), receive(10) });
        auto events = run_against(server, std::nullopt);
        EXPECT_EQ(texts_of(events),
            (std::vector<std::string> { "opened odd 8x4", "closed: The VNC server closed the connection." }));
        auto received = server.received();
        ASSERT_GE(received.size(), 3u);
        // The last three entries are the pixel format, the encodings and the update request, so
        // the third from the end has to be the client's own format.
        EXPECT_EQ(received[received.size() - 3], k_set_pixel_format);
    }
}

// A complete 3.8 handshake without a password, up to and including the first update request. Tests
// copy it and append what the server does next, on a desktop of 8 by 4.
const std::vector<ScriptStep> k_opening { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1),
    send(u32_bytes(0)), receive(1), send(server_init(8, 4, "x")), receive(20), receive(36), receive(10) };

TEST(VncMessages, EndTheConsoleWhenTheServerBreaksTheProtocol)
{
    // The rectangle starts at x 4 and is 5 wide, so it reaches 9 on a desktop 8 wide. No pixels
    // follow, so a client that tried to read them first would report a lost connection instead of
    // this error.
    Bytes too_wide { 0, 0, 0, 1, 0, 4, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0 };
    // A valid 1 by 1 rectangle, so that only its encoding, 7, can be the reason for the end: it is
    // not in k_set_encodings.
    Bytes tight { 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 7 };
    Bytes long_cut_text { 3, 0, 0, 0 };
    // One byte more than 4 MiB (4 * 1024 * 1024 = 4,194,304). Only the length is sent, so the
    // client has to refuse on that alone.
    put_u32(long_cut_text, 4'194'305);
    Bytes huge_cut_text { 3, 0, 0, 0 };
    put_u32(huge_cut_text, 0xFFFFFFFF);
    // Announces 65,535 entries of 6 bytes each, 393,210 bytes, and sends none. The size is
    // allowed, so the end comes from the missing data.
    Bytes huge_colour_map { 1, 0, 0, 0, 0xff, 0xff };
    struct Case {
        std::string_view what;
        Bytes message;
        std::string_view end_text;
    };
    // A connection that closes in the middle of a message is reported as lost, with the cause. One
    // that closes between messages gives "The VNC server closed the connection.", as in the
    // handshake tests.
    const Case cases[] = {
        { "unknown message", { 9 }, "The VNC server sent a message this program does not know (type 9)." },
        { "message type 4", { 4 }, "The VNC server sent a message this program does not know (type 4)." },
        { "rectangle past the edge", too_wide, "The VNC server sent a rectangle outside the desktop." },
        { "encoding not asked for", tight, "The VNC server used a picture encoding that was not asked for (7)." },
        { "cut off in a picture", { 0, 0, 0, 1, 0, 0 },
            "The VNC connection was lost: the server closed the connection" },
        { "clipboard text above 4 MiB, before any of it", long_cut_text,
            "The VNC server sent clipboard text that is too long." },
        { "clipboard text of 4 GiB", huge_cut_text, "The VNC server sent clipboard text that is too long." },
        { "a colour map longer than its data", huge_colour_map,
            "The VNC connection was lost: the server closed the connection" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto steps = k_opening;
        steps.push_back(send(c.message));
        ScriptedServer server(std::move(steps));
        auto events = run_against(server, std::nullopt);
        EXPECT_EQ(
            texts_of(events), (std::vector<std::string> { "opened x 8x4", "closed: " + std::string(c.end_text) }));
    }
}

TEST(VncMessages, TakeClipboardTextOfExactly4MiB)
{
    const std::size_t length = 4'194'304;
    Bytes cut_text { 3, 0, 0, 0 };
    put_u32(cut_text, static_cast<std::uint32_t>(length));
    cut_text.insert(cut_text.end(), length, 'a');
    auto steps = k_opening;
    steps.push_back(send(cut_text));
    steps.push_back(send({ 2 }));
    ScriptedServer server(std::move(steps));
    auto events = run_against(server, std::nullopt);
    // Opened, clipboard text, bell and closed. Later lines index into the list, so a wrong count
    // stops the test here.
    ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(texts_of(events));
    ASSERT_TRUE(std::holds_alternative<ClipboardText>(events[1]));
    EXPECT_EQ(std::get<ClipboardText>(events[1]).text, std::string(length, 'a'));
    EXPECT_TRUE(std::holds_alternative<Bell>(events[2])); // the byte after the text is read as a message
}

// A silent server holds nothing back: queued input goes out at once, and
// the loop keeps polling until a command ends it.
TEST(VncMessages, AServerSilentForLongerThanTheLimitKeepsTheConsoleOpen)
{
    auto steps = k_opening;
    steps.push_back(receive(8)); // a key, sent after the silence
    steps.push_back(send({ 2 })); // a bell, so the test knows the key arrived
    steps.push_back(receive(1)); // held open until the console closes
    ScriptedServer server(std::move(steps));
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    VncOptions options;
    // Set far below the silence that follows, so that a limit wrongly applied to waiting for the
    // next message would end the console during the sleep.
    options.io_limit = std::chrono::milliseconds(100);
    ConsoleHandle handle = open_vnc_console(server.client_end(), std::nullopt, ViewMode::interactive, events, options);
    ASSERT_EQ(queue->next(k_patience), ConsoleEvent(ConsoleOpened { "x", 8, 4 }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(handle.phase().kind, ConsolePhaseKind::open);
    // The receive(8) step takes this one key message: type 4, down flag 1, two bytes of padding,
    // then the key 0x41 as 32 bits.
    EXPECT_TRUE(handle.key(0x41, true));
    EXPECT_EQ(queue->next(k_patience), ConsoleEvent(Bell {}));
    handle.close();
    // The opened and bell events were already taken from the queue, so only the closed event is
    // left, with the text for a console closed from this side.
    EXPECT_EQ(texts_of(events_until_closed(*queue)), std::vector<std::string> { "closed: closed" });
    EXPECT_TRUE(console_threads_end());
    auto received = server.received();
    ASSERT_GE(received.size(), 2u);
    // The key is the last entry but one, because the step that holds the connection open comes
    // after it.
    EXPECT_EQ(received[received.size() - 2], (Bytes { 4, 1, 0, 0, 0, 0, 0, 0x41 }));
}

// The real demo console: the client against the demo's own VNC server.
class DemoConsole : public ::testing::Test {
protected:
    // Gets the console link of one demo VM. It is returned by value, so a test can move the stream
    // into the client and still read the password from the link.
    stallwick::provider::ConsoleLink link_to(std::string id)
    {
        stallwick::provider::GuestRef ref { "alpha", stallwick::provider::GuestKind::vm, std::move(id) };
        auto link = stallwick::testing::run(m_demo->console(ref));
        EXPECT_TRUE(link) << link.error().text;
        return std::move(*link);
    }

    // GoogleTest builds a new fixture for each test, so every test has its own demo, which lives
    // until the test body is done.
    std::unique_ptr<stallwick::mock::MockProvider> m_demo = stallwick::mock::mock_lab();
};

TEST_F(DemoConsole, OpensShowsPicturesAndClosesWhenAsked)
{
    auto link = link_to("100");
    auto queue = std::make_shared<EventQueue>();
    auto started = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    // Captures the queue by shared pointer, so it stays valid for as long as the callback is held.
    // Its own queue keeps what on_start hears apart from what the sink gets.
    events.on_start = [started](const ConsoleEvent& e) { started->deliver(e); };
    ConsoleHandle handle = open_vnc_console(std::move(link.stream), link.password, ViewMode::view_only, events);

    auto opened = queue->next(k_patience);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, ConsoleEvent(ConsoleOpened { "web", 640, 400 }));
    auto frame = queue->next(k_patience);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, ConsoleEvent(FrameReady {}));
    EXPECT_TRUE(handle.take_frame_ready());
    // Taking the flag clears it, so a second call gives false until another frame is reported.
    EXPECT_FALSE(handle.take_frame_ready());
    EXPECT_EQ(handle.view(), ViewMode::view_only);
    EXPECT_EQ(console_thread_count(), 1);
    // There is no end text while the console is open; after close() the same call gives "closed".
    EXPECT_FALSE(handle.end_text());

    handle.close();
    auto rest = events_until_closed(*queue);
    ASSERT_FALSE(rest.empty());
    // Further frames may have arrived before the close took effect, so only the last event is
    // compared.
    EXPECT_EQ(rest.back(), ConsoleEvent(ConsoleClosed { "closed" }));
    EXPECT_EQ(handle.end_text(), "closed");
    EXPECT_TRUE(console_threads_end());

    // The start reporter heard the first event, and only that one.
    EXPECT_EQ(started->next(std::chrono::milliseconds(0)), ConsoleEvent(ConsoleOpened { "web", 640, 400 }));
    // A wait of zero is enough here: the console's thread has ended, so nothing can be added to
    // the queue any more.
    EXPECT_FALSE(started->next(std::chrono::milliseconds(0)));
}

TEST_F(DemoConsole, DroppingTheHandleClosesTheConsole)
{
    auto link = link_to("100");
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    {
        // The handle lives only in this block and close() is not called, so its destructor has to
        // end the console. The queue is declared outside and is still there to receive the closed
        // event.
        ConsoleHandle handle = open_vnc_console(std::move(link.stream), std::nullopt, ViewMode::interactive, events);
        auto opened = queue->next(k_patience);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(std::holds_alternative<ConsoleOpened>(*opened));
    }
    auto rest = events_until_closed(*queue);
    ASSERT_FALSE(rest.empty());
    // Dropping the handle gives the same end text as an explicit close().
    EXPECT_EQ(rest.back(), ConsoleEvent(ConsoleClosed { "closed" }));
    EXPECT_TRUE(console_threads_end());
}

} // namespace
