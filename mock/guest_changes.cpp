// The demo's guest changes: numbering, making, editing, deleting, cloning,
// templates and power. Each takes the lab lock after its checks and keeps it
// until its answer is made; next_guest_id runs before the lock is taken.

#include "mock/mock_provider.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace stallwick::mock {

using namespace provider;

namespace {

// An optional '+', then digits only, without overflow.
std::optional<std::uint64_t> read_id_number(std::string_view id)
{
    // from_chars does not accept a leading plus, so one is removed here: "+105" reads as 105,
    // while "++105" fails the digit test below.
    if (!id.empty() && id.front() == '+')
        id.remove_prefix(1);
    // The empty test is needed on its own because all_of is true for an empty text, which is what
    // a lone "+" leaves.
    if (id.empty() || !std::ranges::all_of(id, text::is_ascii_digit))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    // Digits alone can still be too large for 64 bits; from_chars then reports an error and the id
    // counts as not a number.
    if (error != std::errc {} || end != id.data() + id.size())
        return std::nullopt;
    return value;
}

ProviderError id_taken(std::string_view id)
{
    return ProviderError::refused(fmt::format("guest id {} is already taken", id));
}

// One allowed change of power state. An action may start from either of two states; where only one
// is allowed, both fields hold it.
struct PowerRule {
    PowerAction action;
    PowerState::Kind from_a;
    PowerState::Kind from_b;
    PowerState::Kind to;
};

// Each action has one row. A pair of action and state that is not here is refused, such as
// starting a paused guest, which has to be resumed instead.
constexpr PowerRule k_power_rules[] = {
    { PowerAction::start, PowerState::Kind::stopped, PowerState::Kind::stopped, PowerState::Kind::running },
    { PowerAction::shutdown, PowerState::Kind::running, PowerState::Kind::paused, PowerState::Kind::stopped },
    { PowerAction::stop, PowerState::Kind::running, PowerState::Kind::paused, PowerState::Kind::stopped },
    { PowerAction::reboot, PowerState::Kind::running, PowerState::Kind::running, PowerState::Kind::running },
    { PowerAction::reset, PowerState::Kind::running, PowerState::Kind::running, PowerState::Kind::running },
    { PowerAction::suspend, PowerState::Kind::running, PowerState::Kind::running, PowerState::Kind::paused },
    { PowerAction::resume, PowerState::Kind::paused, PowerState::Kind::paused, PowerState::Kind::running },
};

// Gives the state an action leads to, or nothing when the action is not allowed from the present
// state: suspend gives paused from running and nothing from stopped.
std::optional<PowerState::Kind> power_target(PowerAction action, PowerState::Kind from)
{
    for (const auto& rule : k_power_rules) {
        if (rule.action == action && (rule.from_a == from || rule.from_b == from))
            return rule.to;
    }
    return std::nullopt;
}

// The id asked for, or the next free one.
Async<std::string> chosen_id(MockProvider& provider, const std::optional<std::string>& asked)
{
    // An id that was asked for is passed on as it is; whether it is free is decided later, inside
    // the lab.
    if (asked)
        co_return *asked;
    co_return co_await provider.next_guest_id();
}

} // namespace

// The answer is one above the largest numeric id below 900, and at least 100. Ids 100, 105 and 900
// give 106: gaps are not filled, and ids that are not plain numbers are passed over. The id is not
// reserved, so callers must test it again when they add the guest.
Async<std::string> MockProvider::next_guest_id()
{
    SW_CO_TRY(guard());
    co_return with_lab([](MockLab& lab) {
        // One below the first id, so a lab without numbered guests answers 100.
        std::uint64_t largest = 99;
        for (const auto& g : lab.guests) {
            auto number = read_id_number(g.record.guest.id);
            // Ids from 900 up (templates) never raise the answer.
            if (number && *number < 900 && *number > largest)
                largest = *number;
        }
        return std::to_string(largest + 1);
    });
}

