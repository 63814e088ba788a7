/*
 * Checks the building and reading of mail text: one mailbox at a time, single header fields,
 * dates, quoted-printable bodies and whole messages. Where the exact output matters it is compared
 * as a literal; where only the rules matter, the output is split into lines, each line is checked
 * for length and characters, and the text is then decoded by the small readers below and compared
 * with what went in. Those readers are written out here, apart from base64, so that an encoder is
 * not checked against its own inverse. The message tests start from one sample message and change
 * only the part they are about.
 */
#include "core/mail_text.hpp"
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace stallwick::core {
namespace {

// Splits at CRLF only and drops the line ends, so a lone CR or LF stays inside its line where the
// callers can find it. "a\r\n\r\nb" gives "a", "" and "b"; a CRLF at the very end adds no empty
// last line, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string base64_decoded(const std::string& text)
{
    // Text that does not decode becomes a marker, so the comparison in the test fails and shows
    // it.
    return platform::base64_decode(text).value_or("<not base64>");
}

// Unfolds a header value and decodes its encoded words, as a mail reader does.
std::string read_header_value(const std::string& field)
{
    // Skips the colon and the one space after it, so the field must have the form "Name: value".
    // An empty value still has that space.
    std::string value = field.substr(field.find(':') + 2);
    std::string unfolded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Only the CRLF is dropped. The space that starts the continuation line stays, so "a\r\n
        // b" reads as "a b" and folding at a space loses nothing.
        if (value.compare(i, 2, "\r\n") == 0) {
            ++i;
            continue;
        }
        unfolded.push_back(value[i]);
    }
    if (unfolded.ends_with("\r") || unfolded.ends_with("\n"))
        unfolded.pop_back();
    // A value counts as encoded only when it begins with an encoded word; otherwise it is returned
    // as it stands.
    if (!unfolded.starts_with("=?UTF-8?B?"))
        return unfolded;
    // Encoded words between spaces; the spaces between them are not part of the text.
    std::string decoded;
    std::size_t at = 0;
    while ((at = unfolded.find("=?UTF-8?B?", at)) != std::string::npos) {
        // The mark "=?UTF-8?B?" is 10 characters long, so the payload starts at that offset. In
        // "=?UTF-8?B?aGk=?=" the end mark is found at 14, which leaves "aGk=", or "hi". Base64 has
        // no question mark, so its padding cannot be taken for the end.
        auto end = unfolded.find("?=", at + 10);
        decoded += base64_decoded(unfolded.substr(at + 10, end - at - 10));
        at = end + 2;
    }
    return decoded;
}

// Undoes soft line breaks and =XX escapes and copies everything else, real line ends included. An
// "=" that is followed by neither CRLF nor a hex digit makes std::stoi throw, which fails the
// test.
std::string quoted_printable_decoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out.push_back(text[i]);
            continue;
        }
        // A soft break, "=" at the end of a line, stands for nothing. It has to be tried before
        // the hex digits, because CRLF is not a number. Adding 2 here and 1 in the loop passes all
        // three characters.
        if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
            continue;
        }
        // "3D" gives 61, the equals sign. Values above 127, such as C3, become single bytes of a
        // UTF-8 character, so they are put together again just by being appended in order.
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

