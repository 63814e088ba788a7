#include "proxmox/api_answer.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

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

// Reads a document's events and hands each element of its top-level "data" list to the
// reader as a document of its own; everything else is only checked to be JSON. Elements are
// built the way nlohmann's own parser builds a document, so a member named twice keeps its
// last value, as a whole document would.
class DataListEvents {
public:
    explicit DataListEvents(ListElementReader& reader)
        : m_reader(reader)
    {
    }

    enum class Data : unsigned char { missing, list, other };
    Data data() const { return m_data; }
    const std::optional<provider::ProviderError>& error() const { return m_error; }

    bool null() { return scalar(nlohmann::json(nullptr)); }
    bool boolean(bool value) { return scalar(nlohmann::json(value)); }
    bool number_integer(nlohmann::json::number_integer_t value) { return scalar(nlohmann::json(value)); }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) { return scalar(nlohmann::json(value)); }
    bool number_float(nlohmann::json::number_float_t value, const std::string&)
    {
        return scalar(nlohmann::json(value));
    }
    bool string(std::string& value) { return scalar(nlohmann::json(std::move(value))); }
    bool binary(nlohmann::json::binary_t& value) { return scalar(nlohmann::json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
    bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name)
    {
        if (!m_open.empty())
            m_slot = &(*m_open.back())[name];
        else if (m_depth == 1)
            m_at_data = name == "data";
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Where a new value goes inside the element being built.
    nlohmann::json* place(nlohmann::json value)
    {
        nlohmann::json& parent = *m_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    bool is_data_value() const { return m_depth == 1 && m_at_data; }
    bool is_element() const { return m_depth == 2 && m_in_list; }

    bool scalar(nlohmann::json value)
    {
        if (!m_open.empty())
            place(std::move(value));
        else if (is_data_value())
            take_data(Data::other);
        else if (is_element())
            deliver(value);
        return true;
    }

    bool open(nlohmann::json::value_t kind)
    {
        if (!m_open.empty()) {
            m_open.push_back(place(nlohmann::json(kind)));
        } else if (is_data_value()) {
            take_data(kind == nlohmann::json::value_t::array ? Data::list : Data::other);
        } else if (is_element()) {
            m_element = nlohmann::json(kind);
            m_open.push_back(&m_element);
        }
        ++m_depth;
        return true;
    }

    bool close()
    {
        --m_depth;
        if (!m_open.empty()) {
            m_open.pop_back();
            if (m_open.empty())
                deliver(m_element);
        } else if (m_depth == 1) {
            m_in_list = false;
        }
        return true;
    }

    // A later "data" member replaces an earlier one, its elements and their error too.
    void take_data(Data kind)
    {
        m_at_data = false;
        m_data = kind;
        m_in_list = kind == Data::list;
        m_error.reset();
        m_reader.restart();
    }

    void deliver(const nlohmann::json& element)
    {
        if (m_error)
            return;
        if (auto read = m_reader.read(element); !read)
            m_error = std::move(read).error();
    }

    ListElementReader& m_reader;
    std::size_t m_depth = 0;
    bool m_at_data = false; // the next value is the top-level object's "data"
    bool m_in_list = false; // inside the top-level "data" list
    Data m_data = Data::missing;
    std::optional<provider::ProviderError> m_error;
    nlohmann::json m_element;
    std::vector<nlohmann::json*> m_open; // the element's containers that are still open
    nlohmann::json* m_slot = nullptr; // the member the next value of an open object goes to
};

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

std::expected<void, provider::ProviderError> read_answer_list(
    const HttpResponse& answer, std::string_view what, ListElementReader& reader)
{
    if (answer.status < 200 || answer.status > 299)
        return std::unexpected(read_answer(answer).error());
    // A copy only for a body that is not UTF-8, which the parser would refuse.
    std::string lossy;
    const bool is_utf8 = text::is_valid_utf8(answer.body);
    if (!is_utf8)
        lossy = text::utf8_lossy(answer.body);
    const std::string_view text = is_utf8 ? std::string_view(answer.body) : std::string_view(lossy);
    if (is_nested_deeper_than(text, k_deepest_nesting))
        return std::unexpected(provider::ProviderError::bad_answer("the answer was nested too deeply to read"));
    DataListEvents events(reader);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &events))
        return std::unexpected(provider::ProviderError::bad_answer("the answer was not JSON"));
    if (events.data() != DataListEvents::Data::list)
        return std::unexpected(provider::ProviderError::bad_answer(fmt::format("{}: expected a list", what)));
    if (events.error())
        return std::unexpected(*events.error());
    return {};
}

} // namespace stallwick::proxmox
