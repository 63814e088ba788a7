#include "console/tests/console_test_support.hpp"
#include "console/vnc_auth.hpp"
#include "console/vnc_client.hpp"
#include "mock/mock_provider.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace {

using namespace stallwick::console;
using namespace stallwick::console::testing;

// R, G, B, unused: 32 bits, depth 24, little-endian, shifts 0, 8, 16.
const Bytes k_set_pixel_format { 0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0 };
// ZRLE, Hextile, CopyRect, RRE, Raw, QEMU keys -258, ExtendedDesktopSize -308, DesktopSize -223.
const Bytes k_set_encodings { 2, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xfe,
    0xfe, 0xff, 0xff, 0xfe, 0xcc, 0xff, 0xff, 0xff, 0x21 };

std::vector<ConsoleEvent> run_against(ScriptedServer& server, std::optional<std::string> password)
{
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    ConsoleHandle handle = open_vnc_console(server.client_end(), std::move(password), ViewMode::interactive, events);
    auto got = events_until_closed(*queue);
    EXPECT_TRUE(console_threads_end());
    return got;
}

TEST(ChooseRfbMinor, AnswersWhatItCanSpeak)
{
    struct Case {
        std::string_view greeting;
        std::optional<int> minor;
        std::string_view failure;
    };
    const Case cases[] = {
        { "RFB 003.003\n", 3, "" },
        { "RFB 003.005\n", 3, "" }, // not a real version: spoken as 3.3
        { "RFB 003.007\n", 7, "" },
        { "RFB 003.008\n", 8, "" },
        { "RFB 003.889\n", 8, "" },
        { "RFB 004.001\n", 8, "" },
        { "RFB 003.002\n", std::nullopt, "The server speaks RFB 3.2, which is too old for this client." },
        { "RFB 002.009\n", std::nullopt, "The server speaks RFB 2.9, which is too old for this client." },
        { "HTTP/1.1 400", std::nullopt, "The server does not speak RFB." },
        { "RFB 003.008 ", std::nullopt, "The server does not speak RFB." },
        { "RFB 0x3.008\n", std::nullopt, "The server does not speak RFB." },
        { "RFB 003.8\n", std::nullopt, "The server does not speak RFB." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        auto got = choose_rfb_minor(c.greeting);
        if (c.minor) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.minor);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.failure);
        }
    }
}

TEST(TextFromServer, KeepsUtf8AndReadsTheRestAsLatin1)
{
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const Case cases[] = {
        { "web", "web" }, { "", "" }, { "caf\xc3\xa9", "caf\xc3\xa9" }, // UTF-8 stays
        { "caf\xe9", "caf\xc3\xa9" }, // Latin-1 é becomes UTF-8
        { "\xf0\x9f\x96\xa5", "\xf0\x9f\x96\xa5" }, // four-byte UTF-8
        { "\xc0\xaf", "\xc3\x80\xc2\xaf" }, // overlong: not UTF-8
        { "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80" }, // surrogate: not UTF-8
        { "ab\xc3", "ab\xc3\x83" }, // cut sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(text_from_server(c.bytes), c.text);
    }
}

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
    VncChallenge counting {};
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    // DES-ECB of 00..0f under the key CE A6 C6 4E A6 2E 00 00, worked out with a separate DES tool.
    const VncChallenge expected { 0xee, 0x22, 0x53, 0x9f, 0x33, 0xa5, 0x98, 0x3e, 0xc1, 0x2f, 0x9c, 0x2e, 0xdb, 0xc9,
        0x95, 0xdd };
    EXPECT_EQ(vnc_auth_response("secret", counting), expected);
    EXPECT_EQ(vnc_auth_response("longpassword", counting), vnc_auth_response("longpass", counting));
    EXPECT_NE(vnc_auth_response("secreT", counting), expected);
}

