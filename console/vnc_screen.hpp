#pragma once

// The client's side of the remote desktop: its picture, the connection's one
// ZRLE stream, and what the server announced; and the reading of one
// FramebufferUpdate into it. The update's body (after its type byte 0):
//
//   padding u8, count u16, then count rectangles of x, y, w, h (u16 each)
//   and an encoding (s32):
//     -308 ExtendedDesktopSize  x is the reason (ignored), y the status; a
//                               screen count u8, 3 padding, 16 bytes a screen
//     -258 QEMU extended key event, no data: scan codes may be sent
//     -223 DesktopSize          the new size w x h, no data
//     else a picture rectangle, which must lie inside the desktop; one of
//          width or height 0 has no data; otherwise Raw 0, CopyRect 1,
//          RRE 2, Hextile 5 or ZRLE 16 (vnc_decoders.hpp)
//
// Every rectangle is decoded straight into the framebuffer.

#include "console/console_handle.hpp"
#include "console/vnc_decoders.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace stallwick::console {

inline constexpr std::int32_t k_encoding_qemu_key_event = -258;
inline constexpr std::int32_t k_encoding_extended_desktop_size = -308;
inline constexpr std::int32_t k_encoding_desktop_size = -223;

// The picture rectangles decoded so far, by encoding. The console thread
// adds; any thread may read.
struct VncRectCounts {
    std::atomic<std::uint64_t> raw { 0 };
    std::atomic<std::uint64_t> copy_rect { 0 };
    std::atomic<std::uint64_t> rre { 0 };
    std::atomic<std::uint64_t> hextile { 0 };
    std::atomic<std::uint64_t> zrle { 0 };
};

struct VncScreen {
    VncFramebuffer framebuffer;
    ZrleDecoder zrle;
    bool qemu_keys = false; // the server announced the QEMU extended key event
    std::shared_ptr<VncRectCounts> counts; // none: nothing is counted
};

// What one update did: the bounding rectangle of the rectangles drawn,
// whether the desktop took a new size (which blanks the picture, so the next
// request asks for all of it), and how many pixels it drew.
struct VncUpdateOutcome {
    std::optional<ChangedRect> changed;
    bool resized = false;
    std::uint64_t drawn_pixels = 0; // the area of the picture rectangles, overlaps counted twice
};

// One update may draw at most this many times the area of the largest picture it had
// (blanking the picture for a new size counts as drawing it whole).
inline constexpr std::uint64_t k_update_passes = 8;

// Reads the rest of one FramebufferUpdate from `source` into `screen`.
// Fails with the decoders' texts, the desktop-size text, "The VNC server
// used a picture encoding that was not asked for ({encoding})." or the
// source's lost-connection error, or "The VNC server sent an update that
// redraws the picture more than 8 times over."; what was drawn before a
// failure stays.
VncResult<VncUpdateOutcome> read_framebuffer_update(VncByteSource& source, VncScreen& screen);

} // namespace stallwick::console
