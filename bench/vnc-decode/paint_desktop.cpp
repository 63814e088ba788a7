// Paints step N of a busy 1920 x 1080 desktop on an X display's root window: a wallpaper, a terminal full of text that
// scrolls a line each step, a document window with a picture, a dialog that moves, and a task bar. Only `record` uses
// it, to make the fixtures of the decode benchmark; every step is the same each time it is painted.
//
//   paint-desktop DISPLAY STEP

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int k_width = 1920;
constexpr int k_height = 1080;

struct Rgb {
    int r, g, b;
};

std::uint32_t hash(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

class Canvas {
public:
    Canvas()
        : m_pixels(std::size_t { k_width } * k_height)
    {
    }
    void put(int x, int y, Rgb c)
    {
        if (x < 0 || y < 0 || x >= k_width || y >= k_height)
            return;
        m_pixels[std::size_t(y) * k_width + x]
            = std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | std::uint32_t(c.b);
    }
    void fill(int x0, int y0, int w, int h, Rgb c)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                put(x, y, c);
    }
    std::vector<std::uint32_t>& pixels() { return m_pixels; }

private:
    std::vector<std::uint32_t> m_pixels;
};

int clamp(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// A photo: smooth light and colour, with a little grain when `grain` is set.
void photo(Canvas& canvas, int x0, int y0, int w, int h, int seed, bool grainy)
{
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w;
            const double v = double(y) / h;
            const int grain = grainy ? int(hash(std::uint32_t(x * 7919 + y * 104729 + seed)) % 9) - 4 : 0;
            canvas.put(x0 + x, y0 + y,
                { clamp(int(90 + 120 * u + 30 * std::sin(v * 6 + seed)) + grain),
                    clamp(int(120 + 60 * std::cos(u * 5 + v * 3)) + grain),
                    clamp(int(170 - 90 * v + 20 * std::sin(u * 9)) + grain) });
        }
    }
}

// A character cell of 7 x 13: strokes picked from the character's code, like a small font.
void glyph(Canvas& canvas, int x0, int y0, std::uint32_t code, Rgb ink)
{
    const std::uint32_t bits = hash(code * 2654435761U);
    const int top = y0 + 2;
    const int middle = y0 + 6;
    const int bottom = y0 + 10;
    if (bits & 1)
        canvas.fill(x0 + 1, top, 5, 1, ink);
    if (bits & 2)
        canvas.fill(x0 + 1, middle, 5, 1, ink);
    if (bits & 4)
        canvas.fill(x0 + 1, bottom, 5, 1, ink);
    if (bits & 8)
        canvas.fill(x0 + 1, top, 1, 4, ink);
    if (bits & 16)
        canvas.fill(x0 + 5, top, 1, 4, ink);
    if (bits & 32)
        canvas.fill(x0 + 1, middle, 1, 5, ink);
    if (bits & 64)
        canvas.fill(x0 + 5, middle, 1, 5, ink);
    if ((bits & 0x380) == 0x380)
        canvas.put(x0 + 3, bottom + 1, ink);
}

// Lines of words; line `first` is at the top.
void text(Canvas& canvas, int x0, int y0, int w, int h, int first, Rgb ink, Rgb accent)
{
    for (int line = 0; (line + 1) * 14 <= h; ++line) {
        const std::uint32_t seed = hash(std::uint32_t(first + line) * 31 + 7);
        const int length = int(seed % std::uint32_t(w / 7));
        for (int column = 0; column < length; ++column) {
            const std::uint32_t code = hash(seed + std::uint32_t(column));
            if (code % 6 == 0)
                continue; // a space between words
            glyph(canvas, x0 + column * 7, y0 + line * 14, code, (seed % 5 == 0) ? accent : ink);
        }
    }
}

void window(Canvas& canvas, int x, int y, int w, int h, Rgb title, Rgb body)
{
    canvas.fill(x - 1, y - 1, w + 2, h + 2, { 20, 20, 20 });
    canvas.fill(x, y, w, 28, title);
    canvas.fill(x, y + 28, w, h - 28, body);
    for (int i = 0; i < 3; ++i)
        canvas.fill(x + w - 24 - i * 24, y + 8, 12, 12, { 200 - i * 50, 80 + i * 40, 80 });
    text(canvas, x + 10, y + 8, w / 3, 14, int(w), { 230, 230, 230 }, { 255, 255, 255 });
}

// The wallpaper: colour bands down the screen, a little lighter towards the middle.
void wallpaper(Canvas& canvas)
{
    for (int y = 0; y < k_height; ++y) {
        for (int x = 0; x < k_width; ++x) {
            const int light = 24 - std::abs(x - k_width / 2) / 40;
            canvas.put(x, y, { clamp(30 + y / 12 + light), clamp(60 + y / 20 + light), clamp(110 + y / 16 + light) });
        }
    }
}

void paint(Canvas& canvas, int step)
{
    wallpaper(canvas);
    // Desktop icons.
    for (int i = 0; i < 6; ++i) {
        canvas.fill(24, 30 + i * 90, 48, 48, { 230, 180 - i * 20, 60 + i * 30 });
        text(canvas, 12, 82 + i * 90, 80, 14, 100 + i, { 255, 255, 255 }, { 255, 255, 0 });
    }
    // The terminal scrolls by one line a step.
    window(canvas, 140, 60, 900, 620, { 60, 60, 72 }, { 24, 26, 30 });
    text(canvas, 150, 96, 880, 580, step, { 200, 200, 200 }, { 110, 220, 120 });
    // The document: headings, text and a picture.
    window(canvas, 820, 240, 1020, 720, { 40, 90, 160 }, { 255, 255, 255 });
    text(canvas, 840, 280, 600, 28, 500, { 30, 30, 120 }, { 30, 30, 120 });
    text(canvas, 840, 320, 560, 600, 900 + (step >= 3 ? 40 : 0), { 30, 30, 30 }, { 160, 30, 30 });
    photo(canvas, 1420, 330, 380, 250, 2 + step / 2, true);
    // A dialog that moves.
    window(canvas, 400 + step * 37, 700 - step * 11, 420, 180, { 150, 60, 60 }, { 236, 236, 236 });
    text(canvas, 420 + step * 37, 745 - step * 11, 380, 100, 3000 + step, { 20, 20, 20 }, { 20, 20, 20 });
    // The task bar with a clock that changes.
    canvas.fill(0, k_height - 40, k_width, 40, { 36, 38, 44 });
    for (int i = 0; i < 8; ++i)
        canvas.fill(10 + i * 52, k_height - 34, 40, 28, { 70 + i * 20, 90, 200 - i * 15 });
    text(canvas, k_width - 120, k_height - 28, 100, 14, 7000 + step, { 240, 240, 240 }, { 240, 240, 240 });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: paint-desktop DISPLAY STEP\n");
        return 2;
    }
    Display* display = XOpenDisplay(argv[1]);
    if (!display) {
        std::fprintf(stderr, "paint-desktop: cannot open display %s\n", argv[1]);
        return 1;
    }
    Canvas canvas;
    paint(canvas, std::atoi(argv[2]));
    const int screen = DefaultScreen(display);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
        reinterpret_cast<char*>(canvas.pixels().data()), k_width, k_height, 32, 0);
    XPutImage(display, RootWindow(display, screen), DefaultGC(display, screen), image, 0, 0, 0, 0, k_width, k_height);
    XSync(display, False);
    image->data = nullptr; // the canvas owns the pixels
    XDestroyImage(image);
    XCloseDisplay(display);
    return 0;
}
