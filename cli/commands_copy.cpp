// copy-to: a stopped virtual machine copied from one saved connection to another.

#include "cli/open_connection.hpp"
#include "cli/runner.hpp"
#include "core/copy_guest.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <iostream>

namespace stallwick::cli {

// Copies one guest between two connections: it opens the source, then the target, finds the guest
// on the source, settles the host on the target, and hands both sessions with a filled-in request
// to core::copy_guest_to. A failure at one of these steps ends the command with that error, so the
// copy starts only once both ends, the guest and the host are known. Both sessions stay open until
// the copy has ended.
CommandTask run_copy_to(const CopyTo& command, OutputFormat)
{
    auto opening_source = open_connection(command.connection);
    auto opened_source = co_await std::move(opening_source);
    auto source = SW_CO_TRY(std::move(opened_source));
    auto opening_target = open_connection(command.to);
    auto opened_target = co_await std::move(opening_target);
    auto target = SW_CO_TRY(std::move(opened_target));
    auto found = co_await source->find_guest(command.guest);
    const auto guest = SW_CO_TRY(std::move(found));
    auto chosen = co_await choose_host(*target, command.node, "there is more than one host: say which with --node");

    core::CopyRequest request;
    request.node = SW_CO_TRY(std::move(chosen));
    request.store = command.store;
    // Without an import store the ordinary store stands in for it: store "local" alone puts
    // "local" in both fields.
    request.import_store = command.import_store.value_or(command.store);
    request.name = command.name;
    request.ssh_user = command.ssh_user;
    request.id = command.id;
    request.windows = command.windows;
    request.network = command.network;

    // Progress is for the person watching: standard output keeps only the answer.
    const core::CopyProgress progress = [](const std::string& line) { std::cerr << line << '\n' << std::flush; };
    auto copied = co_await core::copy_guest_to(*source, guest.guest, *target, request, progress);
    const auto made = SW_CO_TRY(std::move(copied));
    std::cout << fmt::format(
        "Made guest {} on {}. The original on {} is as it was.\n", made, command.to, command.connection);
    co_return CommandResult {};
}

} // namespace stallwick::cli
