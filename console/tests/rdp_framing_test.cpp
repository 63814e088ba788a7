// Telling what the host sends while an RDP connection is made from bytes that begin no
// message: each message's length is followed, however the bytes are cut into reads.

#include "console/rdp_framing.hpp"
#include "console/tests/console_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace stallwick::console;
using stallwick::console::testing::Bytes;

// Builds byte streams from small message makers and runs them through RdpHostFraming, comparing
// the first complaint with an exact text. The table test replays each stream with a new framing
// for several read sizes, so a verdict that depended on where a read ends would show. The second
// test keeps one framing over several calls to check what it remembers between them: an unfinished
// message, the stage that message began in, and that the stream has already failed.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A TSRequest of `content` bytes of contents, in the length form that fits them.
Bytes tsrequest(std::size_t content)
{
    // 0x30 is the DER tag of a SEQUENCE; the length after it counts the contents alone, so 0x2B is
    // written 30 2B, 0xC0 is 30 81 C0 and 0x1234 is 30 82 12 34. Contents above 0xFFFF do not fit
    // these forms.
    Bytes message { 0x30 };
    if (content < 0x80)
        message.push_back(static_cast<std::uint8_t>(content));
    else if (content < 0x100)
        message.insert(message.end(), { 0x81, static_cast<std::uint8_t>(content) });
    else
        message.insert(message.end(),
            { 0x82, static_cast<std::uint8_t>(content >> 8), static_cast<std::uint8_t>(content & 0xFF) });
    message.push_back(0xA0);
    // The 0xA0 is itself the first byte of the contents, hence the minus one: for 0x2B the message
    // ends at 2 + 43 = 45 bytes.
    message.resize(message.size() + content - 1, 0x11);
    return message;
}

// The length counts the whole message with its four header bytes, high byte first: 19 gives 03 00
// 00 13 and 15 bytes of filler. A length below 4 would cut the header itself.
Bytes tpkt(std::size_t length)
{
    Bytes message { 0x03, 0x00, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF) };
    message.resize(length, 0x22);
    return message;
}

// Here too the length includes the header. From 0x80 on it takes two bytes, the first with its top
// bit set, so 0x200 is written 82 00 and 0x7FFF, the largest that fits, FF FF.
Bytes fast_path(std::size_t length, std::uint8_t header = 0x00)
{
    Bytes message { header };
    if (length < 0x80)
        message.push_back(static_cast<std::uint8_t>(length));
    else
        message.insert(
            message.end(), { static_cast<std::uint8_t>(0x80 | length >> 8), static_cast<std::uint8_t>(length & 0xFF) });
    message.resize(length, 0x33);
    return message;
}

Bytes text(std::string_view words)
{
    return Bytes(words.begin(), words.end());
}

// Feeds `stream` in reads of `piece` bytes; the first complaint, or none.
std::optional<std::string> feed(const Bytes& stream, RdpStage stage, std::size_t piece)
{
    // One framing serves all reads of the stream, since a message cut by one read goes on in the
    // next.
    RdpHostFraming framing;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        // The last read may be shorter: a stream of 4 bytes in pieces of 5 is one read of 4. A
        // piece of 0 would never end the loop.
        const std::size_t count = std::min(piece, stream.size() - at);
        if (auto wrong = framing.take(std::span(stream).subspan(at, count), stage))
            return wrong;
    }
    return std::nullopt;
}

