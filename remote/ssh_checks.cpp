/*
 * Decides whether host names, SSH users and fingerprints have an accepted form, and turns a key
 * scanner's output into fingerprints. The name checks are ASCII allow-lists built on holds_only,
 * so whatever is not listed is refused. Scanner output goes through host_key_lines, which keeps
 * the lines key_fingerprint can read; host_key_fingerprints then maps such lines to their
 * fingerprints. No state is held between calls.
 */
#include "remote/ssh_checks.hpp"

#include "platform/text.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <openssl/evp.h>
#include <vector>

namespace stallwick::remote {

namespace {

// A character's position here is its 6-bit value, for decoding and encoding alike, so the order
// must stay.
constexpr std::string_view k_base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using text::is_ascii_digit;
using text::is_ascii_letter;
using text::is_ascii_lower;
bool is_ascii_alnum(char c)
{
    return is_ascii_letter(c) || is_ascii_digit(c);
}
bool is_one_of(char c, std::string_view set)
{
    return set.find(c) != std::string_view::npos;
}

// Every character is a letter, a digit or one of `extra`.
bool holds_only(std::string_view text, std::string_view extra)
{
    for (char c : text) {
        if (!is_ascii_alnum(c) && !is_one_of(c, extra))
            return false;
    }
    return true;
}

int base64_value(char c)
{
    auto at = k_base64_alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Strict standard base64: whole groups of four, '=' only as the last one or
// two characters, and no stray bits left in the final group.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text)
{
    // Also guarantees the two last characters that the padding test reads.
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    // '=' has no value in the alphabet, so one left after cutting the padding, as in "A===",
    // refuses the text.
    for (char c : text.substr(0, text.size() - padding)) {
        int value = base64_value(c);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        // "TQ==" gives 19 and 16, together 1232 in 12 bits: the top 8 make byte 77, and the 4 left
        // over are 0.
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // "TR==" would leave 1 here; accepting it would let two texts stand for the same key bytes.
    if (bits != 0)
        return std::nullopt;
    return out;
}

std::string encode_base64_unpadded(const unsigned char* data, std::size_t size)
{
    std::string out;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        bit_count += 8;
        while (bit_count >= 6) {
            bit_count -= 6;
            out.push_back(k_base64_alphabet[(bits >> bit_count) & 0x3f]);
        }
    }
    // The last 2 or 4 bits are filled up with zeros on the right. A 32-byte digest has 256 bits:
    // 42 full characters and 4 bits over, so 43 characters.
    if (bit_count > 0)
        out.push_back(k_base64_alphabet[(bits << (6 - bit_count)) & 0x3f]);
    return out;
}

// The first `count` fields of a line split at white space.
std::vector<std::string_view> leading_fields(std::string_view line, std::size_t count)
{
    // The views point into `line` and must not outlive its text; a shorter line gives fewer
    // fields.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (fields.size() < count) {
        at = line.find_first_not_of(text::k_ascii_space, at);
        if (at == std::string_view::npos)
            break;
        std::size_t end = line.find_first_of(text::k_ascii_space, at);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

} // namespace

bool is_local_host(std::string_view host)
{
    auto trimmed = text::trim_ascii_space(host);
    return trimmed.empty() || trimmed == "local" || trimmed == "localhost";
}

bool is_host_name(std::string_view text)
{
    // A leading '-' would let the name pass for an option on a command line.
    if (text.empty() || text.size() > 253 || text.front() == '-')
        return false;
    return holds_only(text, "-.:_");
}

bool is_ssh_user(std::string_view text)
{
    if (text.empty() || text.size() > 64 || text.front() == '-')
        return false;
    return holds_only(text, ".-_");
}

std::optional<std::string> normalize_ssh_fingerprint(std::string_view text)
{
    constexpr std::string_view prefix = "SHA256:";
    auto trimmed = text::trim_ascii_space(text);
    // 43 is the length of an unpadded base64 SHA-256, as encode_base64_unpadded writes it. Letter
    // case is kept, since it carries meaning in base64.
    if (trimmed.size() != prefix.size() + 43 || !trimmed.starts_with(prefix))
        return std::nullopt;
    if (!holds_only(trimmed.substr(prefix.size()), "+/"))
        return std::nullopt;
    return std::string(trimmed);
}

std::string keyscan_program()
{
    const char* value = std::getenv("STALLWICK_SSH_KEYSCAN");
    return value != nullptr ? std::string(value) : std::string("ssh-keyscan");
}

std::optional<KeyFingerprint> key_fingerprint(std::string_view line)
{
    auto fields = leading_fields(line, 3);
    if (fields.size() < 3)
        return std::nullopt;
    auto key = decode_base64(fields[2]);
    if (!key)
        return std::nullopt;
    // The hash covers the decoded key bytes, not their base64 text.
    std::array<unsigned char, 32> digest {};
    unsigned int digest_size = 0;
    if (EVP_Digest(key->data(), key->size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1
        || digest_size != digest.size())
        return std::nullopt;
    return KeyFingerprint { std::string(fields[1]), "SHA256:" + encode_base64_unpadded(digest.data(), digest.size()) };
}

std::vector<std::string> host_key_lines(std::string_view output)
{
    std::vector<std::string> lines;
    while (!output.empty()) {
        auto end = output.find('\n');
        // The pinned file gets the line as it is kept: a carriage return or blank left at its end
        // would end up inside the key there.
        const auto line = text::trim_end_ascii_space(output.substr(0, end));
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        // A comment whose third word happens to be valid base64, such as "abcd", would otherwise
        // pass for a key.
        if (line.starts_with('#'))
            continue;
        if (key_fingerprint(line))
            lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> host_key_fingerprints(const std::vector<std::string>& lines)
{
    std::vector<std::string> fingerprints;
    for (const auto& line : lines) {
        // An unreadable line is skipped, so positions match those in `lines` only when each line
        // holds a readable key, as those from host_key_lines do.
        if (auto key = key_fingerprint(line))
            fingerprints.push_back(key->fingerprint);
    }
    return fingerprints;
}

} // namespace stallwick::remote
