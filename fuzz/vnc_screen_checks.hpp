#pragma once

// What must hold of the VNC client's picture after every update it read.

#include "console/vnc_screen.hpp"
#include "fuzz/check.hpp"

#include <fmt/format.h>

namespace stallwick::fuzz {

// Every failure of the client is a sentence of its own about the server or the connection.
inline void check_vnc_error(const console::VncError& error)
{
    FUZZ_CHECK(!error.text.empty(), "an error without text");
    FUZZ_CHECK(error.text.starts_with("The VNC ") || error.text.starts_with("This is not a VNC server")
            || error.text.starts_with("No answer from the VNC server"),
        error.text);
}

inline void check_update(const console::VncScreen& screen, const console::VncUpdateOutcome& outcome)
{
    const auto& picture = screen.framebuffer;
    if (outcome.changed) {
        const auto& c = *outcome.changed;
        FUZZ_CHECK(c.x0 < c.x1 && c.y0 < c.y1 && c.x1 <= picture.width() && c.y1 <= picture.height(),
            fmt::format("changed {},{} to {},{} on {}x{}", c.x0, c.y0, c.x1, c.y1, picture.width(), picture.height()));
    }
    const auto bytes = picture.pixels();
    FUZZ_CHECK(bytes.size() == std::size_t { picture.width() } * picture.height() * 4, "picture of the wrong size");
    // Alpha is written as 255 by every decoder; looked at on small pictures only, to keep runs fast.
    if (bytes.size() > std::size_t { 256 } * 1024)
        return;
    for (std::size_t at = 3; at < bytes.size(); at += 4)
        FUZZ_CHECK(bytes[at] == 255, fmt::format("pixel {} has alpha {}", at / 4, bytes[at]));
}

} // namespace stallwick::fuzz
