// The commands that change one guest or make one: power, create, edit, delete, clone,
// template, and the guest's network cards, disks and CD drive. Each builds one Change and
// hands it to apply_change with its own time limit.

#include "cli/apply_change.hpp"
#include "cli/ask_secret.hpp"
#include "cli/json_output.hpp"
#include "cli/open_connection.hpp"
#include "cli/rows.hpp"
#include "cli/runner.hpp"
#include "cli/values.hpp"
#include "core/blocking.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stop_token>

namespace stallwick::cli {

namespace {

namespace ch = core::change;
using provider::GuestKind;

// Checks what was typed and turns it into one change on a live session. Changes to an existing
// guest go through change_guest, which opens the connection, finds the guest and lets a lambda
// build the change from it; an error from that lambda ends the command before apply_change is
// reached. Creating takes its own road, as there is no guest to find yet. Cards and disks without
// a subcommand change nothing: they read the hardware and print it. The limits here are in
// seconds, from five minutes to two hours.
struct Seconds {
    static constexpr std::uint64_t quick = 300;
    static constexpr std::uint64_t disk = 900;
    static constexpr std::uint64_t create = 1800;
    static constexpr std::uint64_t clone = 3600;
    static constexpr std::uint64_t long_copy = 7200;
};

// The words are matched exactly and in lower case, so "VM" is refused, while "ct" and "container"
// give the same kind.
std::expected<GuestKind, core::CoreError> parse_new_guest_kind(std::string_view text)
{
    if (text == "vm")
        return GuestKind::vm;
    if (text == "ct" || text == "container")
        return GuestKind::container;
    return std::unexpected(core::CoreError::config("say what to make: vm or container"));
}

// Exact match again, but with one spelling for each system: "Linux" or "win" ends in the error.
std::expected<provider::OsFamily, core::CoreError> parse_os(std::string_view text)
{
    if (text == "linux")
        return provider::OsFamily::linux_;
    if (text == "windows")
        return provider::OsFamily::windows;
    if (text == "other")
        return provider::OsFamily::other;
    return std::unexpected(core::CoreError::config("--os is linux, windows or other"));
}

// The CD image of a virtual machine or the template of a container; the other is refused.
std::expected<std::optional<std::string>, core::CoreError> new_guest_media(GuestKind kind, const Create& command)
{
    // The option of the other kind is refused rather than ignored, even when the right one is
    // given too. Giving neither is allowed: the result is then an empty optional, not an error.
    if (kind == GuestKind::container) {
        if (command.iso)
            return std::unexpected(core::CoreError::config("a container is made from --template, not --iso"));
        return command.template_;
    }
    if (command.template_)
        return std::unexpected(core::CoreError::config("a virtual machine starts from --iso, not --template"));
    return command.iso;
}

// Opens the connection, finds the guest and runs the change that `make` builds for it.
template <class Make>
CommandTask change_guest(const std::string& connection, const std::string& guest_text, std::uint64_t seconds,
    core::Confirmation confirmation, OutputFormat output, Make make)
{
    // Both strings are held by reference while this coroutine is suspended, so callers must await
    // the task while their command is alive, as the ones here do in the same expression. The
    // lambda is taken by value, but what it captured by reference has to live as long.
    auto opened = co_await open_with_guest(connection, guest_text);
    auto [session, guest] = SW_CO_TRY(std::move(opened));
    // The guest is already resolved when the lambda runs, so the change holds what the server
    // answered and not the typed text. No change has been applied at this point, which makes it
    // the place for checks that can still fail.
    auto built = make(std::move(guest));
    core::Change change = SW_CO_TRY(std::move(built));
    // The session belongs to this coroutine's frame and is lent to apply_change by reference.
    // Awaiting here keeps the frame, and with it the session, alive until the change has ended.
    co_return co_await apply_change(std::move(change), *session, seconds, confirmation, output);
}

using ChangeResult = std::expected<core::Change, core::CoreError>;

} // namespace

// Gives the whole list in the order typed, or the error of the first bad value; no values give an
// empty list.
std::expected<std::vector<provider::ExtraDisk>, core::CoreError> parse_extra_disks(
    const std::vector<std::string>& values)
{
    std::vector<provider::ExtraDisk> disks;
    for (const auto& value : values) {
        // The size never holds a colon, while a store may: a Hyper-V store is a folder such as E:\VMs.
        const auto colon = value.rfind(':');
        if (colon == std::string::npos)
            return std::unexpected(core::CoreError::config("--extra-disk is STORE:SIZE, such as local:8G"));
        // For E:\VMs:8G the last colon is at index 6, so "8G" is parsed as the size and E:\VMs is
        // left as the store. Searching from the front would stop at index 1 and take \VMs:8G for
        // the size.
        const auto size = SW_TRY(parse_size(std::string_view(value).substr(colon + 1)));
        disks.push_back(provider::ExtraDisk { value.substr(0, colon), size });
    }
    return disks;
}

CommandTask run_power(const Power& command, OutputFormat output)
{
    // Parsed before the connection is opened, so a mistyped action is refused without signing in.
    const auto action = provider::parse_power_action(command.action);
    if (!action)
        co_return std::unexpected(core::CoreError::config(
            fmt::format("\"{}\" is not start, shutdown, stop, reboot, reset, suspend or resume", command.action)));
    // The time limit is the command's own wait here, not one of the constants above. The lambda
    // may dereference action because the empty case has already returned.
    co_return co_await change_guest(command.connection, command.guest, command.wait, confirmation_from(command.yes),
        output, [&](provider::GuestRef guest) -> ChangeResult {
            return core::Change { ch::Power { std::move(guest), *action } };
        });
}

CommandTask run_create(const Create& command, OutputFormat output)
{
    // Extra disks, kind, system and media need no server, so they are checked before the
    // connection is opened.
    auto extra_disks = SW_CO_TRY(parse_extra_disks(command.extra_disks));
    const auto kind = SW_CO_TRY(parse_new_guest_kind(command.kind));
    const auto os = SW_CO_TRY(parse_os(command.os));
    auto media = SW_CO_TRY(new_guest_media(kind, command));

    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    auto chosen
        = co_await choose_host(*session, command.node, "this connection has more than one host; name one with --node");
    auto node = SW_CO_TRY(std::move(chosen));
    // Stays empty for a virtual machine; only a container is asked for a root password, and a
    // failed prompt ends the command before the change is built.
    std::optional<std::string> password;
    if (kind == GuestKind::container) {
        // The prompt blocks: it waits on the blocking pool, where a stop ends it.
        auto asking = core::run_blocking(
            [](const std::stop_token& stop) { return ask_secret("Root password for the container", stop); });
        auto asked = co_await std::move(asking);
        password = SW_CO_TRY(std::move(asked));
    }
    const auto memory = SW_CO_TRY(parse_size(command.memory));
    const auto disk = SW_CO_TRY(parse_size(command.disk));

    provider::NewGuest guest;
    guest.node = std::move(node);
    guest.kind = kind;
    guest.id = command.id;
    guest.name = command.name;
    guest.description = command.description;
    guest.cpus = command.cpus;
    guest.memory = memory;
    guest.disk_store = command.store;
    guest.disk_size = disk;
    guest.network = command.network;
    guest.media = std::move(media);
    guest.os = os;
    guest.firmware = command.uefi ? provider::Firmware::uefi : provider::Firmware::bios;
    guest.start = command.start;
    guest.autostart = command.autostart;
    guest.password = std::move(password);
    guest.extra_disks = std::move(extra_disks);
    guest.extra_networks = command.extra_networks;
    // The new guest is moved into the change, so guest must not be read after this line.
    core::Change change { ch::GuestCreate { std::move(guest) } };
    co_return co_await apply_change(
        std::move(change), *session, Seconds::create, core::Confirmation::not_given, output);
}

CommandTask run_edit(const Edit& command, OutputFormat output)
{
    co_return co_await change_guest(command.connection, command.guest, Seconds::quick, core::Confirmation::not_given,
        output, [&](provider::GuestRef guest) -> ChangeResult {
            // Starts as an empty edit. Memory, autostart and boot are filled in only when they
            // were given; otherwise those fields keep their defaults.
            provider::GuestEdit edit;
            edit.name = command.name;
            edit.description = command.description;
            edit.cpus = command.cpus;
            // SW_TRY returns from the lambda, not from run_edit: a bad size becomes the failed
            // ChangeResult that change_guest passes on, with the guest found but not touched.
            if (command.memory)
                edit.memory = SW_TRY(parse_size(*command.memory));
            // There are three cases: on gives true, off gives false, and an absent option leaves
            // the field alone. Comparing without the outer test would need a value that is not
            // there.
            if (command.autostart)
                edit.autostart = *command.autostart == OnOff::on;
            edit.cpu_type = command.cpu_type;
            // An empty boot value counts as not given, so this command cannot be used to clear the
            // boot order.
            if (!command.boot.empty())
                edit.boot = command.boot;
            return core::Change { ch::GuestEdit { std::move(edit), std::move(guest) } };
        });
}

CommandTask run_delete(const Delete& command, OutputFormat output)
{
    // Removing the disks along with the guest is the default; they stay only when keep_disks is
    // set.
    const auto disks = command.keep_disks ? provider::DeleteDisks::keep : provider::DeleteDisks::remove;
    co_return co_await change_guest(command.connection, command.guest, Seconds::disk, confirmation_from(command.yes),
        output, [&](provider::GuestRef guest) -> ChangeResult {
            return core::Change { ch::GuestDelete { std::move(guest), disks } };
        });
}

CommandTask run_clone(const Clone& command, OutputFormat output)
{
    co_return co_await change_guest(command.connection, command.guest, Seconds::clone, core::Confirmation::not_given,
        output, [&](provider::GuestRef guest) -> ChangeResult {
            // The name and number in the request are the command's own, while the guest to copy
            // travels beside them in the change.
            provider::CloneRequest request { command.name, command.id };
            return core::Change { ch::GuestClone { std::move(guest), std::move(request) } };
        });
}

CommandTask run_template(const Template& command, OutputFormat output)
{
    // Takes its confirmation from the command's yes, as deleting does and cloning does not.
    co_return co_await change_guest(command.connection, command.guest, Seconds::disk, confirmation_from(command.yes),
        output, [&](provider::GuestRef guest) -> ChangeResult {
            return core::Change { ch::GuestToTemplate { std::move(guest) } };
        });
}

CommandTask run_cards(const Cards& command, OutputFormat output)
{
    // With a subcommand the guest is changed and the function returns from this block; without one
    // the code below lists the cards.
    if (command.command) {
        const auto& action = *command.command;
        const auto* remove = std::get_if<cards::Remove>(&action);
        // For Add the pointer is null, so the && keeps it from being read and the confirmation is
        // made from false.
        const auto confirmation = confirmation_from(remove && remove->yes);
        co_return co_await change_guest(command.connection, command.guest, Seconds::quick, confirmation, output,
            [&](provider::GuestRef guest) -> ChangeResult {
                if (const auto* add = std::get_if<cards::Add>(&action))
                    return core::Change { ch::CardAdd { std::move(guest), add->network } };
                // Add has been ruled out, so what is left must be Remove. A third alternative in
                // the variant would need its own branch, or std::get would throw here.
                return core::Change { ch::CardRemove { std::move(guest), std::get<cards::Remove>(action).slot } };
            });
    }
    auto opened = co_await open_with_guest(command.connection, command.guest);
    auto [session, guest] = SW_CO_TRY(std::move(opened));
    auto asked = co_await session->hardware(guest);
    const auto hardware = SW_CO_TRY(std::move(asked));
    // The hardware is a local value by now, so the session can be let go before printing.
    session.reset();
    // The sentence for an empty list belongs to the table form only; JSON gets the list itself,
    // empty or not.
    if (output == OutputFormat::json)
        print_json(std::cout, hardware.cards);
    else if (hardware.cards.empty())
        std::cout << "No network cards.\n";
    else
        print_table(std::cout, card_rows(hardware.cards));
    co_return CommandResult {};
}

CommandTask run_disks(const Disks& command, OutputFormat output)
{
    if (command.command) {
        const auto& action = *command.command;
        // Adding, growing and removing get 900 seconds; moving a disk to another store is given
        // 7200.
        std::uint64_t seconds = Seconds::disk;
        auto confirmation = core::Confirmation::not_given;
        if (std::holds_alternative<disks::Move>(action))
            seconds = Seconds::long_copy;
        // Of the four subcommands only Remove carries a yes, so the others keep not_given.
        if (const auto* remove = std::get_if<disks::Remove>(&action))
            confirmation = confirmation_from(remove->yes);
        co_return co_await change_guest(command.connection, command.guest, seconds, confirmation, output,
            [&](provider::GuestRef guest) -> ChangeResult {
                // The alternatives are tried in turn and Remove is what remains, fetched with a
                // std::get that throws on anything else. Sizes are parsed in here, so a bad one is
                // reported only after the guest was found, but before the change is applied.
                if (const auto* add = std::get_if<disks::Add>(&action)) {
                    const auto size = SW_TRY(parse_size(add->size));
                    return core::Change { ch::DiskAdd { std::move(guest), add->store, size } };
                }
                if (const auto* grow = std::get_if<disks::Grow>(&action)) {
                    const auto size = SW_TRY(parse_size(grow->to));
                    return core::Change { ch::DiskGrow { std::move(guest), grow->slot, size } };
                }
                if (const auto* move = std::get_if<disks::Move>(&action))
                    return core::Change { ch::DiskMove { std::move(guest), move->slot, move->to } };
                const auto& remove = std::get<disks::Remove>(action);
                // The volume is kept unless deletion was asked for, the opposite default to
                // run_delete, which removes disks unless told to keep them.
                const auto volume = remove.delete_ ? provider::DeleteVolume::remove : provider::DeleteVolume::keep;
                return core::Change { ch::DiskRemove { std::move(guest), remove.slot, volume } };
            });
    }
    auto opened = co_await open_with_guest(command.connection, command.guest);
    auto [session, guest] = SW_CO_TRY(std::move(opened));
    auto asked = co_await session->hardware(guest);
    const auto hardware = SW_CO_TRY(std::move(asked));
    session.reset();
    // JSON prints the whole hardware record, not the disks alone as the table does; the JSON of
    // run_cards holds just the cards.
    if (output == OutputFormat::json)
        print_json(std::cout, hardware);
    else
        print_table(std::cout, disk_rows(hardware.disks));
    co_return CommandResult {};
}

CommandTask run_cd(const Cd& command, OutputFormat output)
{
    co_return co_await change_guest(command.connection, command.guest, Seconds::quick, core::Confirmation::not_given,
        output, [&](provider::GuestRef guest) -> ChangeResult {
            // Only Insert fills this in. For the other choice it stays empty, so one kind of
            // change serves both: a drive with an image, or one with none.
            std::optional<std::string> media;
            if (const auto* insert = std::get_if<cd::Insert>(&command.command))
                media = insert->media;
            return core::Change { ch::MediaSet { std::move(guest), std::move(media) } };
        });
}

} // namespace stallwick::cli
