#include "console/vnc_screen.hpp"

#include "provider-api/try.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>

namespace stallwick::console {

namespace {

// What one update may make the client do: draw (or blank) at most k_update_passes times the
// largest picture it had during the update. A few bytes of CopyRect, solid RRE or
// DesktopSize make the client touch every pixel, so without a bound one message of a few
// kilobytes could keep the console thread busy for hours.
class UpdateWork {
public:
    explicit UpdateWork(const VncFramebuffer& picture) { grow_to(picture); }

    void grow_to(const VncFramebuffer& picture)
    {
        m_largest = std::max(m_largest, std::uint64_t { picture.width() } * picture.height());
    }
    VncResult<void> spend(std::uint64_t pixels)
    {
        m_spent += pixels;
        if (m_spent > k_update_passes * m_largest)
            return std::unexpected(VncError::other(fmt::format(
                "The VNC server sent an update that redraws the picture more than {} times over.", k_update_passes)));
        return {};
    }

private:
    std::uint64_t m_largest = 0;
    std::uint64_t m_spent = 0;
};

void grow(std::optional<ChangedRect>& bounds, const VncRect& r)
{
    const ChangedRect drawn { r.x, r.y, static_cast<std::uint16_t>(r.x + r.w), static_cast<std::uint16_t>(r.y + r.h) };
    if (!bounds) {
        bounds = drawn;
        return;
    }
    bounds->x0 = std::min(bounds->x0, drawn.x0);
    bounds->y0 = std::min(bounds->y0, drawn.y0);
    bounds->x1 = std::max(bounds->x1, drawn.x1);
    bounds->y1 = std::max(bounds->y1, drawn.y1);
}

VncResult<void> decode_picture(VncByteSource& source, VncScreen& screen, std::int32_t encoding, const VncRect& rect)
{
    switch (encoding) {
    case k_encoding_raw:
        return decode_raw(source, screen.framebuffer, rect);
    case k_encoding_copy_rect:
        return decode_copy_rect(source, screen.framebuffer, rect);
    case k_encoding_rre:
        return decode_rre(source, screen.framebuffer, rect);
    case k_encoding_hextile:
        return decode_hextile(source, screen.framebuffer, rect);
    case k_encoding_zrle:
        return screen.zrle.decode(source, screen.framebuffer, rect);
    default:
        return std::unexpected(VncError::other(
            fmt::format("The VNC server used a picture encoding that was not asked for ({}).", encoding)));
    }
}

void count_rect(VncRectCounts* counts, std::int32_t encoding)
{
    if (counts == nullptr)
        return;
    switch (encoding) {
    case k_encoding_raw:
        ++counts->raw;
        break;
    case k_encoding_copy_rect:
        ++counts->copy_rect;
        break;
    case k_encoding_rre:
        ++counts->rre;
        break;
    case k_encoding_hextile:
        ++counts->hextile;
        break;
    case k_encoding_zrle:
        ++counts->zrle;
        break;
    default:
        break;
    }
}

// Only a successful change to another size is followed; the screen records
// are read and dropped either way.
VncResult<void> read_extended_desktop_size(
    VncByteSource& source, VncScreen& screen, const VncRect& rect, VncUpdateOutcome& outcome)
{
    const auto screens = SW_TRY(read_u8(source));
    SW_TRY(skip_bytes(source, 3 + std::uint64_t { screens } * 16));
    const bool same = rect.w == screen.framebuffer.width() && rect.h == screen.framebuffer.height();
    if (rect.y != 0 || same)
        return {};
    SW_TRY(screen.framebuffer.set_size(rect.w, rect.h));
    outcome.resized = true;
    return {};
}

VncResult<VncRect> read_rect_header(VncByteSource& source, std::int32_t& encoding)
{
    std::array<std::uint8_t, 12> head {};
    SW_TRY(source.read(head));
    const auto u16_at = [&](std::size_t at) { return static_cast<std::uint16_t>(head[at] << 8 | head[at + 1]); };
    encoding = static_cast<std::int32_t>(std::uint32_t { u16_at(8) } << 16 | u16_at(10));
    return VncRect { u16_at(0), u16_at(2), u16_at(4), u16_at(6) };
}

} // namespace

VncResult<VncUpdateOutcome> read_framebuffer_update(VncByteSource& source, VncScreen& screen)
{
    std::array<std::uint8_t, 3> head {};
    SW_TRY(source.read(head));
    const auto count = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
    VncUpdateOutcome outcome;
    UpdateWork work(screen.framebuffer);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int32_t encoding = 0;
        const auto rect = SW_TRY(read_rect_header(source, encoding));
        if (encoding == k_encoding_extended_desktop_size) {
            const auto before = std::pair(screen.framebuffer.width(), screen.framebuffer.height());
            SW_TRY(read_extended_desktop_size(source, screen, rect, outcome));
            if (before != std::pair(screen.framebuffer.width(), screen.framebuffer.height())) {
                // What was drawn before lay in the old picture.
                outcome.changed.reset();
                work.grow_to(screen.framebuffer);
                SW_TRY(work.spend(std::uint64_t { rect.w } * rect.h));
            }
            continue;
        }
        if (encoding == k_encoding_qemu_key_event) {
            screen.qemu_keys = true;
            continue;
        }
        if (encoding == k_encoding_desktop_size) {
            // Blanks the picture even at the same size; the full request
            // that follows a resize redraws it. A picture still blank at that
            // size is left as it is.
            const bool blank = screen.framebuffer.is_blank() && rect.w == screen.framebuffer.width()
                && rect.h == screen.framebuffer.height();
            SW_TRY(screen.framebuffer.set_size(rect.w, rect.h));
            outcome.resized = true;
            outcome.changed.reset(); // what was drawn before lay in the old picture
            work.grow_to(screen.framebuffer);
            if (!blank)
                SW_TRY(work.spend(std::uint64_t { rect.w } * rect.h));
            continue;
        }
        if (!screen.framebuffer.contains(rect))
            return std::unexpected(rectangle_outside_desktop());
        if (rect.w == 0 || rect.h == 0)
            continue;
        SW_TRY(work.spend(std::uint64_t { rect.w } * rect.h));
        SW_TRY(decode_picture(source, screen, encoding, rect));
        count_rect(screen.counts.get(), encoding);
        grow(outcome.changed, rect);
        outcome.drawn_pixels += std::uint64_t { rect.w } * rect.h;
    }
    return outcome;
}

} // namespace stallwick::console