TEST(ReadMailbox, ReadsAddressesAndDisplayNamesAndRefusesTheRest)
{
    struct Case {
        std::string text;
        std::optional<Mailbox> mailbox;
    };
    // White space around the text is dropped. Quotes and backslashes are taken off a display name
    // but kept in a quoted local part, where they belong to the address. A comma in a name needs
    // quotes, since a bare one separates mailboxes. UTF-8 is accepted in the name and refused in
    // the address. A line break is refused wherever it stands, as it could begin a header of its
    // own.
    const Case cases[] = {
        { "ops@example.test", Mailbox { "", "ops@example.test" } },
        { "  ops@example.test\t", Mailbox { "", "ops@example.test" } },
        { "first.last+tag@mail.example.test", Mailbox { "", "first.last+tag@mail.example.test" } },
        { "root@localhost", Mailbox { "", "root@localhost" } },
        { "ops@[192.0.2.1]", Mailbox { "", "ops@[192.0.2.1]" } },
        { "\"odd local\"@example.test", Mailbox { "", "\"odd local\"@example.test" } },
        { "Ops Team <ops@example.test>", Mailbox { "Ops Team", "ops@example.test" } },
        { "\"Team, Ops\" <ops@example.test>", Mailbox { "Team, Ops", "ops@example.test" } },
        { "\"Say \\\"hi\\\"\" <ops@example.test>", Mailbox { "Say \"hi\"", "ops@example.test" } },
        { "<ops@example.test>", Mailbox { "", "ops@example.test" } },
        { "J. Smith <js@example.test>", Mailbox { "J. Smith", "js@example.test" } },
        { "Jörg Müller <jm@example.test>", Mailbox { "Jörg Müller", "jm@example.test" } },
        { "", std::nullopt },
        { "ops", std::nullopt },
        { "ops.example.test", std::nullopt },
        { "@example.test", std::nullopt },
        { "ops@", std::nullopt },
        { "ops@@example.test", std::nullopt },
        { ".ops@example.test", std::nullopt },
        { "o..ps@example.test", std::nullopt },
        { "ops@-example.test", std::nullopt },
        { "ops@example..test", std::nullopt },
        { "ops @example.test", std::nullopt },
        { "jörg@example.test", std::nullopt },
        { "Ops <ops@example.test", std::nullopt },
        { "Ops, Team <ops@example.test>", std::nullopt },
        { "Ops <ops@example.test> more", std::nullopt },
        { "Ops\r\nBcc: x@example.test <ops@example.test>", std::nullopt },
        { "ops@example.test\r\nBcc: x@example.test", std::nullopt },
        { "Ops <ops@exa\nmple.test>", std::nullopt },
        { "Ops <ops@example.test>\x7f", std::nullopt },
        { "ops@example.test, more@example.test", std::nullopt },
        { "\"unclosed <ops@example.test>", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_mailbox(c.text), c.mailbox);
    }
}