TEST(RdpHostFraming, FollowsTheMessagesOfEachStageAndRefusesWhatBeginsNone)
{
    struct Case {
        const char* what;
        Bytes stream;
        RdpStage stage;
        std::optional<std::string> wrong;
    };
    // Several refused streams stop right after the header, so the complaint has to come from the
    // header alone: the huge TSRequest claims 0x7FFFFFFF bytes and supplies one.
    const Case cases[] = {
        { "CredSSP's exchange", concat({ tsrequest(0x2B), tsrequest(0xC0), tsrequest(0x1234) }), RdpStage::credssp,
            std::nullopt },
        { "a TPKT while CredSSP runs", concat({ tsrequest(0x40), tpkt(19) }), RdpStage::credssp, std::nullopt },
        { "the connection sequence",
            concat({ tpkt(19), tpkt(0x3FF), fast_path(3), fast_path(0x7F), fast_path(0x7FFF), fast_path(0x200, 0xC0),
                tsrequest(0x10) }),
            RdpStage::connection, std::nullopt },
        { "an answer of HTTP", text("HTTP/1.1 400 Bad Request\r\n\r\n"), RdpStage::credssp,
            "0x48 cannot begin a CredSSP message" },
        { "HTTP after CredSSP", text("HTTP/1.1 400 Bad Request\r\n\r\n"), RdpStage::connection,
            "0x48 cannot begin an RDP message" },
        { "a fast-path update while CredSSP runs", fast_path(3), RdpStage::credssp,
            "0x00 cannot begin a CredSSP message" },
        { "junk after a whole message", concat({ tsrequest(0x20), text("junk") }), RdpStage::credssp,
            "0x6a cannot begin a CredSSP message" },
        { "an indefinite DER length", Bytes { 0x30, 0x80, 0xA0, 0x00 }, RdpStage::credssp,
            "a CredSSP message cannot have a length of the form 0x80" },
        { "five length bytes", Bytes { 0x30, 0x85, 0, 0, 0, 0, 1 }, RdpStage::credssp,
            "a CredSSP message cannot have a length of the form 0x85" },
        { "a huge TSRequest", Bytes { 0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0xA0 }, RdpStage::credssp,
            "a CredSSP message cannot hold 2147483647 bytes" },
        { "an empty TSRequest", Bytes { 0x30, 0x00, 0x30, 0x00 }, RdpStage::credssp,
            "a CredSSP message cannot hold 0 bytes" },
        { "a DER sequence that is no TSRequest", Bytes { 0x30, 0x03, 0x02, 0x01, 0x05 }, RdpStage::credssp,
            "a CredSSP message cannot begin its contents with 0x02" },
        { "a TPKT with its reserved byte set", Bytes { 0x03, 0x01, 0x00, 0x13 }, RdpStage::connection,
            "a TPKT cannot have 0x01 in its second byte" },
        { "a short TPKT", Bytes { 0x03, 0x00, 0x00, 0x06 }, RdpStage::connection, "a TPKT cannot be 6 bytes long" },
        { "reserved bits of a fast-path update", Bytes { 0x04, 0x10 }, RdpStage::connection,
            "0x04 cannot begin an RDP message" },
        { "a fast-path update too short", Bytes { 0x00, 0x02 }, RdpStage::connection,
            "a fast-path update cannot be 2 bytes long" },
        { "the four zero bytes of an early authorization result", Bytes { 0x00, 0x00, 0x00, 0x00 },
            RdpStage::connection, "a fast-path update cannot be 0 bytes long" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reads of one byte split every header, and the stream's own size hands over everything at
        // once; both must give the same text.
        for (std::size_t piece : { std::size_t { 1 }, std::size_t { 2 }, std::size_t { 5 }, c.stream.size() })
            EXPECT_EQ(feed(c.stream, c.stage, piece), c.wrong) << "in reads of " << piece;
    }
}

TEST(RdpHostFraming, TheStageCountsForEachMessageAsItBegins)
{
    RdpHostFraming framing;
    // 0x30 bytes of contents make 50 bytes in all, so 40 are still owed after the first read of
    // 10.
    const Bytes last_tsrequest = tsrequest(0x30);
    // The TSRequest is cut: its rest comes after CredSSP has ended, and is still its rest.
    EXPECT_EQ(framing.take(std::span(last_tsrequest).first(10), RdpStage::credssp), std::nullopt);
    EXPECT_EQ(framing.take(std::span(last_tsrequest).subspan(10), RdpStage::connection), std::nullopt);
    // A fast-path update is refused while CredSSP runs, so accepting it here shows that the new
    // stage applies from the first message that begins in it.
    EXPECT_EQ(framing.take(fast_path(5), RdpStage::connection), std::nullopt);
    EXPECT_EQ(framing.take(text("?"), RdpStage::connection), "0x3f cannot begin an RDP message");
    // This TPKT would pass on a new framing; a complaint is final, and later input is refused
    // whatever it holds.
    EXPECT_EQ(framing.take(tpkt(19), RdpStage::connection), "nothing after a broken message is read");
}

} // namespace
