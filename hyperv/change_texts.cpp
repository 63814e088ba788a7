/*
 * Cleans and shortens free text by whole characters, so that a cut does not split a UTF-8
 * sequence.
 */
#include "hyperv/change_texts.hpp"

#include "hyperv/script_args.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace stallwick::hyperv {

namespace {

constexpr std::size_t k_checkpoint_notes_size = 4000;
constexpr std::size_t k_backup_notes_size = 1000;

// The first `most` characters of well-formed UTF-8.
std::string first_characters(const std::string& text, std::size_t most)
{
    // A byte offset, while count is in characters: for "éa" and most 1 it stops at 2, after both
    // bytes of the é.
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < most; ++count)
        at += text::decode_utf8_or_byte(text, at).length;
    return text.substr(0, at);
}

} // namespace

std::string checkpoint_notes(const std::optional<std::string>& description)
{
    if (!description)
        return {};
    const auto kept = first_characters(notes_text(*description), k_checkpoint_notes_size);
    // Trimmed after the cut, which may itself leave white space at the end.
    return std::string(text::trim_unicode_space(kept));
}

std::string backup_notes(const std::optional<std::string>& notes)
{
    if (!notes)
        return {};
    std::string kept = notes_text(*notes);
    // Taken out before the cut, so line feeds do not use up the 1000 characters.
    std::erase(kept, '\n');
    return first_characters(kept, k_backup_notes_size);
}

} // namespace stallwick::hyperv
