#pragma once

// A user of this computer other than root, for tests of libvirt's session daemon: a virsh of
// root is never given one (root's qemu:///session is the system daemon). The system user
// "stallwick-session" is made on first use. One test at a time has it (a lock file), with a
// home folder made afresh; when it goes, every process of that user is ended and the home
// folder removed.

#include "platform/file_lock.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::libvirt::testing {

class SessionUser {
public:
    // The reason there can be no such user here (not root, a missing program), or none.
    static std::optional<std::string> why_unavailable();

    // Waits for the user's lock, makes the user when missing, ends what a test before left of
    // it and makes its home folder afresh.
    static std::expected<std::unique_ptr<SessionUser>, std::string> take();

    SessionUser(const SessionUser&) = delete;
    SessionUser& operator=(const SessionUser&) = delete;
    ~SessionUser();

    static constexpr const char* name() { return "stallwick-session"; }
    const std::filesystem::path& home() const { return m_home; }

    // The words that run a program as this user: setpriv with its ids and no other groups.
    std::string setpriv_words() const;

    // The user's processes that still run (zombies left out), each named `program` when one is
    // given.
    std::vector<pid_t> processes(std::string_view program = {}) const;

    // Makes a folder below the home folder, owned by the user.
    std::expected<std::filesystem::path, std::string> make_folder(const std::filesystem::path& below_home) const;
    // Writes a file below the home folder, owned by the user, with the permissions given.
    std::expected<void, std::string> write_file(
        const std::filesystem::path& below_home, std::string_view text, mode_t mode = 0600) const;

private:
    SessionUser() = default;
    // Ends every process of the user and waits until they are gone.
    void end_processes() const;

    std::optional<platform::FileLock> m_lock; // let go last, once the user's processes have ended
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::filesystem::path m_home;
};

} // namespace stallwick::libvirt::testing
