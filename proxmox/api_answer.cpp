#include "proxmox/api_answer.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace stallwick::proxmox {

namespace {

constexpr std::size_t k_longest_line = 300;
// The interface's answers are a few levels deep. Deeper ones are refused
// before they are parsed: copying or writing out a JSON value recurses once
// per level, so a hostile answer could otherwise exhaust the stack.
constexpr std::size_t k_deepest_nesting = 512;

bool is_nested_deeper_than(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if ((c == '[' || c == '{') && ++depth > limit)
            return true;
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return false;
}

// At most `count` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen)
        at += text::utf8_sequence_length(text, at);
    return text.substr(0, at);
}

std::string trimmed_text_of(const nlohmann::json& value)
{
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    return std::string(text::trim_ascii_space(text));
}

std::string message_of_json(const nlohmann::json& document)
{
    std::string message;
    if (!document.is_object())
        return message;
    if (const auto found = document.find("message"); found != document.end() && found->is_string())
        message = std::string(text::trim_ascii_space(found->get_ref<const std::string&>()));
    const auto errors = document.find("errors");
    if (errors == document.end() || !errors->is_object())
        return message;
    // nlohmann's object keeps its members in ascending byte order of names.
    for (const auto& [name, value] : errors->items()) {
        if (!message.empty())
            message += "; ";
        message += fmt::format("{}: {}", name, trimmed_text_of(value));
    }
    return message;
}

std::string message_of_text(std::string_view text)
{
    std::string_view rest = text;
    while (!rest.empty() && text::is_ascii_space(rest.front()))
        rest.remove_prefix(1);
    if (rest.starts_with('<'))
        return {};
    rest = text::trim_ascii_space(rest);
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (line.size() < rest.size() && line.ends_with('\r'))
        line.remove_suffix(1);
    return std::string(first_characters(line, k_longest_line));
}

provider::ProviderError error_of_status(unsigned status, std::string message)
{
    if (message.empty())
        message = status == 401 ? "the server did not accept this token or password" : fmt::format("HTTP {}", status);
    switch (status) {
    case 401:
        return provider::ProviderError::auth(std::move(message));
    case 403:
        return provider::ProviderError::forbidden(std::move(message));
    case 404:
        return provider::ProviderError::not_found(std::move(message));
    default:
        break;
    }
    if (message.find("does not exist") != std::string::npos || message.find("no such") != std::string::npos)
        return provider::ProviderError::not_found(std::move(message));
    return provider::ProviderError::refused(std::move(message));
}

} // namespace

std::expected<nlohmann::json, provider::ProviderError> read_answer(const HttpResponse& answer)
{
    const std::string text = text::utf8_lossy(answer.body);
    const bool too_deep = is_nested_deeper_than(text, k_deepest_nesting);
    nlohmann::json document
        = too_deep ? nlohmann::json(nlohmann::json::value_t::discarded) : nlohmann::json::parse(text, nullptr, false);
    const bool is_json = !document.is_discarded();
    if (answer.status >= 200 && answer.status <= 299) {
        if (too_deep)
            return std::unexpected(provider::ProviderError::bad_answer("the answer was nested too deeply to read"));
        if (!is_json)
            return std::unexpected(provider::ProviderError::bad_answer("the answer was not JSON"));
        if (!document.is_object() || !document.contains("data"))
            return nlohmann::json(nullptr);
        return std::move(document.at("data"));
    }
    return std::unexpected(error_of_status(answer.status, is_json ? message_of_json(document) : message_of_text(text)));
}

} // namespace stallwick::proxmox
