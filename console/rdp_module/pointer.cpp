/*
 * Turns the pointers the host sends into RGBA images and puts them into the session's view, which
 * the session loop publishes. FreeRDP calls back to convert a new pointer, and later to set, hide,
 * move or free it. The converted pixels travel with the pointer itself, in the room behind
 * FreeRDP's own part.
 */
#include "console/rdp_module/pointer.hpp"

#include "console/rdp_module/session.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include <freerdp/codec/color.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>

namespace stallwick::rdp_module {

namespace {

using stallwick::console::move_pointer;
using stallwick::console::PointerImage;
using stallwick::console::rdp_pointer_fits;
using stallwick::console::rdp_pointer_image;
using stallwick::console::set_pointer;

// FreeRDP allocates each pointer with room for what follows its own part.
struct ClientPointer {
    rdpPointer base;
    BYTE* rgba;
};

BOOL pointer_new(rdpContext* context, rdpPointer* pointer)
{
    auto* ours = reinterpret_cast<ClientPointer*>(pointer);
    // Set before any return, because pointer_set and pointer_free both read it, also for a pointer
    // that does not fit.
    ours->rgba = nullptr;
    if (!rdp_pointer_fits(pointer->width, pointer->height))
        return TRUE; // shown as no pointer
    // Four bytes per pixel, zeroed: a 32 x 32 pointer takes 4096 bytes.
    ours->rgba = static_cast<BYTE*>(std::calloc(std::size_t { pointer->width } * pointer->height, 4));
    if (ours->rgba == nullptr)
        return FALSE;
    return freerdp_image_copy_from_pointer_data(ours->rgba, PIXEL_FORMAT_RGBA32, pointer->width * 4, 0, 0,
        pointer->width, pointer->height, pointer->xorMaskData, pointer->lengthXorMask, pointer->andMaskData,
        pointer->lengthAndMask, pointer->xorBpp, &context->gdi->palette);
}

void pointer_free(rdpContext*, rdpPointer* pointer)
{
    auto* ours = reinterpret_cast<ClientPointer*>(pointer);
    std::free(ours->rgba);
    ours->rgba = nullptr;
}

BOOL pointer_set(rdpContext* context, const rdpPointer* pointer)
{
    const auto* ours = reinterpret_cast<const ClientPointer*>(pointer);
    std::optional<PointerImage> image;
    // Without pixels `image` stays empty, which is the same call as hiding the pointer.
    if (ours->rgba != nullptr)
        image = rdp_pointer_image(pointer->width, pointer->height, pointer->xPos, pointer->yPos, ours->rgba);
    set_pointer(session_of(context).view, std::move(image));
    return TRUE;
}

BOOL pointer_hide(rdpContext* context)
{
    set_pointer(session_of(context).view, std::nullopt);
    return TRUE;
}

BOOL pointer_move(rdpContext* context, UINT32 x, UINT32 y)
{
    move_pointer(session_of(context).view, x, y);
    return TRUE;
}
} // namespace

void register_pointer(rdpContext* context)
{
    rdpPointer pointer {};
    // FreeRDP allocates by this size; with sizeof(rdpPointer) the callbacks would write `rgba`
    // past the end of the block.
    pointer.size = sizeof(ClientPointer);
    pointer.New = pointer_new;
    pointer.Free = pointer_free;
    pointer.Set = pointer_set;
    pointer.SetNull = pointer_hide;
    pointer.SetDefault = pointer_hide;
    pointer.SetPosition = pointer_move;
    graphics_register_pointer(context->graphics, &pointer);
}

} // namespace stallwick::rdp_module
