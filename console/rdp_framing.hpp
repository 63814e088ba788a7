#pragma once

// What the host sends inside TLS while an RDP connection is made, seen message by message.
// FreeRDP takes a message's length from its first bytes and waits until that many have
// come, so bytes that begin no message (a host that answers with something else than
// RDP) would keep it waiting for what never comes. This follows the messages' lengths and
// tells, at the start of each, whether it can be one of its stage:
//
// - CredSSP's TSRequest (MS-CSSP 2.2.1): a DER SEQUENCE, 0x30, its length in the short
//   form (one byte below 0x80) or the long one (0x81 to 0x84, then that many bytes, big
//   endian), and its first member, version [0], 0xA0. At most k_rdp_max_credssp_message
//   bytes in all.
// - A TPKT (RFC 1006): 0x03, 0x00, then the whole length in two bytes, big endian, at
//   least 7 (its own header and X.224's).
// - A fast-path update (MS-RDPBCGR 2.2.9.1.2): fpOutputHeader with action 0 and its four
//   reserved bits 0 (only its two flag bits may be set), then the whole length in one byte
//   (below 0x80) or two (the first with 0x80, 15 bits, big endian), at least 3.
//
// While CredSSP runs a TSRequest or a TPKT can come (FreeRDP takes both then); after it,
// a TPKT, a fast-path update or a late TSRequest. Plain values only; the RDP console
// module feeds it from the stream it watches.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stallwick::console {

inline constexpr std::size_t k_rdp_max_credssp_message = 0x10000;

enum class RdpStage : unsigned char {
    credssp, // from the end of the TLS handshake until the client's first RDP message
    connection, // the RDP connection sequence after it
};

class RdpHostFraming {
public:
    // Takes the next bytes the host sent; `stage` counts for each message that begins in
    // them. None when they can be what the host sends, else what is wrong with them
    // ("0x48 cannot begin a CredSSP message"). After a wrong answer the rest is not read.
    std::optional<std::string> take(std::span<const std::uint8_t> bytes, RdpStage stage);

private:
    std::size_t m_left = 0; // bytes of the message under way still to come
    std::vector<std::uint8_t> m_start; // the first bytes of the next message, until its length is known
    bool m_broken = false;
};

} // namespace stallwick::console
