#pragma once

// Checks of the texts that reach an ssh command line or the program it runs
// on the host: host names, SSH users, host-key fingerprints and addresses
// without a host, and reading a host key's fingerprint from the key scanner's
// output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::remote {

// True for an empty host, "local" or "localhost" (after trimming): the program runs on this computer.
bool is_local_host(std::string_view host);

// 1 to 253 characters, not starting with '-', of ASCII letters, digits, '-', '.', ':' and '_'.
bool is_host_name(std::string_view text);

// 1 to 64 characters, not starting with '-', of ASCII letters, digits, '.', '-' and '_'.
bool is_ssh_user(std::string_view text);

// The trimmed text when it is "SHA256:" followed by 43 base64 characters (no padding); else none.
std::optional<std::string> normalize_ssh_fingerprint(std::string_view text);

// $STALLWICK_SSH_KEYSCAN when set, else "ssh-keyscan".
std::string keyscan_program();

struct KeyFingerprint {
    std::string key_type; // "ssh-ed25519", "ecdsa-sha2-nistp256" ...
    std::string fingerprint; // "SHA256:" and the unpadded base64 of the key's SHA-256
    bool operator==(const KeyFingerprint&) const = default;
};

// Reads one line of the key scanner's output ("host type base64-key").
// None when the line has fewer than three fields or the key is not valid
// padded standard base64.
std::optional<KeyFingerprint> key_fingerprint(std::string_view line);

// The key scanner's output lines that hold a readable key, comments left out.
std::vector<std::string> host_key_lines(std::string_view output);

// The "SHA256:" fingerprint of each line, in order.
std::vector<std::string> host_key_fingerprints(const std::vector<std::string>& lines);

} // namespace stallwick::remote
