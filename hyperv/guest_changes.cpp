// The Hyper-V provider's guest changes: new guests, settings, deleting and cloning. Every name
// and path that goes to the host is checked here first; a refusal sends nothing.

#include "hyperv/answer_readers.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/hyperv_provider.hpp"
#include "hyperv/script_args.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

namespace stallwick::hyperv {

using namespace provider;
using nlohmann::json;

namespace {

constexpr Bytes k_memory_step = 2 * k_mib;
constexpr std::chrono::seconds k_clone_limit { 14400 };
constexpr std::string_view k_no_number = "Hyper-V guests have no number to choose; leave the id out";

// The last return covers a value outside the enumeration; with no default label the compiler can
// warn about an OsFamily without a case.
std::string_view os_word(OsFamily os)
{
    switch (os) {
    case OsFamily::linux_:
        return "linux";
    case OsFamily::windows:
        return "windows";
    case OsFamily::other:
        return "other";
    }
    return "other";
}

// What a boot order may hold besides slot names; the words are matched exactly, so "CD" is
// refused.
bool is_boot_word(std::string_view entry)
{
    return entry == "cd" || entry == "ide" || entry == "floppy" || entry == "network";
}

// Converts one entry for json_array; a folder name that check_name refuses ends guest_create with
// that error.
Result<json> extra_disk_json(const ExtraDisk& disk)
{
    SW_TRY(check_name(disk.store, "storage folder"));
    return json { { "store", disk.store }, { "size", disk.size } };
}

} // namespace

// Gives the host's own spelling of its name, or not_found when node names another host. Letter
// case is ignored, so "HV1" matches "hv1".
Async<std::string> HyperVProvider::check_node(const std::string& node)
{
    auto asking = host_name();
    auto asked = co_await std::move(asking);
    auto name = SW_CO_TRY(std::move(asked));
    if (text::ascii_lower(node) != text::ascii_lower(name))
        co_return std::unexpected(ProviderError::not_found(fmt::format("this connection has no host called {}", node)));
    co_return name;
}

// Wraps run_change for the operations that answer a MaybeTask: a success carries the handle, a
// failure passes through unchanged.
Async<MaybeTask> HyperVProvider::guest_change(
    const GuestRef& ref, std::string_view script, json arguments, std::string kind, std::chrono::seconds limit)
{
    auto changing = run_change(ref, script, std::move(arguments), std::move(kind), limit);
    auto changed = co_await std::move(changing);
    auto handle = SW_CO_TRY(std::move(changed));
    co_return MaybeTask { std::move(handle) };
}

// There is no guest to refer to yet, so this goes through run_script and makes its task record
// itself, where edit, delete and clone get their handle from run_change. Containers and chosen ids
// are refused before the host is asked its name.
Async<MaybeTask> HyperVProvider::guest_create(const NewGuest& request)
{
    SW_CO_TRY(request.check());
    if (request.kind == GuestKind::container)
        co_return std::unexpected(ProviderError::unsupported("containers on Hyper-V (it has none)"));
    if (request.id)
        co_return std::unexpected(ProviderError::invalid(std::string(k_no_number)));
    for (const auto& image : request.import_disks)
        SW_CO_TRY(check_name(image, "disk image"));
    auto more_disks = SW_CO_TRY(json_array(request.extra_disks, extra_disk_json));
    auto checking = check_node(request.node);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));
    SW_CO_TRY(check_name(request.disk_store, "storage folder"));
    if (request.media)
        SW_CO_TRY(check_name(*request.media, "CD image"));
    // The switches are names of the host too, and must be text the arguments can carry.
    if (request.network)
        SW_CO_TRY(check_switch_name(*request.network));
    for (const auto& network : request.extra_networks)
        SW_CO_TRY(check_switch_name(network));

    // Memory is rounded up to whole steps of 2 MiB: 1025 MiB plus 2 MiB less one byte, divided by
    // 2 MiB, is 513 whole steps, so 1026 MiB is sent, while 1024 MiB stays as it is. A missing
    // switch or CD image goes as null; json(nullptr) is spelled out because both branches of ?:
    // need a common type. UEFI firmware needs a generation 2 guest, and other firmware gives
    // generation 1.
    json arguments = {
        { "name", request.name },
        { "notes", notes_text(request.description.value_or("")) },
        { "cpus", request.cpus },
        { "memory", (request.memory + k_memory_step - 1) / k_memory_step * k_memory_step },
        { "store", request.disk_store },
        { "size", request.disk_size },
        { "switch", request.network ? json(*request.network) : json(nullptr) },
        { "iso", request.media ? json(*request.media) : json(nullptr) },
        { "disks", json_string_array(request.import_disks) },
        { "more_disks", std::move(more_disks) },
        { "more_switches", json_string_array(request.extra_networks) },
        { "gen", request.firmware == Firmware::uefi ? 2 : 1 },
        { "os", os_word(request.os) },
        { "autostart", request.autostart },
        { "start", request.start },
    };
    // Taken before the script runs, so that the record covers the whole creation.
    const auto started = unix_now();
    auto running = run_script(scripts::guest_new, std::move(arguments), k_change_limit);
    auto outcome = co_await std::move(running);
    // The guest's name serves as the target until the answer brings an id, which is put in lower
    // case. When the script fails, the name stays.
    std::string target = request.name;
    if (outcome && outcome->is_object()) {
        if (const auto id = outcome->find("id"); id != outcome->end() && id->is_string() && !id->empty())
            target = text::ascii_lower(id->get<std::string>());
    }
    // Made before the failure is returned, so a failed creation gets a record too; it also has to
    // come before the error is moved out of outcome.
    auto handle = new_task_record("create", GuestRef { request.node, GuestKind::vm, target }, started, outcome);
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    co_return MaybeTask { std::move(handle) };
}

