// Checkpoints: taking, deleting and going back to one, each a guest change of its own script;
// deleting and going back start with the look-up of the one checkpoint named.

#include "hyperv/change_texts.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/hyperv_provider.hpp"
#include "hyperv/script_args.hpp"

#include <nlohmann/json.hpp>

namespace stallwick::hyperv {

using namespace provider;
using nlohmann::json;

// The name is checked before run_change is called, so a refused one starts no change. A missing
// description is sent as empty notes, not left out.
Async<TaskHandle> HyperVProvider::snapshot_create(const GuestRef& ref, const SnapshotRequest& request)
{
    if (!is_snapshot_name(request.name))
        co_return std::unexpected(
            ProviderError::invalid("a checkpoint name is letters, digits, - and _, starting with a letter"));
    json arguments {
        { "name", request.name },
        { "notes", checkpoint_notes(request.description) },
        { "memory", request.include_memory },
    };
    auto changing = run_change(ref, scripts::checkpoint_take, std::move(arguments), "snapshot", k_change_limit);
    co_return co_await std::move(changing);
}

// The look-up and the delete script are joined into one text, so finding the checkpoint and
// deleting it go to run_change as a single change.
Async<TaskHandle> HyperVProvider::snapshot_delete(const GuestRef& ref, const std::string& name)
{
    if (!is_snapshot_name(name))
        co_return std::unexpected(ProviderError::invalid("that is not a checkpoint name Stallwick will send"));
    // Kept in a local because it must outlive the co_await below: the coroutine's frame holds the
    // text until the change has ended, even where just a view of it is passed on.
    const std::string script = with_shared_piece(scripts::checkpoint_lookup, scripts::checkpoint_delete);
    auto changing = run_change(ref, script, json { { "name", name } }, "delete snapshot", k_change_limit);
    co_return co_await std::move(changing);
}

// Differs from snapshot_delete in the second script and the kind "roll back"; the name rule is the
// same, so a checkpoint whose name breaks it can be neither deleted nor gone back to here.
Async<TaskHandle> HyperVProvider::snapshot_rollback(const GuestRef& ref, const std::string& name)
{
    if (!is_snapshot_name(name))
        co_return std::unexpected(ProviderError::invalid("that is not a checkpoint name Stallwick will send"));
    const std::string script = with_shared_piece(scripts::checkpoint_lookup, scripts::checkpoint_rollback);
    auto changing = run_change(ref, script, json { { "name", name } }, "roll back", k_change_limit);
    co_return co_await std::move(changing);
}

} // namespace stallwick::hyperv
