/*
 * Runs a prepared command and turns each way it can end into one RunOutcome, so callers branch on
 * a variant instead of on platform errors. The two readers share trimmed_lines, which cuts an
 * answer into views, and they copy the first matching line out. No state is kept between calls.
 */
#include "libvirt/remote_run.hpp"

#include "libvirt/virsh_text.hpp"
#include "platform/text.hpp"

#include <cstdint>
#include <vector>

namespace stallwick::libvirt {

namespace {

// The views point into the storage behind `text`, which must outlive them. "a\n\nb\n" gives "a",
// "" and "b": a blank line counts, the final newline adds no entry.
std::vector<std::string_view> trimmed_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text::trim_ascii_space(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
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
        co_return RunFinished { result->exit_code, std::move(result->output), std::move(result->error_output),
            result->signal };
    if (result.error().kind == platform::ChildErrorKind::timed_out)
        co_return RunTooLate {};
    if (result.error().kind == platform::ChildErrorKind::cancelled)
        co_return RunStopped {};
    // Errors of kinds other than these two also end as RunNotStarted, with both flags false and
    // just the text to tell them apart.
    const bool input_unreadable = result.error().kind == platform::ChildErrorKind::input_unreadable;
    const bool output_unwritable = result.error().kind == platform::ChildErrorKind::output_unwritable;
    co_return RunNotStarted { std::move(result.error().text), input_unreadable, output_unwritable };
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
