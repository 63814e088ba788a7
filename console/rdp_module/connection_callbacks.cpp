/*
 * Keeps FreeRDP's software picture and the session's record of it in step. post_connect makes the
 * picture and installs the paint and resize callbacks, which then report to the Session found
 * through the context. Drawn areas go into its view, a new size sets resized, and a refused size
 * leaves its text in failure.
 */
#include "console/rdp_module/connection_callbacks.hpp"

#include "console/rdp_module/console_end.hpp"
#include "console/rdp_module/pointer.hpp"
#include "console/rdp_module/session.hpp"

#include <cstddef>
#include <cstring>

#include <freerdp/codec/color.h>
#include <freerdp/gdi/gdi.h>

namespace stallwick::rdp_module {

namespace {

using stallwick::console::add_change;
using stallwick::console::drawn_rect;
using stallwick::console::rdp_size_fits;

// FreeRDP's picture starts as memory nobody wrote: it is made black before the host draws
// into it, so a part the host has not drawn yet is shown black.
void clear_picture(rdpGdi* gdi)
{
    // The stride is the bytes of one row: 1024 x 768 at 4 bytes a pixel, rows unpadded, clears
    // 4096 * 768 = 3145728 bytes.
    std::memset(gdi->primary_buffer, 0, std::size_t { gdi->stride } * static_cast<std::size_t>(gdi->height));
}

BOOL end_paint(rdpContext* context)
{
    rdpGdi* gdi = context->gdi;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (hwnd->invalid->null)
        return TRUE;
    const auto rect
        = drawn_rect(hwnd->invalid->x, hwnd->invalid->y, hwnd->invalid->w, hwnd->invalid->h, gdi->width, gdi->height);
    // Emptied even when drawn_rect gives nothing; otherwise the next paint would still carry this
    // one's area.
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    if (rect)
        add_change(session_of(context).view, *rect);
    return TRUE;
}

BOOL desktop_resize(rdpContext* context)
{
    Session& session = session_of(context);
    const UINT32 width = context->settings->DesktopWidth;
    const UINT32 height = context->settings->DesktopHeight;
    // Checked before gdi_resize, so a refused size leaves the present picture as it is.
    if (!rdp_size_fits(width, height)) {
        session.failure = size_refused_text(width, height);
        return FALSE;
    }
    if (!gdi_resize(context->gdi, width, height)) {
        session.failure = "the console failed: the picture could not take the new desktop size";
        return FALSE;
    }
    clear_picture(context->gdi);
    session.resized = true;
    return TRUE;
}
} // namespace

BOOL pre_connect(freerdp*)
{
    return TRUE; // no channels
}

BOOL post_connect(freerdp* instance)
{
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32))
        return FALSE;
    clear_picture(instance->context->gdi);
    register_pointer(instance->context);
    instance->update->EndPaint = end_paint;
    instance->update->DesktopResize = desktop_resize;
    return TRUE;
}

void post_disconnect(freerdp* instance)
{
    gdi_free(instance);
}

} // namespace stallwick::rdp_module
