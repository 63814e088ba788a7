/*
 * Turns words into enum values by searching small constant tables, one for each enum, and turns a
 * provider back into its word. Functions that take a word search its table directly, while those
 * that take a JSON record first pull the word out of it and then do the same search. Nothing here
 * keeps state, so calls may come in any order.
 */
#include "gui/words.hpp"

#include "gui/formats.hpp"

#include <iterator>

namespace stallwick::gui {

namespace {

// One table row. The text is read as Latin-1 up to its terminating zero.
template <typename E> struct Word {
    const char* text;
    E value;
};

// Searched in both directions, so each word and each value should stand here once: the first match
// wins. The word need not be the enumerator's name, as "pbs" shows.
constexpr Word<Provider> k_providers[] = {
    { "proxmox", Provider::proxmox },
    { "pbs", Provider::backupServer },
    { "libvirt", Provider::libvirt },
    { "hyperv", Provider::hyperv },
    { "mock", Provider::mock },
};

constexpr Word<GuestKind> k_guestKinds[] = {
    { "vm", GuestKind::vm },
    { "container", GuestKind::container },
};

constexpr Word<PowerState> k_powerStates[] = {
    { "running", PowerState::running },
    { "stopped", PowerState::stopped },
    { "paused", PowerState::paused },
    { "suspended", PowerState::suspended },
    { "other", PowerState::other },
};

constexpr Word<NodeStatus> k_nodeStatuses[] = {
    { "online", NodeStatus::online },
    { "offline", NodeStatus::offline },
};

constexpr Word<TaskState> k_taskStates[] = {
    { "ok", TaskState::ok },
    { "running", TaskState::running },
    { "failed", TaskState::failed },
};

constexpr Word<Support> k_supports[] = {
    { "supported", Support::supported },
    { "restricted", Support::restricted },
    { "unsupported", Support::unsupported },
    { "notbuilt", Support::notBuilt },
};

// The match is exact and heeds case: "paused" gives PowerState::paused, "Paused" gives unknown.
// Any enum used here therefore needs an `unknown` enumerator.
template <typename E, std::size_t N> E valueOf(const Word<E> (&words)[N], const QString& text)
{
    for (const Word<E>& word : words) {
        if (text == QLatin1String(word.text))
            return word.value;
    }
    return E::unknown;
}

} // namespace

Provider providerFrom(const QString& word)
{
    return valueOf(k_providers, word);
}

QString providerWord(Provider provider)
{
    // Provider::unknown has no row, so it ends in a null string.
    for (const Word<Provider>& word : k_providers) {
        if (word.value == provider)
            return QLatin1String(word.text);
    }
    return {};
}

bool isSshProvider(Provider provider)
{
    return provider == Provider::libvirt || provider == Provider::hyperv;
}

GuestKind guestKindFrom(const QString& word)
{
    return valueOf(k_guestKinds, word);
}

GuestKind guestKindOf(const QJsonObject& guest)
{
    // The presence of the "guest" key decides. If it is there but holds no object, toObject gives
    // an empty one, and the outer record's own "kind" is not tried.
    const QJsonObject reference
        = guest.contains(QLatin1String("guest")) ? guest.value(QLatin1String("guest")).toObject() : guest;
    return guestKindFrom(textOf(reference, "kind"));
}

PowerState powerStateFrom(const QString& word)
{
    return valueOf(k_powerStates, word);
}

PowerState powerStateOf(const QJsonObject& guest)
{
    // A missing or non-object "state" becomes an empty object, so no check is needed first.
    return powerStateFrom(textOf(guest.value(QLatin1String("state")).toObject(), "state"));
}

bool isRunningOrPaused(PowerState state)
{
    return state == PowerState::running || state == PowerState::paused;
}

bool isPausedOrSuspended(PowerState state)
{
    // Paused passes both this test and isRunningOrPaused, suspended only this one; stopped, other
    // and unknown pass neither.
    return state == PowerState::paused || state == PowerState::suspended;
}

NodeStatus nodeStatusOf(const QJsonObject& node)
{
    return valueOf(k_nodeStatuses, textOf(node, "status"));
}

TaskState taskStateOf(const QJsonObject& state)
{
    return valueOf(k_taskStates, textOf(state, "state"));
}

Support supportFrom(const QString& word)
{
    return valueOf(k_supports, word);
}

} // namespace stallwick::gui
