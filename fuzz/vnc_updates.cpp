// A server's FramebufferUpdate messages, read into a desktop of the size the input's first
// four bytes give (width u16, height u16), each message from its type byte 0 on, until one
// fails or the bytes run out. Nothing is drawn outside the picture, every failure is one of
// the client's texts, and what an update reports drawn lies inside the desktop.

#include "console/vnc_byte_source.hpp"
#include "fuzz/target.hpp"
#include "fuzz/vnc_screen_checks.hpp"

namespace vnc_updates_target {
namespace {

int vnc_updates(const std::uint8_t* data, std::size_t size)
{
    using namespace stallwick;
    console::MemoryByteSource source(std::span(data, size));
    auto width = console::read_u16(source);
    auto height = console::read_u16(source);
    if (!width || !height)
        return 0;
    // One picture serves every run, so that a run does not pay for a fresh allocation of up to
    // 1 MiB (set_size blanks it all the same); the rest of the screen starts anew.
    static console::VncScreen screen;
    screen.zrle = console::ZrleDecoder();
    screen.qemu_keys = false;
    if (auto sized = screen.framebuffer.set_size(*width, *height); !sized) {
        fuzz::check_vnc_error(sized.error());
        return 0;
    }
    while (source.remaining() > 0) {
        auto type = console::read_u8(source);
        if (!type || *type != 0)
            return 0;
        auto outcome = console::read_framebuffer_update(source, screen);
        if (!outcome) {
            fuzz::show(outcome.error().text);
            fuzz::check_vnc_error(outcome.error());
            return 0;
        }
        fuzz::show(fmt::format("update of {} pixels", outcome->drawn_pixels));
        fuzz::check_update(screen, *outcome);
    }
    return 0;
}

const stallwick::fuzz::Registration k_registration({ .name = "vnc_updates", .run = vnc_updates });

} // namespace
} // namespace vnc_updates_target
