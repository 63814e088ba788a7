/*
 * Follows the lengths of the host's messages and refuses bytes that cannot begin one.
 * RdpHostFraming::take gathers a message's first bytes in m_start and asks message_start about
 * them after each byte, which picks a parser by the first byte. Once the parser knows the length,
 * take skips the rest of the message without looking at it. Because the state lives in the object,
 * a message may be split across calls at any point.
 */
#include "console/rdp_framing.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace stallwick::console {

namespace {

constexpr std::uint8_t k_der_sequence = 0x30;
constexpr std::uint8_t k_der_version_tag = 0xA0; // TSRequest's first member, version [0]
constexpr std::uint8_t k_tpkt_version = 0x03;
constexpr std::size_t k_tpkt_least = 7;
constexpr std::size_t k_fast_path_least = 3;

// The first bytes of a message: more are needed to tell, its whole length, or what is wrong.
struct Start {
    std::size_t needed = 0; // bytes wanted before anything can be told; 0 once told
    std::size_t length = 0;
    std::optional<std::string> wrong;
};

Start wrong(std::string text)
{
    return { 0, 0, std::move(text) };
}

Start tsrequest(std::span<const std::uint8_t> start)
{
    if (start.size() < 2)
        return { 2 };
    const std::uint8_t form = start[1];
    if (form == 0x80 || form > 0x84)
        return wrong(fmt::format("a CredSSP message cannot have a length of the form {:#04x}", form));
    // In the long form the low seven bits count the length bytes: 0x82 means two of them, so the
    // header is four bytes.
    const std::size_t length_bytes = form < 0x80 ? 0 : form & 0x7F;
    const std::size_t header = 2 + length_bytes;
    if (start.size() < header)
        return { header };
    // For 30 82 01 0A the loop gives 0x010A, 266 bytes of contents and 270 in all.
    std::size_t content = form < 0x80 ? form : 0;
    for (std::size_t at = 2; at < header; ++at)
        content = content << 8 | start[at];
    if (content == 0 || header + content > k_rdp_max_credssp_message)
        return wrong(fmt::format("a CredSSP message cannot hold {} bytes", content));
    // One byte past the header is wanted, to check the tag. Contents of zero bytes were refused
    // above, so that byte belongs to this message.
    if (start.size() < header + 1)
        return { header + 1 };
    if (start[header] != k_der_version_tag)
        return wrong(fmt::format("a CredSSP message cannot begin its contents with {:#04x}", start[header]));
    return { 0, header + content };
}

Start tpkt(std::span<const std::uint8_t> start)
{
    if (start.size() < 4)
        return { 4 };
    if (start[1] != 0)
        return wrong(fmt::format("a TPKT cannot have {:#04x} in its second byte", start[1]));
    const std::size_t length = std::size_t { start[2] } << 8 | start[3];
    if (length < k_tpkt_least)
        return wrong(fmt::format("a TPKT cannot be {} bytes long", length));
    return { 0, length };
}

Start fast_path(std::span<const std::uint8_t> start)
{
    // Action (two low bits) and the reserved bits above it are 0; only the flags may be set.
    if ((start[0] & 0x3F) != 0)
        return wrong(fmt::format("{:#04x} cannot begin an RDP message", start[0]));
    if (start.size() < 2)
        return { 2 };
    const bool two_bytes = (start[1] & 0x80) != 0;
    if (two_bytes && start.size() < 3)
        return { 3 };
    // The bytes 81 2C after the first give 0x01 << 8 | 0x2C, 300 bytes; a single 2C gives 44.
    const std::size_t length = two_bytes ? (std::size_t { start[1] } & 0x7F) << 8 | start[2] : start[1];
    if (length < k_fast_path_least)
        return wrong(fmt::format("a fast-path update cannot be {} bytes long", length));
    return { 0, length };
}

// Needs at least one byte in start, which take ensures by pushing before it calls.
Start message_start(std::span<const std::uint8_t> start, RdpStage stage)
{
    if (start[0] == k_der_sequence)
        return tsrequest(start);
    if (start[0] == k_tpkt_version)
        return tpkt(start);
    if (stage == RdpStage::credssp)
        return wrong(fmt::format("{:#04x} cannot begin a CredSSP message", start[0]));
    return fast_path(start);
}

} // namespace

std::optional<std::string> RdpHostFraming::take(std::span<const std::uint8_t> bytes, RdpStage stage)
{
    if (m_broken)
        return "nothing after a broken message is read";
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (m_left > 0) {
            const std::size_t skipped = std::min(m_left, bytes.size() - at);
            m_left -= skipped;
            at += skipped;
            continue;
        }
        // One byte at a time, so that m_start never runs past the point where the length becomes
        // known and no byte of a following message is taken with it.
        m_start.push_back(bytes[at++]);
        const Start start = message_start(m_start, stage);
        if (start.wrong) {
            m_broken = true;
            return start.wrong;
        }
        if (start.needed != 0)
            continue;
        // Cannot wrap below zero: each parser's least length covers the bytes it reads. It can be
        // 0, as for the fast-path bytes 00 80 03, and then the next byte begins a new message.
        m_left = start.length - m_start.size();
        m_start.clear();
    }
    return std::nullopt;
}

} // namespace stallwick::console
