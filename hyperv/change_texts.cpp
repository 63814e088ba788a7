#include "hyperv/change_texts.hpp"

#include "platform/text.hpp"

namespace stallwick::hyperv {

namespace {

constexpr std::size_t k_checkpoint_notes_size = 4000;
constexpr std::size_t k_backup_notes_size = 1000;

bool is_control(char32_t c, LineFeeds line_feeds)
{
    if (c == U'\n')
        return line_feeds == LineFeeds::drop;
    return c < 32 || (c >= 127 && c <= 159);
}

} // namespace

std::string without_control_characters(std::string_view text, LineFeeds line_feeds, std::size_t most)
{
    // Bytes that are not UTF-8 become U+FFFD first: the arguments are sent as JSON text.
    const std::string whole = text::utf8_lossy(text);
    std::string kept;
    std::size_t count = 0;
    for (std::size_t at = 0; at < whole.size() && count < most;) {
        const auto character = text::decode_utf8_or_byte(whole, at);
        if (!is_control(character.value, line_feeds)) {
            kept.append(whole, at, character.length);
            ++count;
        }
        at += character.length;
    }
    return kept;
}

std::string checkpoint_notes(const std::optional<std::string>& description)
{
    if (!description)
        return {};
    const auto kept = without_control_characters(*description, LineFeeds::keep, k_checkpoint_notes_size);
    return std::string(text::trim_unicode_space(kept));
}

std::string backup_notes(const std::optional<std::string>& notes)
{
    if (!notes)
        return {};
    return without_control_characters(*notes, LineFeeds::drop, k_backup_notes_size);
}

} // namespace stallwick::hyperv