TEST(VncAuth, AgreesWithOpenSslEvpUnderTheLegacyProvider)
{
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* des = legacy ? EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr) : nullptr;
    if (!des) {
        if (standard)
            OSSL_PROVIDER_unload(standard);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        GTEST_SKIP() << "OpenSSL's legacy provider (DES) cannot be loaded here";
    }
    const VncChallenge challenge { 0x9d, 0x10, 0x37, 0xa2, 0x00, 0xff, 0x5c, 0x41, 0x66, 0x02, 0xe8, 0x7b, 0x31, 0xc4,
        0x90, 0x0d };
    const std::array<std::uint8_t, 8> key = vnc_key("Zebra!9");
    VncChallenge expected {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, des, key.data(), nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &written, challenge.data(), 16), 1);
    EXPECT_EQ(written, 16);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(des);
    OSSL_PROVIDER_unload(standard);
    OSSL_PROVIDER_unload(legacy);

    EXPECT_EQ(vnc_auth_response("Zebra!9", challenge), expected);
}

// A complete conversation with VNC authentication, for each version.
TEST(VncClient, SignsInWithThePasswordAndReportsWhatTheServerSends)
{
    VncChallenge challenge {};
    for (std::size_t i = 0; i < challenge.size(); ++i)
        challenge[i] = static_cast<std::uint8_t>(i);
    const VncChallenge answer = vnc_auth_response("secret", challenge);
    const Bytes answer_bytes(answer.begin(), answer.end());
    const Bytes challenge_bytes(challenge.begin(), challenge.end());

    Bytes frame { 0, 0 };
    put_u16(frame, 1);
    for (std::uint16_t v : { 3, 2, 2, 1 })
        put_u16(frame, v);
    put_u32(frame, 0);
    frame.insert(frame.end(), 8, 0x7f);
    Bytes cut_text { 3, 0, 0, 0 };
    put_u32(cut_text, 4);
    for (char c : std::string_view("caf\xe9"))
        cut_text.push_back(static_cast<std::uint8_t>(c));
    const Bytes colour_map { 1, 0, 0, 0, 0, 1, 0, 0, 0xff, 0xff, 0, 0 };
    const Bytes bell { 2 };

    struct Case {
        std::string_view server_version;
        std::string_view client_version;
        std::vector<ScriptStep> security;
        std::vector<Bytes> security_received;
    };
    const Case cases[] = {
        { "RFB 003.003\n", "RFB 003.003\n",
            { send(u32_bytes(2)), send(challenge_bytes), receive(16), send(u32_bytes(0)) }, { answer_bytes } },
        { "RFB 003.007\n", "RFB 003.007\n",
            { send({ 2, 16, 2 }), receive(1), send(challenge_bytes), receive(16), send(u32_bytes(0)) },
            { { 2 }, answer_bytes } },
        { "RFB 003.008\n", "RFB 003.008\n",
            { send({ 1, 2 }), receive(1), send(challenge_bytes), receive(16), send(u32_bytes(0)) },
            { { 2 }, answer_bytes } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_version);
        std::vector<ScriptStep> steps { send(bytes_of(c.server_version)), receive(12) };
        steps.insert(steps.end(), c.security.begin(), c.security.end());
        for (auto step : { receive(1), send(server_init(8, 4, "scripted")), receive(20), receive(36), receive(10),
                 send(bell), send(cut_text), send(frame), send(colour_map) })
            steps.push_back(std::move(step));
        ScriptedServer server(std::move(steps));

        auto events = run_against(server, "secret");

        EXPECT_EQ(texts_of(events),
            (std::vector<std::string> { "opened scripted 8x4", "bell", "clipboard \"caf\xc3\xa9\"", "frame ready",
                "closed: The server closed the connection." }));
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
// the only one, with a sentence that says why.
TEST(VncClient, EndsWithAReasonWhenItCannotOpen)
{
    const Bytes challenge(16, 0x42);
    struct Case {
        std::string_view what;
        std::optional<std::string> password;
        std::vector<ScriptStep> steps;
        std::string_view end_text;
    };
    const Case cases[] = {
        { "not RFB", std::nullopt, { send(bytes_of("HTTP/1.1 400")) }, "The server does not speak RFB." },
        { "too old", std::nullopt, { send(bytes_of("RFB 003.001\n")) },
            "The server speaks RFB 3.1, which is too old for this client." },
        { "refused in 3.8", std::nullopt,
            { send(bytes_of("RFB 003.008\n")), receive(12), send({ 0 }), send(reason_bytes("Too many clients.\n")) },
            "The server refused the connection: Too many clients." },
        { "refused in 3.3", std::nullopt,
            { send(bytes_of("RFB 003.003\n")), receive(12), send(u32_bytes(0)), send(reason_bytes("busy")) },
            "The server refused the connection: busy." },
        { "unknown security", std::nullopt, { send(bytes_of("RFB 003.008\n")), receive(12), send({ 2, 16, 19 }) },
            "The server offers no kind of security this client has." },
        { "unknown security in 3.3", std::nullopt,
            { send(bytes_of("RFB 003.003\n")), receive(12), send(u32_bytes(16)) },
            "The server asks for a kind of security this client lacks (16)." },
        { "password needed", std::nullopt, { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 2 }) },
            "The server asks for a VNC password, and none is known." },
        { "wrong password", "wrong",
            { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 2 }), receive(1), send(challenge), receive(16),
                send(u32_bytes(1)), send(reason_bytes("Authentication failed")) },
            "The server did not accept the VNC password." },
        { "wrong password in 3.7", "wrong",
            { send(bytes_of("RFB 003.007\n")), receive(12), send({ 1, 2 }), receive(1), send(challenge), receive(16),
                send(u32_bytes(1)) },
            "The server did not accept the VNC password." },
        { "None refused in 3.8", std::nullopt,
            { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1), send(u32_bytes(1)),
                send(reason_bytes("no \x01 guests")) },
            "The server refused the connection: no   guests." },
        { "gone after the greeting", std::nullopt, { send(bytes_of("RFB 003.008\n")), receive(12) },
            "The server closed the connection." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.steps);
        auto events = run_against(server, c.password);
        EXPECT_EQ(texts_of(events), std::vector<std::string> { "closed: " + std::string(c.end_text) });
    }
}

