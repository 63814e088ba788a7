#pragma once

// The failure of any step of the VNC client; its text becomes the console's
// end message.

#include <expected>
#include <string>

namespace stallwick::console {

enum class VncErrorKind : unsigned char {
    password_refused, // the server did not take the VNC password
    login_cancelled, // no password could be given when the server asked for one
    other,
};

struct [[nodiscard]] VncError {
    VncErrorKind kind = VncErrorKind::other;
    std::string text;

    static VncError other(std::string text) { return { VncErrorKind::other, std::move(text) }; }
    bool operator==(const VncError&) const = default;
};

template <class T> using VncResult = std::expected<T, VncError>;

} // namespace stallwick::console