Async<MaybeTask> HyperVProvider::guest_edit(const GuestRef& ref, const GuestEdit& edit)
{
    SW_CO_TRY(edit.check());
    if (edit.cpu_type)
        co_return std::unexpected(
            ProviderError::unsupported("choosing the kind of CPU on Hyper-V (every guest is shown the host's own)"));
    // One unknown entry refuses the whole edit, before any of it is sent.
    if (edit.boot) {
        for (const auto& entry : *edit.boot) {
            if (!is_slot_name(entry) && !is_boot_word(entry))
                co_return std::unexpected(
                    ProviderError::invalid(fmt::format("\"{}\" is not something a Hyper-V guest starts from", entry)));
        }
    }
    // Starts as an empty object, so that an edit with nothing set sends {} and not null. Only
    // values set in edit get a key, which keeps an unset one apart from one set to false or to
    // empty text.
    json arguments = json::object();
    if (edit.name)
        arguments["name"] = *edit.name;
    if (edit.description)
        arguments["notes"] = notes_text(*edit.description);
    if (edit.cpus)
        arguments["cpus"] = *edit.cpus;
    if (edit.memory)
        arguments["memory"] = *edit.memory;
    if (edit.autostart)
        arguments["autostart"] = *edit.autostart;
    if (edit.boot)
        arguments["boot"] = json_string_array(*edit.boot);
    // boot_table is joined on whether or not a boot order is set.
    const std::string script = with_shared_piece(scripts::boot_table, scripts::guest_edit);
    auto changing = guest_change(ref, script, std::move(arguments), "change settings", k_change_limit);
    co_return co_await std::move(changing);
}

// The script is sent true just for DeleteDisks::remove and false for any other choice.
Async<MaybeTask> HyperVProvider::guest_delete(const GuestRef& ref, DeleteDisks disks)
{
    auto changing = guest_change(
        ref, scripts::guest_delete, json { { "disks", disks == DeleteDisks::remove } }, "delete", k_change_limit);
    co_return co_await std::move(changing);
}

Async<MaybeTask> HyperVProvider::guest_clone(const GuestRef& ref, const CloneRequest& request)
{
    SW_CO_TRY(request.check());
    if (request.id)
        co_return std::unexpected(ProviderError::invalid(std::string(k_no_number)));
    // A clone gets 14400 seconds, four hours, in place of k_change_limit, as copying whole disks
    // can take long.
    auto changing = guest_change(ref, scripts::guest_clone, json { { "name", request.name } }, "clone", k_clone_limit);
    co_return co_await std::move(changing);
}

// Answers without asking the host, whichever guest is named.
Async<MaybeTask> HyperVProvider::guest_to_template(const GuestRef&)
{
    co_return std::unexpected(
        ProviderError::unsupported("templates on Hyper-V (it has none; clone a stopped guest instead)"));
}

} // namespace stallwick::hyperv