Async<MaybeTask> MockProvider::guest_create(const NewGuest& request)
{
    SW_CO_TRY(guard());
    SW_CO_TRY(request.check());
    if (!is_mock_host(request.node))
        co_return std::unexpected(ProviderError::not_found(fmt::format("node \"{}\"", request.node)));
    if (request.disk_store != "local")
        co_return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", request.disk_store)));
    // A container must name the demo template, and an absent choice does not match it. Other
    // guests may leave the media out or name the demo image.
    const bool media_offered = request.kind == GuestKind::container ? request.media == k_demo_template
                                                                    : (!request.media || *request.media == k_demo_iso);
    if (!media_offered)
        co_return std::unexpected(ProviderError::invalid("that is not on this server to install from"));
    // Awaited outside with_lab because next_guest_id enters the lab itself.
    auto id = co_await chosen_id(*this, request.id);
    SW_CO_TRY(id);
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        // This is the test that counts: between choosing the id and entering the lab, another call
        // may have added a guest with it.
        if (has_guest_id(lab.guests, *id))
            return std::unexpected(id_taken(*id));
        auto state = request.start ? PowerState::running() : PowerState::stopped();
        MockGuest g = mock_make_guest(request.node, request.kind, *id, request.name, state, 1);
        // The values from the request replace what mock_make_guest filled in.
        g.record.cpu_count = request.cpus;
        g.record.mem_max = request.memory;
        g.record.disk_max = request.disk_size;
        g.description = request.description;
        g.autostart = request.autostart;
        // The disk list is replaced as a whole: a container gets a single root disk, another guest
        // a CD drive and the disk scsi0.
        if (request.kind == GuestKind::container)
            g.disks = { mock_make_disk("rootfs", request.disk_size) };
        else
            g.disks = { mock_make_cd(request.media), mock_make_disk("scsi0", request.disk_size) };
        // Copied before g is moved into the list, as the task still needs it.
        GuestRef ref = g.record.guest;
        lab.guests.push_back(std::move(g));
        return mock_start_task(lab, ref, "create", TaskState::ok());
    });
}

// Changes just the fields that are set in the edit. The kind of CPU and the start-up order come
// last, since they can still be refused after the guest is found.
Async<MaybeTask> MockProvider::guest_edit(const GuestRef& ref, const GuestEdit& edit)
{
    SW_CO_TRY(guard());
    SW_CO_TRY(edit.check());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // The simple settings are applied first and stay applied when a later step refuses.
        if (edit.name)
            g->record.name = *edit.name;
        // An absent description leaves the old one alone; an empty one removes it.
        if (edit.description) {
            if (edit.description->empty())
                g->description.reset();
            else
                g->description = *edit.description;
        }
        if (edit.cpus)
            g->record.cpu_count = edit.cpus;
        if (edit.memory)
            g->record.mem_max = edit.memory;
        if (edit.autostart)
            g->autostart = *edit.autostart;
        // Returning here lets a container take the simple settings; it is refused only when one of
        // the two settings below is asked for.
        if (!edit.cpu_type && !edit.boot)
            return MaybeTask {};
        if (ref.kind == GuestKind::container)
            return std::unexpected(ProviderError::unsupported("a kind of CPU or a start-up order for a container"));
        if (edit.cpu_type) {
            static constexpr std::string_view known[] = { "x86-64-v2-AES", "host", "kvm64", "max" };
            // The name must match exactly, including upper and lower case.
            if (std::ranges::find(known, *edit.cpu_type) == std::end(known))
                return std::unexpected(
                    ProviderError::invalid(fmt::format("\"{}\" is not a kind of CPU", *edit.cpu_type)));
            g->cpu_type = *edit.cpu_type;
        }
        if (edit.boot) {
            // The order is tested against the guest's present disks and cards before it is stored,
            // so an order with an unknown device leaves the old one in place.
            if (auto unknown = mock_unknown_boot_entry(*edit.boot, g->disks, g->cards))
                return std::unexpected(ProviderError::invalid(
                    fmt::format("the guest has no device called \"{}\" to start from", *unknown)));
            g->boot = *edit.boot;
        }
        return MaybeTask {};
    });
}

