#include "libvirt/remote_run.hpp"

#include "libvirt/ssh_checks.hpp"
#include "libvirt/virsh_text.hpp"

#include <cstdint>
#include <vector>

namespace stallwick::libvirt {

namespace {

std::vector<std::string_view> trimmed_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(trim_white_space(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0.
std::size_t utf8_sequence_length(std::string_view bytes)
{
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, minimum = 0x80, code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, minimum = 0x800, code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<std::uint8_t>(bytes[i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3f);
    }
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

} // namespace

boost::asio::awaitable<RunOutcome> run_with_limit(
    platform::ChildRequest command, std::optional<std::string> input, platform::TimeLimit limit)
{
    command.input = std::move(input);
    command.time_limit = limit;
    auto work = platform::run_child(std::move(command));
    auto result = co_await std::move(work);
    if (result)
        co_return RunFinished { result->exit_code, std::move(result->output), std::move(result->error_output) };
    if (result.error().kind == platform::ChildErrorKind::timed_out)
        co_return RunTooLate {};
    const bool input_unreadable = result.error().kind == platform::ChildErrorKind::input_unreadable;
    co_return RunNotStarted { std::move(result.error().text), input_unreadable };
}

std::string text_from_bytes(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto length = utf8_sequence_length(bytes);
        if (length == 0) {
            text += "\xef\xbf\xbd";
            bytes.remove_prefix(1);
            continue;
        }
        text.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return text;
}

std::optional<std::string> first_uuid_line(std::string_view text)
{
    for (auto line : trimmed_lines(text)) {
        if (is_uuid(line))
            return std::string(line);
    }
    return std::nullopt;
}

std::optional<std::string> first_name_line(std::string_view text)
{
    for (auto line : trimmed_lines(text)) {
        if (is_libvirt_name(line))
            return std::string(line);
    }
    return std::nullopt;
}

} // namespace stallwick::libvirt