// The server's own pixel format no longer matters: the client sets its own
// with SetPixelFormat, so a server that speaks 24 or 8 bits opens too.
TEST(VncClient, OpensWhateverPixelFormatTheServerAnnounces)
{
    for (std::uint8_t bits : { 8, 24 }) {
        SCOPED_TRACE(int { bits });
        ScriptedServer server(
            { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1), send(u32_bytes(0)), receive(1),
                send(server_init(8, 4, "odd", bits)), receive(20), receive(36), receive(10) });
        auto events = run_against(server, std::nullopt);
        EXPECT_EQ(texts_of(events),
            (std::vector<std::string> { "opened odd 8x4", "closed: The server closed the connection." }));
        auto received = server.received();
        ASSERT_GE(received.size(), 3u);
        EXPECT_EQ(received[received.size() - 3], k_set_pixel_format);
    }
}

TEST(VncClient, EndsWhenTheServerBreaksTheProtocolAfterOpening)
{
    const std::vector<ScriptStep> opening { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1),
        send(u32_bytes(0)), receive(1), send(server_init(8, 4, "x")), receive(20), receive(36), receive(10) };
    Bytes too_wide { 0, 0, 0, 1, 0, 4, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0 };
    Bytes tight { 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 7 };
    struct Case {
        std::string_view what;
        Bytes message;
        std::string_view end_text;
    };
    const Case cases[] = {
        { "unknown message", { 9 }, "The VNC server sent a message this program does not know (type 9)." },
        { "rectangle past the edge", too_wide, "The VNC server sent a rectangle outside the desktop." },
        { "encoding not asked for", tight, "The VNC server used a picture encoding that was not asked for (7)." },
        { "cut off in a picture", { 0, 0, 0, 1, 0, 0 }, "The server closed the connection." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto steps = opening;
        steps.push_back(send(c.message));
        ScriptedServer server(std::move(steps));
        auto events = run_against(server, std::nullopt);
        EXPECT_EQ(
            texts_of(events), (std::vector<std::string> { "opened x 8x4", "closed: " + std::string(c.end_text) }));
    }
}

