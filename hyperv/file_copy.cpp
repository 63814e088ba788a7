/*
 * Sends a file in three steps that build on each other: the preparing script names the part and
 * final paths, sftp_copy fills the part file, and part_finish closes the work in either outcome. A
 * failure of the middle step is kept in copied and not returned at once, so that a single branch
 * can have the part file removed first.
 */
#include "hyperv/file_copy.hpp"

#include "hyperv/embedded_scripts.hpp"
#include "hyperv/script_args.hpp"
#include "platform/stop.hpp"
#include "provider-api/try.hpp"
#include "remote/sftp_copy.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <fstream>

namespace stallwick::hyperv {

namespace fs = std::filesystem;
using namespace provider;
using nlohmann::json;

namespace {

// A missing member, one of another type and an answer that is no object all give the empty text,
// which copy_file_to_host turns into bad_answer.
std::string text_member(const json& answer, const char* name)
{
    if (!answer.is_object())
        return {};
    const auto found = answer.find(name);
    return found != answer.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_readable_file(const fs::path& path)
{
    // Tested first because opening a directory as a stream can succeed on Linux; the overload with
    // an error code keeps a failing test from throwing.
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return false;
    return std::ifstream(path, std::ios::binary).good();
}

} // namespace

Async<json> copy_file_to_host(
    HyperVProvider& provider, std::string_view script, json arguments, const fs::path& local, std::uint64_t size)
{
    auto preparing = provider.run_script(script, std::move(arguments));
    auto prepared = co_await std::move(preparing);
    const auto places = SW_CO_TRY(std::move(prepared));
    const std::string part = text_member(places, "part");
    const std::string final_path = text_member(places, "final");
    if (part.empty() || final_path.empty())
        co_return std::unexpected(ProviderError::bad_answer("the host did not say where the file goes"));
    const auto target = SW_CO_TRY(sftp_path(part));

    Result<void> copied;
    // Checked after the preparing script has run, so an unreadable file takes the same clean-up
    // path as a failed copy.
    if (!is_readable_file(local)) {
        copied = std::unexpected(ProviderError::invalid(fmt::format("{} cannot be read", local.string())));
    } else {
        auto copying = remote::sftp_copy(k_copy_limit, provider.remote(), remote::SftpDirection::put, local, target);
        copied = co_await std::move(copying);
    }
    if (!copied) {
        // A stopped copy ends here too, so that its part file goes before the stop goes on.
        co_await platform::clear_stop();
        // The part file may hold a piece of the copy; what the host says to its removal changes nothing.
        auto removing
            = provider.run_script(scripts::part_finish, part_file_args(part, final_path, size, KeepPart::remove));
        (void)co_await std::move(removing);
        co_return std::unexpected(std::move(copied).error());
    }
    // size is the caller's figure from before the copy, so a local file that grew or shrank
    // meanwhile does not pass the byte count.
    auto finishing = provider.run_script(scripts::part_finish, part_file_args(part, final_path, size, KeepPart::keep));
    co_return co_await std::move(finishing);
}

} // namespace stallwick::hyperv