TEST(HeaderSafeText, TurnsControlCharactersIntoSpacesAndBrokenBytesIntoReplacements)
{
    struct Case {
        std::string text;
        std::string safe;
    };
    // Each control character becomes one space, so CRLF gives two, while a character of several
    // bytes, such as U+2028, gives one. The literals are cut after a hex escape because the escape
    // would otherwise take a following "b" or "c" as one more digit. The NUL case needs its
    // length, or the string would end at the NUL.
    const Case cases[] = {
        { "plain", "plain" },
        { "a\r\nBcc: x", "a  Bcc: x" },
        { "a\nb\rc\td", "a b c d" },
        { std::string("a\0b", 3), "a b" },
        { "a\x7f"
          "b",
            "a b" },
        { "a\xc2\x85"
          "b",
            "a b" }, // C1 next line
        { "a\xe2\x80\xa8"
          "b\xe2\x80\xa9"
          "c",
            "a b c" },
        { "caf\xc3\xa9", "caf\xc3\xa9" },
        { "a\xff"
          "b",
            "a\xef\xbf\xbd"
            "b" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(header_safe_text(c.text), c.safe);
    }
}

TEST(HeaderField, WritesShortAsciiAsItIs)
{
    EXPECT_EQ(header_field("Subject", "Stallwick warning: host pve1 on lab: CPU at 95 percent"),
        "Subject: Stallwick warning: host pve1 on lab: CPU at 95 percent\r\n");
    // The space after the colon is written even when no value follows.
    EXPECT_EQ(header_field("Subject", ""), "Subject: \r\n");
}

TEST(HeaderField, EveryTextComesBackWholeAndNoLineBreaksOut)
{
    // Forty words and "end" make 273 characters, far more than one line of 78 holds, with spaces
    // enough to fold at without encoding.
    const std::string long_ascii = [] {
        std::string text;
        for (int i = 0; i < 40; ++i)
            text += "word" + std::to_string(i) + " ";
        return text + "end";
    }();
    struct Case {
        std::string name;
        std::string value;
        // Differs from the value where control characters turned into spaces or a broken byte into
        // U+FFFD; otherwise the text must come back byte for byte.
        std::string reads_back;
        bool encoded;
    };
    // Plain ASCII is encoded too when it could not survive as it is. A value that already looks
    // like an encoded word would be shown as "hi" by a reader, and 2000 letters without a space
    // offer no place to fold.
    const Case cases[] = {
        { "folded ascii", long_ascii, long_ascii, false },
        { "line break", "host a\r\nBcc: victim@example.test", "host a  Bcc: victim@example.test", false },
        { "non-ascii", "Stallwick warning: Gäste auf Knoten ß", "Stallwick warning: Gäste auf Knoten ß", true },
        { "long non-ascii", std::string(300, 'x') + "é" + std::string(300, 'y'),
            std::string(300, 'x') + "é" + std::string(300, 'y'), true },
        { "looks encoded", "=?UTF-8?B?aGk=?=", "=?UTF-8?B?aGk=?=", true },
        { "one huge word", std::string(2000, 'z'), std::string(2000, 'z'), true },
        { "non-ascii and line break", "ä\nBcc: x", "ä Bcc: x", true },
        { "broken bytes", "a\xff", "a\xef\xbf\xbd", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string field = header_field("Subject", c.value);
        ASSERT_TRUE(field.ends_with("\r\n"));
        const auto lines = lines_of(field);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.front().starts_with("Subject: "));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            EXPECT_TRUE(is_printable_ascii(lines[i]));
            // The limit leaves out the CRLF, which lines_of has already taken off.
            EXPECT_LE(lines[i].size(), 78u);
            // Without the leading space a mail reader would take the line for a new header.
            if (i > 0) {
                EXPECT_TRUE(lines[i].starts_with(" ")) << "a continuation line starts with white space";
            }
        }
        // No bare CR or LF anywhere but the CRLF line ends.
        std::string joined;
        for (const auto& line : lines)
            joined += line;
        EXPECT_EQ(joined.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(field.find("=?UTF-8?B?") != std::string::npos, c.encoded);
        EXPECT_EQ(read_header_value(field), c.reads_back);
    }
}

// An empty name leaves the bare address, without angle brackets. An ASCII name is put in quotes,
// with a backslash before each quote and backslash in it. A name with other characters becomes an
// encoded word outside quotes, because readers do not decode one inside a quoted string.
TEST(MailboxText, QuotesNamesAndEncodesWhatIsNotAscii)
{
    EXPECT_EQ(mailbox_text({ "", "ops@example.test" }), "ops@example.test");
    EXPECT_EQ(mailbox_text({ "Ops Team", "ops@example.test" }), "\"Ops Team\" <ops@example.test>");
    EXPECT_EQ(mailbox_text({ "Say \"hi\" \\", "ops@example.test" }), "\"Say \\\"hi\\\" \\\\\" <ops@example.test>");
    EXPECT_EQ(mailbox_text({ "Jörg", "jm@example.test" }), "=?UTF-8?B?SsO2cmc=?= <jm@example.test>");
    EXPECT_EQ(mailbox_text({ "a\r\nb", "ops@example.test" }), "\"a  b\" <ops@example.test>");
}

TEST(MailDateText, WritesUtcInTheMailForm)
{
    EXPECT_EQ(mail_date_text(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    // 1709622540 is 19787 whole days and 25740 seconds, so 07:09:00. The day, hour and minute are
    // padded to two digits.
    EXPECT_EQ(mail_date_text(1709622540), "Tue, 05 Mar 2024 07:09:00 +0000");
}

TEST(QuotedPrintable, KeepsLinesShortAndComesBackWhole)
{
    struct Case {
        std::string name;
        std::string body;
        std::string decoded; // with CRLF line ends
    };
    // A lone LF becomes CRLF, and a last line without an end gets one, while a bare CR is kept as
    // data. The 3000 equals signs grow to 9000 characters of "=3D", so a soft break that fell
    // inside an escape would spoil the decoding. Leading dots come back as they were: they are not
    // doubled at this stage.
    const Case cases[] = {
        { "plain", "a=b\r\n", "a=b\r\n" },
        { "lf lines", "one\ntwo", "one\r\ntwo\r\n" },
        { "trailing space", "end \r\ntab\t\r\n", "end \r\ntab\t\r\n" },
        { "bare cr", "a\rb\r\n", "a\rb\r\n" },
        { "utf-8", "Gäste\r\n", "Gäste\r\n" },
        { "long line", std::string(5000, 'x') + "\r\n", std::string(5000, 'x') + "\r\n" },
        { "long encoded line", std::string(3000, '=') + "\r\n", std::string(3000, '=') + "\r\n" },
        { "leading dot", ".\r\n..x\r\n", ".\r\n..x\r\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string encoded = quoted_printable(c.body);
        for (const auto& line : lines_of(encoded)) {
            EXPECT_LE(line.size(), 76u);
            EXPECT_TRUE(is_printable_ascii(line));
            // White space at the end of a line can be lost on the way, so the last blank must be
            // written as an escape, "=20" for a space.
            EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t"));
        }
        EXPECT_EQ(quoted_printable_decoded(encoded), c.decoded);
    }
    EXPECT_EQ(quoted_printable("a=b\r\nGäste \r\n"), "a=3Db\r\nG=C3=A4ste=20\r\n");
}

// The date and the message id are fixed, so the whole text of the message can be compared. The id
// is given without angle brackets; mail_message_text adds them.
MailMessage sample_message()
{
    MailMessage message;
    message.from = { "Stallwick Alerts", "alerts@example.test" };
    message.to = { { "", "ops@example.test" }, { "Second", "second@example.test" } };
    message.subject = "Stallwick warning: host pve1 on lab: CPU at 95 percent";
    message.body = "New alert\r\n\r\nWhat: CPU at 95 percent\r\n";
    message.date = 0;
    message.message_id = "1.2@example.test";
    return message;
}

TEST(MailMessageText, WritesTheHeadersAndAPlainBody)
{
    EXPECT_EQ(mail_message_text(sample_message()),
        "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
        "From: \"Stallwick Alerts\" <alerts@example.test>\r\n"
        "To: ops@example.test, \"Second\" <second@example.test>\r\n"
        "Subject: Stallwick warning: host pve1 on lab: CPU at 95 percent\r\n"
        "Message-ID: <1.2@example.test>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n"
        "New alert\r\n"
        "\r\n"
        "What: CPU at 95 percent\r\n");
}

TEST(MailMessageText, EncodesBodiesThatPlainTextCannotCarry)
{
    struct Case {
        std::string name;
        std::string body;
        bool plain;
    };
    // A body goes out as 7bit only if it is ASCII without NUL or bare CR and no line is longer
    // than 998 characters, the limit for a mail line without its CRLF. A lone LF does not force
    // encoding, since it can be written as CRLF.
    const Case cases[] = {
        { "ascii with lf", "a\nb", true },
        { "line of 998", std::string(998, 'x'), true },
        { "line of 999", std::string(999, 'x'), false },
        { "non-ascii", "Gäste", false },
        { "bare cr", "a\rb", false },
        { "nul", std::string("a\0b", 3), false },
        { "broken bytes", "a\xff", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = sample_message();
        message.body = c.body;
        const std::string text = mail_message_text(message);
        EXPECT_EQ(text.find("Content-Transfer-Encoding: 7bit\r\n") != std::string::npos, c.plain);
        EXPECT_EQ(text.find("Content-Transfer-Encoding: quoted-printable\r\n") != std::string::npos, !c.plain);
        // The first empty line ends the headers; the 4 characters skipped are the end of the last
        // header and that empty line.
        const std::string body = text.substr(text.find("\r\n\r\n") + 4);
        ASSERT_TRUE(body.ends_with("\r\n"));
        for (const auto& line : lines_of(body)) {
            EXPECT_LE(line.size(), 998u);
            // The length is given so that the NUL is part of the set searched for. A CR or LF
            // found here is a bare one, as lines_of splits at whole CRLFs.
            EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
            if (!c.plain) {
                EXPECT_TRUE(is_printable_ascii(line));
            }
        }
    }
}

TEST(MailMessageText, FoldsAListOfManyRecipients)
{
    auto message = sample_message();
    message.to.clear();
    // An entry such as "Person 29" with its address takes 30 characters, so a line of 78 holds two
    // of them and the list has to fold many times.
    for (int i = 0; i < 30; ++i)
        message.to.push_back({ "Person " + std::to_string(i), "p" + std::to_string(i) + "@example.test" });
    const std::string text = mail_message_text(message);
    // Keeps the CRLF of the last header and leaves out the empty line.
    const std::string headers = text.substr(0, text.find("\r\n\r\n") + 2);
    std::size_t to_lines = 0;
    bool in_to = false;
    for (const auto& line : lines_of(headers)) {
        EXPECT_LE(line.size(), 78u) << line;
        // A continuation line matches neither branch and so keeps the state of the header above
        // it; that is how the folded lines of To are counted.
        if (line.starts_with("To: "))
            in_to = true;
        else if (!line.starts_with(" "))
            in_to = false;
        to_lines += in_to ? 1 : 0;
    }
    EXPECT_GT(to_lines, 1u);
    // The last recipient is still there, and no fold falls inside it.
    EXPECT_NE(text.find("\"Person 29\" <p29@example.test>"), std::string::npos);
}

} // namespace
} // namespace stallwick::core
