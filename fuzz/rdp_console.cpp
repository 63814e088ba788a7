// What an RDP server and the console's owner hand the RDP console, as a list of steps read
// from the input: desktop sizes, pointer shapes and places, regions FreeRDP drew, the
// picture's publication, and the owner's commands. The picture keeps its size, its changed
// part stays inside it, a published part is opaque, and the owner's events stay inside the
// picture with the flags and codes RDP knows.

#include "console/rdp_input.hpp"
#include "console/rdp_picture.hpp"
#include "fuzz/check.hpp"
#include "fuzz/target.hpp"

#include <algorithm>
#include <utility>

namespace rdp_console_target {
namespace {

using namespace stallwick;
using namespace stallwick::console;

// Reads the input front to back; past its end every value is 0.
class Steps {
public:
    // Only the pointer is kept, so the input must outlive the Steps.
    Steps(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool done() const { return m_at >= m_size; }
    std::uint8_t u8() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::uint32_t u32() { return std::uint32_t { u16() } << 16 | u16(); }
    std::string text()
    {
        const std::size_t length = std::min<std::size_t>(u8(), m_size - std::min(m_at, m_size));
        // The bytes are copied as they are, so a typed or clipboard text can hold zero bytes and
        // broken UTF-8.
        std::string out(reinterpret_cast<const char*>(m_data + m_at), length);
        m_at += length;
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Pictures up to 256 a side: rdp_size_fits is judged on the sizes as sent, the picture the
// run keeps stays small enough for many runs a second.
constexpr std::uint16_t k_run_side = 256;

void check_picture(const RdpPicture& picture)
{
    // Four bytes a pixel: 64 x 48 needs 12288. Widening the width first keeps the product out of
    // int.
    FUZZ_CHECK(picture.rgba.size() == std::size_t { picture.width } * picture.height * 4, "picture size");
    if (picture.changed) {
        const ChangedRect& c = *picture.changed;
        // x1 and y1 are one past the last changed pixel. An empty rectangle fails here, so
        // "nothing changed" has to be an empty optional.
        FUZZ_CHECK(c.x0 < c.x1 && c.y0 < c.y1 && c.x1 <= picture.width && c.y1 <= picture.height,
            fmt::format("changed {},{} to {},{} in {} x {}", c.x0, c.y0, c.x1, c.y1, picture.width, picture.height));
    }
    if (picture.pointer) {
        const PointerImage& p = *picture.pointer;
        FUZZ_CHECK(p.hot_x <= p.width && p.hot_y <= p.height && p.rgba.size() == std::size_t { p.width } * p.height * 4,
            "pointer shape");
    }
}

void check_events(const std::vector<RdpInputEvent>& events, const RdpPicture& picture)
{
    FUZZ_CHECK(events.size() <= 20, fmt::format("{} events for one command", events.size()));
    for (const auto& event : events) {
        if (const auto* key = std::get_if<RdpKeyEvent>(&event)) {
            // The code has to fit in seven bits; release and extended travel as flags, and another
            // flag bit fails the check.
            FUZZ_CHECK(key->code <= 0x7F && (key->flags & ~(k_kbd_release | k_kbd_extended)) == 0, "key event");
            continue;
        }
        const auto& pointer = std::get<RdpPointerEvent>(event);
        // A picture of 64 x 48 allows 63,47 at most. The max with 1 lets a picture with no width
        // or height still take 0, which no bound of 0 would.
        FUZZ_CHECK(pointer.x < std::max<int>(picture.width, 1) && pointer.y < std::max<int>(picture.height, 1),
            fmt::format("pointer at {},{} in {} x {}", pointer.x, pointer.y, picture.width, picture.height));
        // One event carries at most one notch of 120 either way. command_of passes on whatever
        // 32-bit number it reads for the wheel, and the limit of 20 events above holds for that
        // too.
        FUZZ_CHECK(pointer.rotation == 0 || pointer.rotation == 120 || pointer.rotation == -120, "rotation");
    }
}

// The order of the cases and of their reads is the input format. record_rdp writes 6, 2, x, y for
// a pointer move, so a case put in before case 2 would turn its recorded moves into other
// commands.
ConsoleCommand command_of(Steps& steps)
{
    switch (steps.u8() % 7) {
    case 0: {
        const auto keysym = steps.u32();
        return KeyCommand { keysym, (steps.u8() & 1) != 0 };
    }
    case 1: {
        const auto keysym = steps.u32();
        const auto scan = steps.u16();
        return KeyScanCommand { keysym, scan, (steps.u8() & 1) != 0 };
    }
    case 2: {
        // Neither coordinate is bounded here: both go up to 65535, far outside the picture, and
        // check_events then demands events inside it.
        const auto x = steps.u16();
        return PointerCommand { x, steps.u16() };
    }
    case 3: {
        const auto button = steps.u8();
        return ButtonCommand { button, (steps.u8() & 1) != 0 };
    }
    case 4: {
        const bool vertical = (steps.u8() & 1) != 0;
        // The cast makes the upper half of the range negative: 0xFFFFFFFF scrolls by -1.
        return WheelCommand { vertical, static_cast<std::int32_t>(steps.u32()) };
    }
    case 5:
        return TypeCommand { steps.text() };
    default:
        return ClipboardCommand { steps.text() };
    }
}

void check_pending(const RdpInputState& state)
{
    // Every typed key goes down and comes up again.
    const auto downs = std::count_if(
        state.pending_keys.begin(), state.pending_keys.end(), [](const PendingKey& key) { return key.down; });
    // Compares counts over the whole queue, which carries over from one command to the next.
    // Emptying it in one go, as rdp_console does, keeps the balance; dropping single keys could
    // break it.
    FUZZ_CHECK(2 * static_cast<std::size_t>(downs) == state.pending_keys.size(), "unbalanced typed keys");
}

int rdp_console(const std::uint8_t* data, std::size_t size)
{
    Steps steps(data, size);
    RdpPicture picture;
    // Gives the steps before the first size step a picture to work on.
    resize_picture(picture, 64, 48);
    RdpInputState input;
    std::vector<std::uint8_t> drawing;
    // The end is looked at only between steps, so a step cut short gets 0 for what it lacks. Each
    // round takes at least its kind byte, so the loop ends.
    while (!steps.done()) {
        // Kinds 0 to 5 are the numbers record_rdp writes for what the server did; 6 is an owner's
        // command.
        switch (steps.u8() % 7) {
        case 0: {
            const auto width = steps.u32();
            const auto height = steps.u32();
            // A size that does not fit leaves the picture as it was. One that fits is then cut:
            // 1024 x 768 becomes 256 x 256.
            if (rdp_size_fits(width, height))
                resize_picture(picture, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, k_run_side)),
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(height, k_run_side)));
            break;
        }
        case 1: {
            // All fields are read before the size is judged, so a refused shape takes the same 13
            // bytes and the next step starts where it should.
            const auto width = steps.u16();
            const auto height = steps.u16();
            const auto hot_x = steps.u32();
            const auto hot_y = steps.u32();
            const auto shade = steps.u8();
            if (!rdp_pointer_fits(width, height)) {
                set_pointer(picture, std::nullopt);
                break;
            }
            std::vector<std::uint8_t> rgba(std::size_t { width } * height * 4);
            // The product wraps at 256: shade 3 starts with 0, 3, 6, 9, while shade 0 leaves all
            // bytes 0.
            for (std::size_t i = 0; i < rgba.size(); ++i)
                rgba[i] = static_cast<std::uint8_t>(shade * i);
            set_pointer(picture, rdp_pointer_image(width, height, hot_x, hot_y, rgba.data()));
            break;
        }
        case 2:
            set_pointer(picture, std::nullopt);
            break;
        case 3: {
            // x is read on its own because C++ does not fix the order in which arguments are
            // evaluated.
            const auto x = steps.u32();
            move_pointer(picture, x, steps.u32());
            break;
        }
        case 4: {
            const auto x = static_cast<std::int32_t>(steps.u32());
            const auto y = static_cast<std::int32_t>(steps.u32());
            const auto w = static_cast<std::int32_t>(steps.u32());
            const auto h = static_cast<std::int32_t>(steps.u32());
            // Position and size may be negative or reach past the edges; without a rectangle from
            // drawn_rect no change is added.
            if (const auto rect = drawn_rect(x, y, w, h, picture.width, picture.height))
                add_change(picture, *rect);
            break;
        }
        case 5: {
            // Rows may be 0, 4, 8 or 12 bytes longer than their pixels: at width 64 the stride is
            // 256 to 268. A copy that took the width for the stride would go wrong here.
            const std::size_t stride = std::size_t { picture.width } * 4 + steps.u8() % 4 * 4;
            // The fourth byte of each pixel is 0x11 too, so the 255 checked below cannot come from
            // the drawing.
            drawing.assign(stride * picture.height, 0x11);
            // Publishing takes the changed part and leaves none; with none waiting, the whole
            // picture is copied.
            const ChangedRect area = std::exchange(picture.changed, std::nullopt)
                                         .value_or(ChangedRect { 0, 0, picture.width, picture.height });
            copy_drawing(picture, drawing.data(), stride, area);
            for (std::size_t y = area.y0; y < area.y1; ++y)
                for (std::size_t x = area.x0; x < area.x1; ++x)
                    FUZZ_CHECK(picture.rgba[(y * picture.width + x) * 4 + 3] == 255, "a published pixel not opaque");
            break;
        }
        default: {
            const auto events = rdp_events_for(command_of(steps), input, picture.width, picture.height);
            check_events(events, picture);
            check_pending(input);
            // The session sends the typed keys one a pass; here they go all at once now and then.
            if (input.pending_keys.size() > 4096)
                input.pending_keys.clear();
            break;
        }
        }
        check_picture(picture);
    }
    return 0;
}

// Enters the target in the program's table during static initialization, before libFuzzer asks for
// it by name.
const fuzz::Registration k_registration({ .name = "rdp_console", .run = rdp_console });

} // namespace
} // namespace rdp_console_target
