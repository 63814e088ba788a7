/*
 * Turns a script and its JSON arguments into one line for the host's PowerShell loop, and turns
 * what comes back into a JSON value or a ProviderError. On the way out, script_text wraps the
 * script and encode_script makes it a single line, of which PsSession::run sends two per call. On
 * the way back, ps_error looks for the first marked line, hands an error record to failure_record,
 * and falls back on the exit status when no line is marked. Nothing here keeps state between
 * calls.
 */
#include "hyperv/ps_script.hpp"

#include "hyperv/embedded_scripts.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "remote/run_errors.hpp"

#include <fmt/format.h>

#include <vector>

namespace stallwick::hyperv {

using platform::base64_encode;
using provider::ProviderError;
using Answer = std::expected<nlohmann::json, ProviderError>;

namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// The arguments travel as base64 inside single quotes, so a quote, a dollar sign or a line feed in
// a value can't end the literal or run as PowerShell. Decoding them comes after "try {", so a
// failure there is reported like one in the script.
const std::string_view k_arguments_start
    = "\ntry {\n$A = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
const std::string_view k_arguments_end = "')) | ConvertFrom-Json\n";
// -Compress matters: ps_error reads line by line, so the whole record must fit on one line. Line
// feeds in the message are escaped by the JSON.
const std::string_view k_catch
    = "\n} catch {\n$e = $_\n[Console]::Out.Write('SWERR:' + (ConvertTo-Json -Compress -InputObject @{ message = "
      "\"$($e.Exception.Message)\"; category = \"$($e.CategoryInfo.Category)\"; id = \"$($e.FullyQualifiedErrorId)\" "
      "}) + \"`n\")\n}\n";

// The UTF-16LE bytes of UTF-8 text.
std::string utf16le(std::string_view text)
{
    std::string bytes;
    for (std::size_t at = 0; at < text.size();) {
        const auto point = text::decode_utf8_or_byte(text, at);
        at += point.length;
        auto put = [&bytes](char32_t unit) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>((unit >> 8) & 0xFF);
        };
        // Code points past U+FFFF need a surrogate pair. U+1F600 leaves 0xF600, which gives the
        // units D83D and DE00, written low byte first as 3D D8 00 DE.
        if (point.value >= 0x10000) {
            const char32_t value = point.value - 0x10000;
            put(0xD800 + (value >> 10));
            put(0xDC00 + (value & 0x3FF));
        } else {
            put(point.value);
        }
    }
    return bytes;
}

// The line without U+FEFF at its start and white space at its end.
std::string_view cleaned(std::string_view line)
{
    // The answer markers are matched at the very start of a line, so a leading mark would hide
    // them.
    while (line.starts_with(k_byte_order_mark))
        line.remove_prefix(k_byte_order_mark.size());
    return text::trim_end_unicode_space(line);
}

