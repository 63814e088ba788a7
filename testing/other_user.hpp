#pragma once

// Work done as another user of this computer, for tests of what root makes in a user's folders
// (a command run with sudo) and of files another user planted: a forked child that drops to the
// user's ids. Only root may drop to another user.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace stallwick::testing {

// A user and group no one signs in as (Debian's "nobody"), and a second one without a name.
inline constexpr uid_t k_nobody = 65534;
inline constexpr uid_t k_stranger = 65533;

// Runs `work` in a forked child with user and group `id` (and no other groups) and answers its
// result as the child's exit code (0 to 255); none when the child did not end within `limit`, in
// which case it is killed and reaped. 255 when the ids could not be taken.
std::optional<int> run_as_user(uid_t id, const std::function<int()>& work, std::chrono::milliseconds limit);

} // namespace stallwick::testing