TEST(VncClient, KeepsTheFirstMebibyteOfALongClipboardAndStaysInStep)
{
    const std::size_t length = (1u << 20) + 10;
    Bytes cut_text { 3, 0, 0, 0 };
    put_u32(cut_text, static_cast<std::uint32_t>(length));
    cut_text.insert(cut_text.end(), length, 'a');
    ScriptedServer server(
        { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1), send(u32_bytes(0)), receive(1),
            send(server_init(8, 4, "x")), receive(20), receive(36), receive(10), send(cut_text), send({ 2 }) });
    auto events = run_against(server, std::nullopt);
    ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(texts_of(events));
    ASSERT_TRUE(std::holds_alternative<ClipboardText>(events[1]));
    EXPECT_EQ(std::get<ClipboardText>(events[1]).text, std::string(1u << 20, 'a'));
    EXPECT_TRUE(std::holds_alternative<Bell>(events[2])); // the byte after the text is read as a message
}

// The real demo console: the client against the demo's own VNC server.
class DemoConsole : public ::testing::Test {
protected:
    stallwick::provider::ConsoleLink link_to(std::string id)
    {
        stallwick::provider::GuestRef ref { "alpha", stallwick::provider::GuestKind::vm, std::move(id) };
        auto link = stallwick::testing::run(m_demo->console(ref));
        EXPECT_TRUE(link) << link.error().text;
        return std::move(*link);
    }

    std::unique_ptr<stallwick::mock::MockProvider> m_demo = stallwick::mock::mock_lab();
};

TEST_F(DemoConsole, OpensShowsPicturesAndClosesWhenAsked)
{
    auto link = link_to("100");
    auto queue = std::make_shared<EventQueue>();
    auto started = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    events.on_start = [started](const ConsoleEvent& e) { started->deliver(e); };
    ConsoleHandle handle = open_vnc_console(std::move(link.stream), link.password, ViewMode::view_only, events);

    auto opened = queue->next(k_patience);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, ConsoleEvent(ConsoleOpened { "web", 640, 400 }));
    auto frame = queue->next(k_patience);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, ConsoleEvent(FrameReady {}));
    EXPECT_TRUE(handle.take_frame_ready());
    EXPECT_FALSE(handle.take_frame_ready());
    EXPECT_EQ(handle.view(), ViewMode::view_only);
    EXPECT_EQ(console_thread_count(), 1);
    EXPECT_FALSE(handle.end_text());

    handle.close();
    auto rest = events_until_closed(*queue);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), ConsoleEvent(ConsoleClosed { "the console was closed" }));
    EXPECT_EQ(handle.end_text(), "the console was closed");
    EXPECT_TRUE(console_threads_end());

    // The start reporter heard the first event, and only that one.
    EXPECT_EQ(started->next(std::chrono::milliseconds(0)), ConsoleEvent(ConsoleOpened { "web", 640, 400 }));
    EXPECT_FALSE(started->next(std::chrono::milliseconds(0)));
}

TEST_F(DemoConsole, DroppingTheHandleClosesTheConsole)
{
    auto link = link_to("100");
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    {
        ConsoleHandle handle = open_vnc_console(std::move(link.stream), std::nullopt, ViewMode::interactive, events);
        auto opened = queue->next(k_patience);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(std::holds_alternative<ConsoleOpened>(*opened));
    }
    auto rest = events_until_closed(*queue);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), ConsoleEvent(ConsoleClosed { "the console was closed" }));
    EXPECT_TRUE(console_threads_end());
}

} // namespace
