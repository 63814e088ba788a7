// Saves a picture of the X display given by DISPLAY, or of one rectangle of it,
// as PNG: stallwick-screen-grab OUT.png [X Y WIDTH HEIGHT]. Used by
// scripts/screenshots to look at the desktop program under Xvfb.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <charconv>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: stallwick-screen-grab OUT.png [X Y WIDTH HEIGHT]\n");
        return 2;
    }
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "stallwick-screen-grab: no screen\n");
        return 1;
    }
    int area[4] = { 0, 0, -1, -1 };
    for (int i = 2; i < argc; ++i) {
        const char* end = argv[i] + std::strlen(argv[i]);
        auto [stop, error] = std::from_chars(argv[i], end, area[i - 2]);
        if (error != std::errc() || stop != end || stop == argv[i]) {
            std::fprintf(stderr, "stallwick-screen-grab: not a whole number: %s\n", argv[i]);
            return 2;
        }
    }
    QPixmap picture = screen->grabWindow(0, area[0], area[1], area[2], area[3]);
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "stallwick-screen-grab: the picture could not be saved\n");
        return 1;
    }
    return 0;
}
