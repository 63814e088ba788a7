#pragma once

// A throwaway sshd on 127.0.0.1 that lets root sign in with one throwaway user key (and
// other users with keys of their own, when asked), so tests can run real ssh command lines
// against it. Its host key can be replaced by starting another on the same port.

#include "testing/sshd_peer.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::remote::testing {

enum class SftpService { on, off };
// Whether a user may also sign in with the keys of ~/.ssh/authorized_keys in their home folder
// (root signs in with the user key alone, which sshd reads as the user signing in).
enum class HomeKeys { off, on };

class LoginSshd {
public:
    static std::optional<std::string> why_unavailable();

    // Port 0: a free one.
    static std::expected<std::unique_ptr<LoginSshd>, std::string> start(
        std::uint16_t port = 0, SftpService sftp = SftpService::on, HomeKeys home_keys = HomeKeys::off);

    std::uint16_t port() const { return m_port; }
    const std::filesystem::path& user_key() const { return m_user_key; }
    std::expected<std::string, std::string> host_key_fingerprint() const;
    // How many SSH connections signed in so far, from sshd's log.
    int sign_ins() const;

    // Ends every signed-in session at once (SIGKILL to the listener's sshd children and theirs),
    // as when the link to the server breaks; the listener stays and takes new sign-ins. Answers
    // how many processes it ended.
    int cut_sessions() const;

    // The options a test inserts into an ssh line so that it signs in with the user key and
    // reads no configuration of this computer's user.
    std::vector<std::string> sign_in_options() const;

    // A script that runs ssh with those options and its own arguments, for STALLWICK_SSH where
    // the command line is built by the code under test.
    const std::filesystem::path& ssh_with_key() const { return m_ssh_with_key; }

private:
    LoginSshd() = default;

    stallwick::testing::ScratchFolder m_folder { "stallwick-login-sshd" };
    std::uint16_t m_port = 0;
    std::filesystem::path m_user_key;
    std::filesystem::path m_ssh_with_key;
    std::unique_ptr<stallwick::testing::PeerProcess> m_process;
};

} // namespace stallwick::remote::testing
