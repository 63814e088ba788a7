#pragma once

// One SSH connection for all the ssh and sftp runs of a session, through OpenSSH's connection
// sharing: every command line of the session names the same control socket. The first run
// finds none and becomes the master, which checks the host key as any run does and then
// stays in the background while runs come, and k_persist_seconds after the last; the master
// goes with the last copy of the session's SshSharing. A master that died leaves a socket
// nobody answers, which the next run replaces.

#include "platform/stop_notes.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::remote {

class SshSharing {
public:
    // How long a master with no run waits for the next before it ends on its own; longer than
    // the desktop waits between two refreshes.
    static constexpr int k_persist_seconds = 30;

    // A sharing of its own for a session with `host`. Nothing is made on disk yet.
    static std::shared_ptr<const SshSharing> start(const std::string& host, const std::filesystem::path& data_dir);

    SshSharing(const SshSharing&) = delete;
    SshSharing& operator=(const SshSharing&) = delete;
    // Asks a master that is running to end ("ssh -O exit"), waiting a few seconds at most.
    ~SshSharing();

    // The control socket, with a random name in a folder that only this user can enter:
    // "stallwick-ssh" in $XDG_RUNTIME_DIR, else "ssh-control" in the data folder, made on the
    // first call. None when no such folder can be had (mode 0700, owned by this user or, made
    // by root there, given to the owner of the folder it is in; never a link) or the path is too
    // long for a socket; the runs then connect each on their own.
    std::optional<std::filesystem::path> control_path() const;

private:
    SshSharing(std::string host, std::vector<std::filesystem::path> folders, std::string name, std::string program);

    std::string m_host;
    std::vector<std::filesystem::path> m_folders; // where the socket's folder may go, in order
    std::string m_name;
    std::string m_program; // the ssh the runs use
    mutable std::once_flag m_made;
    mutable std::optional<std::filesystem::path> m_control_path;
    // Ends the master on a second stop, for as long as there may be one.
    mutable std::optional<platform::LastCall> m_last_call;
};

// The folder of control sockets under `parent`, made if missing (given to the owner of `parent`
// when root makes it); none unless it is a folder (not a link) owned by this user, or by the
// owner of `parent`, that nobody else may enter.
std::optional<std::filesystem::path> own_socket_folder(const std::filesystem::path& parent, const std::string& name);

} // namespace stallwick::remote