// The text's lines, cut at line feeds, each without its line end; no last empty piece.
std::vector<std::string_view> lines_of(std::string_view text)
{
    // The pieces are views into the caller's text and must not outlive it. "a\r\nb\n" gives "a"
    // and "b": after the last line feed nothing is left and the loop ends.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Empty when the record is no object, or the member is missing or not a string, so callers need no
// checks of their own.
std::string member_text(const nlohmann::json& record, const char* name)
{
    if (!record.is_object())
        return {};
    const auto found = record.find(name);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool contains(std::string_view text, std::string_view piece)
{
    return text.find(piece) != std::string_view::npos;
}

ProviderError failure_record(std::string_view rest)
{
    // Without exceptions, broken JSON yields a discarded value; all three members are then empty
    // and the result is a refused error.
    const auto record = nlohmann::json::parse(rest, nullptr, false);
    const std::string message(text::trim_unicode_space(member_text(record, "message")));
    const std::string category = member_text(record, "category");
    const std::string id = member_text(record, "id");
    const std::string lower = text::ascii_lower(message);

    // A script picks the error kind itself with this prefix: "SW[notfound] no such disk" gives the
    // word "notfound" and the text "no such disk".
    if (message.starts_with("SW[")) {
        std::string_view typed = std::string_view(message).substr(3);
        std::string_view word;
        std::string_view said;
        if (const auto split = typed.find("] "); split != std::string_view::npos) {
            word = typed.substr(0, split);
            said = typed.substr(split + 2);
        } else {
            // The message was trimmed, so "SW[invalid] " with no text has lost the space that the
            // split looks for.
            word = typed;
            if (word.ends_with(']'))
                word.remove_suffix(1);
        }
        std::string text(said);
        if (word == "invalid")
            return ProviderError::invalid(std::move(text));
        if (word == "notfound")
            return ProviderError::not_found(std::move(text));
        if (word == "forbidden")
            return ProviderError::forbidden(std::move(text));
        if (word == "unsupported")
            return ProviderError::unsupported(std::move(text));
        if (word == "unreachable")
            return ProviderError::unreachable(std::move(text));
        return ProviderError::refused(std::move(text));
    }
    // Must come before the ObjectNotFound test, because PowerShell puts a missing command in that
    // category too and it would pass for a missing guest.
    if (id.starts_with("CommandNotFoundException") && contains(lower, "-vm"))
        return ProviderError::unreachable(
            "the Hyper-V PowerShell module is not on that host (add the Hyper-V management tools)");
    if (category == "SecurityError" || category == "PermissionDenied" || contains(lower, "required permission")
        || contains(lower, "access is denied") || contains(lower, "authorization policy"))
        return ProviderError::forbidden(
            fmt::format("{}. The SSH user must be in the host's Hyper-V Administrators group", message));
    if (category == "ObjectNotFound" || contains(lower, "unable to find a virtual machine"))
        return ProviderError::not_found(message);
    if (category == "InvalidArgument")
        return ProviderError::invalid(message);
    if (contains(lower, "virtual machine management service")
        && (contains(lower, "not running") || contains(lower, "unavailable")))
        return ProviderError::unreachable(fmt::format("Hyper-V is not running on that host: {}", message));
    if (message.empty())
        return ProviderError::refused(fmt::format("PowerShell failed ({})", id));
    return ProviderError::refused(message);
}

} // namespace

std::string ps_loop_command()
{
    return "powershell.exe -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand "
        + base64_encode(utf16le(scripts::loop));
}

std::string script_text(std::string_view script, const nlohmann::json& arguments)
{
    // The prelude stands before the try block, so an error thrown in it writes no SWERR line.
    std::string text(scripts::prelude);
    text += k_arguments_start;
    // A text that is not UTF-8 reaches the host with U+FFFD in its place, never as an exception.
    text += base64_encode(arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    text += k_arguments_end;
    text += script;
    text += k_catch;
    return text;
}

std::string encode_script(std::string_view script, const nlohmann::json& arguments)
{
    return base64_encode(script_text(script, arguments)) + "\n";
}

Answer ps_error(std::optional<int> exit_status, std::string_view answer, std::string_view error_tail,
    const std::optional<std::string>& host)
{
    const auto lines = lines_of(answer);
    for (const auto line : lines) {
        const auto clean = cleaned(line);
        if (clean.starts_with("SWJSON:")) {
            try {
                return nlohmann::json::parse(clean.substr(7));
            } catch (const nlohmann::json::exception& e) {
                // The reader's text quotes what it read last, which may end inside a character.
                return std::unexpected(ProviderError::bad_answer(
                    fmt::format("the host's answer is not JSON: {}", text::utf8_lossy(e.what()))));
            }
        }
        if (clean.starts_with("SWERR:"))
            return std::unexpected(failure_record(clean.substr(6)));
    }

    const bool blank = text::trim_unicode_space(answer).empty();
    // 255 is ssh's own failure status, so it is left to the classification below even when there
    // was output. Any other failure, or a missing status, counts as a bad answer only if something
    // was written.
    if (exit_status == 0 || (exit_status != 255 && !blank)) {
        // At most three lines are quoted, the answer's first: one answer line leaves room for two
        // of error output.
        std::vector<std::string_view> shown(
            lines.begin(), lines.begin() + std::min<std::ptrdiff_t>(std::ssize(lines), 3));
        for (const auto line : lines_of(error_tail)) {
            if (shown.size() == 3)
                break;
            shown.push_back(line);
        }
        return std::unexpected(ProviderError::bad_answer(
            fmt::format("the host gave no answer Stallwick understands: {}", fmt::join(shown, " "))));
    }
    auto error = remote::classify_run_error(exit_status, error_tail, host, k_powershell_words);
    if (error.kind == provider::ProviderErrorKind::refused
        && (contains(error.text, "is not recognized") || contains(error.text, "not found")))
        return std::unexpected(ProviderError::unreachable("PowerShell could not be started on that host"));
    return std::unexpected(std::move(error));
}

} // namespace stallwick::hyperv
