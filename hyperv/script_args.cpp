/*
 * Turns names, paths and notes into values that can go into a script's JSON arguments or to sftp.
 * A name is refused with an error value when it holds a malformed or control character, while
 * notes are repaired and kept; is_control is the test both share. Nothing keeps state between
 * calls, so their order is free.
 */
#include "hyperv/script_args.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

namespace stallwick::hyperv {

using provider::ProviderError;

namespace {

constexpr std::size_t k_max_name_bytes = 400;
constexpr std::size_t k_max_switch_name = 200;

bool is_control(char32_t point)
{
    // Tests decoded code points, not bytes: in U+00C0, written C3 80, the second byte would
    // otherwise count as a control character.
    return point < 0x20 || (point >= 0x7f && point <= 0x9f);
}

} // namespace

nlohmann::json json_string_array(const std::vector<std::string>& texts)
{
    auto array = nlohmann::json::array();
    for (const auto& text : texts)
        array.push_back(text);
    return array;
}

std::expected<void, ProviderError> check_name(std::string_view text, std::string_view what)
{
    auto refused
        = [&] { return std::unexpected(ProviderError::invalid(fmt::format("that is not a {} of this host", what))); };
    if (text.empty() || text.size() > k_max_name_bytes)
        return refused();
    // Bytes that are not UTF-8 could not be written into the arguments' JSON at all.
    for (std::size_t at = 0; at < text.size();) {
        const auto point = text::decode_utf8(text, at);
        if (!point || is_control(point->value))
            return refused();
        at += point->length;
    }
    return {};
}

std::expected<void, ProviderError> check_switch_name(std::string_view name)
{
    // check_name's own error is dropped, so a name of 201 bytes and a malformed one get the same
    // message.
    if (name.size() <= k_max_switch_name && check_name(name, "virtual switch"))
        return {};
    return std::unexpected(ProviderError::invalid("that is not a virtual switch of this host"));
}

provider::Result<std::string> sftp_path(std::string_view host_path)
{
    const bool on_a_drive
        = host_path.size() >= 3 && text::is_ascii_letter(host_path[0]) && host_path[1] == ':' && host_path[2] == '\\';
    if (!on_a_drive)
        return std::unexpected(
            ProviderError::invalid(fmt::format("{} is not a path on one of the host's own drives", host_path)));
    std::string path = "/";
    for (const char c : host_path)
        path += c == '\\' ? '/' : c;
    return path;
}

nlohmann::json part_file_args(const std::string& part, const std::string& final_path, std::uint64_t size, KeepPart keep)
{
    return { { "part", part }, { "final", final_path }, { "size", size }, { "keep", keep == KeepPart::keep } };
}

std::string with_shared_piece(std::string_view piece, std::string_view script)
{
    std::string text(piece);
    text += script;
    return text;
}

std::string notes_text(std::string_view text)
{
    // After this step the walk below meets well-formed UTF-8, so control characters are all that
    // is left to drop.
    const std::string whole = text::utf8_lossy(text);
    std::string kept;
    const std::string_view rest(whole);
    for (std::size_t at = 0; at < rest.size();) {
        const auto point = text::decode_utf8_or_byte(rest, at);
        if (point.value == '\n' || !is_control(point.value))
            kept += rest.substr(at, point.length);
        at += point.length;
    }
    return kept;
}

} // namespace stallwick::hyperv
