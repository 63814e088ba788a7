// Records what a real RDP server makes FreeRDP tell a client, as the steps the rdp_console
// target reads: each desktop size, pointer shape (its size and hot spot), pointer hide and
// place, region drawn and picture published, in the order they came, with the owner's pointer
// moves among them. fuzz/seeds/record_rdp.sh builds it and runs it against
// freerdp-shadow-cli on an Xvfb desktop that changes meanwhile.
//
//   record_rdp HOST PORT USER PASSWORD SECONDS OUT

#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The callbacks and the loop in main both append here as things happen, so its order is the order
// of the recording.
std::vector<std::uint8_t> g_steps;

void u8(std::uint32_t v)
{
    g_steps.push_back(static_cast<std::uint8_t>(v));
}
void u16(std::uint32_t v)
{
    // High byte first: 1024 is written as 4, 0.
    u8(v >> 8);
    u8(v);
}
void u32(std::uint32_t v)
{
    u16(v >> 16);
    u16(v);
}

BOOL end_paint(rdpContext* context)
{
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    // Nothing was drawn since the last paint, so neither a region nor a publication is recorded.
    if (hwnd->invalid->null)
        return TRUE;
    u8(4);
    u32(static_cast<std::uint32_t>(hwnd->invalid->x));
    u32(static_cast<std::uint32_t>(hwnd->invalid->y));
    u32(static_cast<std::uint32_t>(hwnd->invalid->w));
    u32(static_cast<std::uint32_t>(hwnd->invalid->h));
    // Marks the region as used. Otherwise GDI would join the next drawing to it and the recorded
    // regions would only grow.
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    u8(5); // published after every drawing, as the console does
    // The stride byte of the publish step: 0 means rows with no padding.
    u8(0);
    return TRUE;
}

BOOL desktop_resize(rdpContext* context)
{
    // Recorded before GDI resizes, so the size stands ahead of the regions drawn at that size.
    u8(0);
    u32(context->settings->DesktopWidth);
    u32(context->settings->DesktopHeight);
    return gdi_resize(context->gdi, context->settings->DesktopWidth, context->settings->DesktopHeight);
}

BOOL pointer_new(rdpContext*, rdpPointer*)
{
    return TRUE;
}
void pointer_free(rdpContext*, rdpPointer*)
{
}
BOOL pointer_set(rdpContext*, const rdpPointer* pointer)
{
    u8(1);
    u16(pointer->width);
    u16(pointer->height);
    u32(pointer->xPos);
    u32(pointer->yPos);
    // The shape's pixels are not recorded. The low byte of the mask's length stands in as the
    // shade from which the target makes its own: a length of 4096 gives 0.
    u8(pointer->lengthXorMask & 0xff);
    return TRUE;
}
BOOL pointer_hide(rdpContext*)
{
    u8(2);
    return TRUE;
}
BOOL pointer_move(rdpContext*, UINT32 x, UINT32 y)
{
    u8(3);
    u32(x);
    u32(y);
    return TRUE;
}

BOOL pre_connect(freerdp*)
{
    return TRUE;
}

BOOL post_connect(freerdp* instance)
{
    // Has to come first: end_paint and desktop_resize both work on the context's gdi, which this
    // call creates.
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32))
        return FALSE;
    rdpPointer pointer {};
    // FreeRDP allocates each pointer by this size, so it must be that of the whole struct.
    pointer.size = sizeof(rdpPointer);
    pointer.New = pointer_new;
    pointer.Free = pointer_free;
    pointer.Set = pointer_set;
    pointer.SetNull = pointer_hide;
    pointer.SetDefault = pointer_hide;
    pointer.SetPosition = pointer_move;
    graphics_register_pointer(instance->context->graphics, &pointer);
    instance->update->EndPaint = end_paint;
    instance->update->DesktopResize = desktop_resize;
    // The size agreed on at connection is written here, as the resize callback reports only later
    // changes.
    u8(0);
    u32(instance->settings->DesktopWidth);
    u32(instance->settings->DesktopHeight);
    return TRUE;
}

int accept_certificate(freerdp*, const BYTE*, size_t, const char*, UINT16, DWORD)
{
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: record_rdp HOST PORT USER PASSWORD SECONDS OUT\n");
        return 2;
    }
    freerdp* instance = freerdp_new();
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->VerifyX509Certificate = accept_certificate;
    if (!freerdp_context_new(instance))
        return 1;
    rdpSettings* settings = instance->settings;
    freerdp_settings_set_string(settings, FreeRDP_ServerHostname, argv[1]);
    freerdp_settings_set_uint32(settings, FreeRDP_ServerPort, static_cast<UINT32>(std::atoi(argv[2])));
    freerdp_settings_set_string(settings, FreeRDP_Username, argv[3]);
    freerdp_settings_set_string(settings, FreeRDP_Password, argv[4]);
    // The pointer moves below wrap at 1024 and 768, so they have to change along with this size.
    freerdp_settings_set_uint32(settings, FreeRDP_DesktopWidth, 1024);
    freerdp_settings_set_uint32(settings, FreeRDP_DesktopHeight, 768);
    freerdp_settings_set_uint32(settings, FreeRDP_ColorDepth, 32);
    freerdp_settings_set_bool(settings, FreeRDP_NlaSecurity, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_IgnoreCertificate, TRUE);
    if (!freerdp_connect(instance)) {
        std::fprintf(stderr, "record_rdp: no connection (0x%08x)\n", freerdp_get_last_error(instance->context));
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[5]));
    std::uint16_t x = 0;
    unsigned pass = 0;
    while (std::chrono::steady_clock::now() < end && !freerdp_shall_disconnect(instance)) {
        HANDLE handles[64];
        const DWORD count = freerdp_get_event_handles(instance->context, handles, 64);
        // Waits 50 ms at most, so a silent server holds up neither the time limit nor the pointer:
        // eight quiet passes make a move about every 400 ms.
        WaitForMultipleObjects(count, handles, FALSE, 50);
        if (!freerdp_check_event_handles(instance->context))
            break;
        // The owner moves the pointer across the desktop now and then.
        if (++pass % 8 != 0)
            continue;
        // 37 shares no factor with 1024, so x visits every column before it repeats. y follows
        // from x: 800 gives 32.
        x = static_cast<std::uint16_t>((x + 37) % 1024);
        freerdp_input_send_mouse_event(instance->input, PTR_FLAGS_MOVE, x, x % 768);
        // The same move as the target reads it: 6 for a command, 2 for a pointer command, then x
        // and y.
        u8(6);
        u8(2);
        u16(x);
        u16(x % 768);
    }
    // The GDI hangs on the context and the context on the instance, so they are freed in that
    // order once the connection is closed.
    freerdp_disconnect(instance);
    gdi_free(instance);
    freerdp_context_free(instance);
    freerdp_free(instance);
    // The cut may fall inside a step; the target reads the missing bytes as 0, so the seed stays
    // usable.
    if (g_steps.size() > 65536)
        g_steps.resize(65536);
    std::ofstream(argv[6], std::ios::binary)
        .write(reinterpret_cast<const char*>(g_steps.data()), static_cast<std::streamsize>(g_steps.size()));
    std::printf("%s: %zu bytes of steps\n", argv[6], g_steps.size());
    return 0;
}
