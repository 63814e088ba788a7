/*
 * Wraps the boundary's table of C functions so that the module's C++ code can take input, publish
 * pictures and report progress without passing `self` by hand. It holds no state of its own: each
 * call goes straight to the table, which it keeps by reference, so the table must outlive it.
 */
#pragma once

#include "console/rdp_module/rdp_module.h"
#include "console/rdp_picture.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace stallwick::rdp_module {

// The program's side of the console, through the boundary's functions.
class Owner {
public:
    explicit Owner(const StallwickRdpConsole& console)
        : m_console(console)
    {
    }
    int socket() const { return m_console.socket; }
    StallwickRdpInput take_input(std::uint16_t width, std::uint16_t height) const
    {
        StallwickRdpInput input {};
        m_console.take_input(m_console.self, width, height, &input);
        return input;
    }
    bool is_close_asked() const { return m_console.is_close_asked(m_console.self) != 0; }
    void publish_frame(const std::vector<std::uint8_t>& picture, std::uint16_t width, std::uint16_t height,
        const std::optional<stallwick::console::ChangedRect>& changed) const
    {
        // This lives on the stack, so the address handed over below is good only until the publish
        // call returns.
        StallwickRdpRect rect {};
        if (changed)
            rect = { changed->x0, changed->y0, changed->x1, changed->y1 };
        m_console.publish(m_console.self, picture.data(), width, height, changed ? &rect : nullptr);
    }
    void raise_frame_ready() const { m_console.raise_frame_ready(m_console.self); }
    void opened(std::uint16_t width, std::uint16_t height) const { m_console.opened(m_console.self, width, height); }

private:
    const StallwickRdpConsole& m_console;
};
} // namespace stallwick::rdp_module
