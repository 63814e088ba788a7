/*
 * Keeps three process-wide maps behind one mutex: notes of what would stay behind, callbacks owed
 * an outcome, and last calls. An owner's constructor adds an entry and keeps its number; its
 * destructor erases the entry by that number. The readers copy a map under the lock and walk the
 * copy after releasing it, so a callback may itself make or drop an owner without deadlock.
 */
#include "platform/stop_notes.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

namespace stallwick::platform {

namespace {

struct Note {
    std::string what;
    std::string where;
};

// Keyed by a number that only grows, so that each map keeps the order of making.
struct Notes {
    std::mutex lock;
    std::uint64_t last_id = 0;
    std::map<std::uint64_t, Note> left;
    std::map<std::uint64_t, std::function<void(const std::string&)>> owed;
    std::map<std::uint64_t, std::function<void()>> calls;
};

// Never destroyed: a second stop may come while statics are being destroyed.
Notes& notes()
{
    static auto* const kept = new Notes;
    return *kept;
}

// The pointer to member picks the map, while the numbering is shared: a note, a last call and
// another note get 1, 2 and 3, and `left` then holds 1 and 3.
template <class Entry> std::uint64_t add(std::map<std::uint64_t, Entry> Notes::*into, Entry entry)
{
    auto& all = notes();
    const std::lock_guard guard(all.lock);
    const auto id = ++all.last_id;
    (all.*into).emplace(id, std::move(entry));
    return id;
}

template <class Entry> void drop(std::map<std::uint64_t, Entry> Notes::*from, std::uint64_t id)
{
    auto& all = notes();
    const std::lock_guard guard(all.lock);
    (all.*from).erase(id);
}

// An entry dropped after the copy was taken is still walked, so what a callback captures must not
// depend on its owner still being there.
template <class Entry> std::map<std::uint64_t, Entry> copy_of(std::map<std::uint64_t, Entry> Notes::*from)
{
    auto& all = notes();
    const std::lock_guard guard(all.lock);
    return all.*from;
}

} // namespace

LeftBehind::LeftBehind(std::string what, std::string where)
    : m_id(add(&Notes::left, Note { std::move(what), std::move(where) }))
{
}

LeftBehind::~LeftBehind()
{
    drop(&Notes::left, m_id);
}

OwedOutcome::OwedOutcome(std::function<void(const std::string& outcome)> tell)
    : m_id(add(&Notes::owed, std::move(tell)))
{
}

OwedOutcome::~OwedOutcome()
{
    drop(&Notes::owed, m_id);
}

LastCall::LastCall(std::function<void()> call)
    : m_id(add(&Notes::calls, std::move(call)))
{
}

LastCall::~LastCall()
{
    drop(&Notes::calls, m_id);
}

std::optional<std::string> left_behind_text()
{
    std::string text;
    for (const auto& [id, note] : copy_of(&Notes::left)) {
        if (!text.empty())
            text += "; ";
        text += fmt::format("{} was left on {}", note.what, note.where);
    }
    if (text.empty())
        return std::nullopt;
    return text;
}

void tell_owed_outcomes(const std::string& outcome)
{
    for (const auto& [id, tell] : copy_of(&Notes::owed))
        tell(outcome);
}

void make_last_calls()
{
    for (const auto& [id, call] : copy_of(&Notes::calls))
        call();
}

} // namespace stallwick::platform
