#include "remote/ssh_sharing.hpp"

#include "platform/child_process.hpp"
#include "platform/child_registry.hpp"
#include "platform/folder_owner.hpp"
#include "platform/text.hpp"
#include "remote/remote_host.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace stallwick::remote {

namespace fs = std::filesystem;

namespace {

// A socket's path holds at most 107 bytes; ssh binds a name 17 bytes longer first.
constexpr std::size_t k_longest_control_path = 107 - 17;

constexpr auto k_exit_patience = std::chrono::seconds(5);
// The same on a second stop, which ends the program at once.
constexpr auto k_last_call_patience = std::chrono::seconds(2);

// Runs `program arguments` and waits for its end, at most `patience`; killed after that.
// False when it could not be started.
bool run_briefly(
    const std::string& program, const std::vector<std::string>& arguments, std::chrono::steady_clock::duration patience)
{
    const auto found = platform::find_program(program);
    if (!found)
        return false;
    const auto started = platform::spawn_child(*found, arguments, {});
    if (!started)
        return false;
    const pid_t pid = *started;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!platform::reap_child_if_ended(pid)) {
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(-pid, SIGKILL);
            (void)platform::reap_child(pid);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Asks a master that is running to end, and removes the socket a master that died left behind.
void end_master(const std::string& program, const std::string& host, const fs::path& control_path,
    std::chrono::steady_clock::duration patience)
{
    std::error_code ignored;
    if (!fs::is_socket(control_path, ignored))
        return;
    // Unasked (no child may start once a second stop ends the program), the master keeps its
    // socket, through which that end asks it.
    if (run_briefly(
            program, { "-o", "ControlPath=" + ssh_option_path(control_path), "-O", "exit", "--", host }, patience))
        fs::remove(control_path, ignored);
}

} // namespace

std::optional<fs::path> own_socket_folder(const fs::path& parent, const std::string& name)
{
    if (parent.empty() || !parent.is_absolute())
        return std::nullopt;
    fs::path folder = parent / name;
    // Made by root in a user's folder (sudo), it is the user's, as everything made there.
    if (!platform::make_folder(folder, 0700) || !platform::is_own_folder(folder))
        return std::nullopt;
    struct stat seen { };
    if (::lstat(folder.c_str(), &seen) != 0)
        return std::nullopt;
    if ((seen.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::nullopt;
    return folder;
}

std::shared_ptr<const SshSharing> SshSharing::start(const std::string& host, const fs::path& data_dir)
{
    auto name = text::random_hex(12);
    if (!name)
        return nullptr;
    std::vector<fs::path> folders;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        folders.emplace_back(fs::path(runtime) / "stallwick-ssh");
    folders.push_back(data_dir / "ssh-control");
    return std::shared_ptr<const SshSharing>(new SshSharing(host, std::move(folders), std::move(*name), ssh_program()));
}

SshSharing::SshSharing(std::string host, std::vector<fs::path> folders, std::string name, std::string program)
    : m_host(std::move(host))
    , m_folders(std::move(folders))
    , m_name(std::move(name))
    , m_program(std::move(program))
{
}

std::optional<fs::path> SshSharing::control_path() const
{
    std::call_once(m_made, [this] {
        for (const auto& candidate : m_folders) {
            if (auto folder = own_socket_folder(candidate.parent_path(), candidate.filename().string())) {
                fs::path path = *folder / m_name;
                if (path.native().size() > k_longest_control_path)
                    return;
                m_control_path = std::move(path);
                // The master runs apart from the children a second stop kills.
                m_last_call.emplace([program = m_program, host = m_host, control = *m_control_path] {
                    end_master(program, host, control, k_last_call_patience);
                });
                return;
            }
        }
    });
    return m_control_path;
}

SshSharing::~SshSharing()
{
    if (m_control_path)
        end_master(m_program, m_host, *m_control_path, k_exit_patience);
}

} // namespace stallwick::remote
