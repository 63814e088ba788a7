#pragma once

// The text of an e-mail: mailboxes, header fields and the whole message as it
// goes over SMTP.
//
// A message is US-ASCII lines ended by CRLF. Nothing a person or a server
// wrote can reach a header as it is: control characters (line breaks
// included) become spaces, bytes that are not UTF-8 become U+FFFD, text that
// is not printable ASCII is written as RFC 2047 encoded words, and long
// fields are folded. The body is sent as it is (7bit) only when it is
// printable ASCII in lines of at most 998 octets; otherwise it is sent as
// quoted-printable UTF-8, whose lines stay under 77 octets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::core {

// One mailbox: an address (local part, '@', domain; printable ASCII only) and
// an optional display name.
struct Mailbox {
    std::string name;
    std::string address;
    bool operator==(const Mailbox&) const = default;
};

// Reads "local@domain", "Name <local@domain>" or "\"Quoted, Name\" <local@domain>".
// The local part is a dot-atom or a quoted string, the domain a dot-atom of
// letters, digits and '-' or an address literal in brackets. Refuses a text
// with a control character anywhere. None when the text is no mailbox.
std::optional<Mailbox> read_mailbox(std::string_view text);

// Printable ASCII (space to '~') only.
bool is_printable_ascii(std::string_view text);

// `text` made fit for a header: control characters (C0, DEL, C1, U+2028 and
// U+2029) turned into spaces and bytes that are not UTF-8 into U+FFFD.
std::string header_safe_text(std::string_view text);

// One header field, "Name: value" with its CRLF, unstructured: the value made
// header-safe, then folded at spaces (printable ASCII) or written as UTF-8
// base64 encoded words of at most 75 characters, one per line.
std::string header_field(std::string_view name, std::string_view value);

// A mailbox as header text: the bare address, or the display name (quoted,
// or as encoded words) followed by the address in angle brackets.
std::string mailbox_text(const Mailbox& mailbox);

struct MailMessage {
    Mailbox from;
    std::vector<Mailbox> to;
    std::string subject;
    std::string body; // lines ended by CRLF or LF
    std::int64_t date = 0; // Unix seconds; the Date field, in UTC
    std::string message_id; // without the angle brackets
};

// The whole message: Date, From, To, Subject, Message-ID, MIME-Version,
// Content-Type, Content-Transfer-Encoding, an empty line, the body.
std::string mail_message_text(const MailMessage& message);

// "Thu, 01 Jan 1970 00:00:00 +0000".
std::string mail_date_text(std::int64_t unix_seconds);

// The body encoded as quoted-printable: CRLF and LF become line ends, every
// other byte that is not printable ASCII (and '=') becomes "=XX", a space or
// tab at a line's end is encoded, and soft breaks keep lines under 77 octets.
std::string quoted_printable(std::string_view body);

} // namespace stallwick::core