Async<MaybeTask> MockProvider::guest_delete(const GuestRef& ref, DeleteDisks disks)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        const MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // Anything but stopped is refused, so a paused guest has to be stopped first too.
        if (g->record.state.kind != PowerState::Kind::stopped)
            return std::unexpected(ProviderError::refused(fmt::format("guest {} is running", guest_ref_text(ref))));
        if (disks == DeleteDisks::keep)
            return std::unexpected(ProviderError::unsupported("keeping the disks of a deleted guest"));
        // The pointer g must not be used from here on, as the guest it led to is removed; the task
        // is started from ref instead.
        mock_remove_guest(lab, ref);
        return mock_start_task(lab, ref, "delete", TaskState::ok());
    });
}

// Makes a stopped guest on the source's node, of the same kind, under a new id and name. It takes
// over the CPU count, memory and disk limits, description and disk list; settings not assigned
// here, such as the cards and the start-up order, stay as mock_make_guest made them.
Async<MaybeTask> MockProvider::guest_clone(const GuestRef& ref, const CloneRequest& request)
{
    SW_CO_TRY(guard());
    SW_CO_TRY(request.check());
    auto id = co_await chosen_id(*this, request.id);
    SW_CO_TRY(id);
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        if (has_guest_id(lab.guests, *id))
            return std::unexpected(id_taken(*id));
        const MockGuest* source = SW_TRY(mock_find_guest(lab.guests, ref));
        MockGuest copy = mock_make_guest(ref.node, ref.kind, *id, request.name, PowerState::stopped(), 1);
        copy.record.cpu_count = source->record.cpu_count;
        copy.record.mem_max = source->record.mem_max;
        copy.record.disk_max = source->record.disk_max;
        copy.description = source->description;
        copy.disks = source->disks;
        GuestRef copy_ref = copy.record.guest;
        // Adding to the list can move its elements, so source must not be used after this line.
        lab.guests.push_back(std::move(copy));
        return mock_start_task(lab, copy_ref, "clone", TaskState::ok());
    });
}

// Marks the guest in place; its id and disks stay the same. From then on power() refuses it.
Async<MaybeTask> MockProvider::guest_to_template(const GuestRef& ref)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        if (g->record.state.kind != PowerState::Kind::stopped)
            return std::unexpected(
                ProviderError::refused(fmt::format("guest {} is running; stop it first", guest_ref_text(ref))));
        g->record.is_template = true;
        return mock_start_task(lab, ref, "template", TaskState::ok());
    });
}

// The new state is in place before the task is started, so a caller sees the result without
// waiting for the task to end.
Async<TaskHandle> MockProvider::power(const GuestRef& ref, PowerAction action)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<TaskHandle> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // Comes before the rules because a template is a stopped guest, which the rules would
        // allow to start.
        if (g->record.is_template)
            return std::unexpected(ProviderError::refused("a template cannot be started"));
        auto to = power_target(action, g->record.state.kind);
        if (!to)
            return std::unexpected(ProviderError::refused(
                fmt::format("cannot {} a guest that is {}", to_text(action), power_state_text(g->record.state))));
        g->record.state = PowerState { *to, {} };
        // Start, resume, reboot and reset all end here and get fresh sample readings. Memory in
        // use is a third of the limit, so 3 GiB gives 1 GiB, and stays unknown when there is no
        // limit.
        if (*to == PowerState::Kind::running) {
            g->record.cpu_usage = 0.05;
            g->record.mem_used = g->record.mem_max ? std::optional<Bytes>(*g->record.mem_max / 3) : std::nullopt;
            g->record.uptime = 1;
        } else {
            // A stopped or paused guest has no live readings, so the old ones are cleared rather
            // than left standing.
            g->record.cpu_usage.reset();
            g->record.mem_used.reset();
            g->record.uptime.reset();
        }
        return mock_start_task(lab, ref, std::string(to_text(action)), TaskState::ok());
    });
}

} // namespace stallwick::mock
