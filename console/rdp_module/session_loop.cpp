/*
 * Runs a connected console until the owner closes it or the connection ends. Each pass takes the
 * owner's input, sends it to the host, waits briefly, lets FreeRDP decode what arrived, and
 * publishes the changed part of the picture. Decoding and pointer moves leave their changes in the
 * session's view, which the loop copies out at a limited rate.
 */
#include "console/rdp_module/session_loop.hpp"

#include "console/rdp_module/client.hpp"
#include "console/rdp_module/goodbye.hpp"
#include "console/rdp_module/session.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <freerdp/input.h>
#include <winpr/synch.h>

namespace stallwick::rdp_module {

namespace {

using stallwick::console::ChangedRect;
using stallwick::console::copy_drawing;
using stallwick::console::move_pointer;
using stallwick::console::RdpPicture;
using stallwick::console::resize_picture;

// While the host keeps sending, changes gather for at least this long between two publications.
constexpr auto k_publish_gap = std::chrono::milliseconds(15);
// The wait does not wake for the owner's input, so this also bounds how long new input lies
// waiting while the host is silent.
constexpr DWORD k_wait_ms = 5;

// Copies the changed part of FreeRDP's picture (or all of it) into the
// session picture with alpha 255 and hands it to the owner's side.
void publish(Session& session, rdpGdi* gdi, std::optional<ChangedRect> rect)
{
    RdpPicture& view = session.view;
    // Without a rectangle the area is the whole view, so the view must already have the size of
    // FreeRDP's picture.
    const ChangedRect area = rect.value_or(ChangedRect { 0, 0, view.width, view.height });
    copy_drawing(view, gdi->primary_buffer, gdi->stride, area);
    session.console.publish_frame(view.rgba, view.width, view.height, rect);
}

bool send_event(rdpInput* input, const StallwickRdpEvent& event)
{
    if (event.kind == STALLWICK_RDP_KEY) {
        UINT16 flags = (event.flags & STALLWICK_RDP_KEY_RELEASE) != 0 ? KBD_FLAGS_RELEASE : KBD_FLAGS_DOWN;
        if ((event.flags & STALLWICK_RDP_KEY_EXTENDED) != 0)
            flags |= KBD_FLAGS_EXTENDED;
        return freerdp_input_send_keyboard_event(input, flags, event.code) != FALSE;
    }
    const StallwickRdpEvent& pointer = event;
    UINT16 flags = pointer.flags;
    if ((flags & (PTR_FLAGS_WHEEL | PTR_FLAGS_HWHEEL)) != 0) {
        // Nine bits of rotation: a sign bit and the low byte of the two's complement.
        if (pointer.rotation < 0)
            flags |= PTR_FLAGS_WHEEL_NEGATIVE;
        // A rotation of -120 is 0xFF88 in 16 bits, so 0x88 goes in beside the sign flag; +120
        // gives 0x78 without it. The rotation must fit nine bits, -256 to 255, as higher bits are
        // dropped.
        flags |= static_cast<UINT16>(pointer.rotation) & 0xFF;
    }
    return freerdp_input_send_mouse_event(input, flags, pointer.x, pointer.y) != FALSE;
}

} // namespace

void take_size(Session& session, rdpGdi* gdi)
{
    resize_picture(session.view, static_cast<std::uint16_t>(gdi->width), static_cast<std::uint16_t>(gdi->height));
}

// The session loop; returns why it ended.
End serve(Session& session, Client& client)
{
    // The owner's last known position, not where the pointer is drawn: comparing with it keeps an
    // unmoved owner pointer from undoing a move by the host.
    std::pair<std::uint16_t, std::uint16_t> owner_pointer { 0, 0 };
    auto last_publication = std::chrono::steady_clock::now();
    rdpGdi* gdi = client.context()->gdi;
    for (;;) {
        const StallwickRdpInput input = session.console.take_input(session.view.width, session.view.height);
        if (input.closed != 0)
            return take_leave(session, client);
        // The pointer is drawn where the owner moved it, or where the host put it since.
        if (owner_pointer != std::pair(input.pointer_x, input.pointer_y)) {
            owner_pointer = { input.pointer_x, input.pointer_y };
            move_pointer(session.view, input.pointer_x, input.pointer_y);
        }
        // The events belong to the program and are valid only until the next take_input, so they
        // are all sent within this pass.
        for (std::size_t at = 0; at < input.count; ++at)
            if (!send_event(client.context()->input, input.events[at]))
                return session_end(session, client);
        std::array<HANDLE, 64> handles {};
        const DWORD count = freerdp_get_event_handles(client.context(), handles.data(), handles.size());
        if (count == 0)
            return ended_with("the console failed: FreeRDP gave nothing to wait for");
        const DWORD waited = WaitForMultipleObjects(count, handles.data(), FALSE, k_wait_ms);
        if (waited == WAIT_FAILED)
            return ended_with("the console failed: waiting for the host did not work");
        // Called after a timeout too. The callbacks that draw and move the pointer run inside this
        // call, on this thread.
        if (!freerdp_check_event_handles(client.context()))
            return session_end(session, client);
        // Asked again because a close may have come during the wait, after this pass took its
        // input.
        if (session.console.is_close_asked())
            return take_leave(session, client);

        if (session.resized) {
            session.resized = false;
            gdi = client.context()->gdi;
            // The size comes first: publishing without a rectangle copies as many columns and rows
            // as the view says.
            take_size(session, gdi);
            publish(session, gdi, std::nullopt);
            session.console.raise_frame_ready();
            last_publication = std::chrono::steady_clock::now();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // A timeout means the host paused, so its drawing goes out at once. Under a steady stream
        // the gap decides: after a publication at 0 ms, changes seen at 4 and 9 ms are held and go
        // out together on the first pass at 15 ms or later.
        if (session.view.changed && (waited == WAIT_TIMEOUT || now - last_publication >= k_publish_gap)) {
            // Emptying `changed` as it is handed over makes later drawing start a new area.
            publish(session, gdi, std::exchange(session.view.changed, std::nullopt));
            session.console.raise_frame_ready();
            last_publication = now;
        }
    }
}

} // namespace stallwick::rdp_module
