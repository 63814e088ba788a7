// Saves a picture of the X display given by DISPLAY, or of one rectangle of it,
// as PNG: stallwick-screen-grab OUT.png [X Y WIDTH HEIGHT]. Used by
// scripts/screenshots to look at the desktop program under Xvfb.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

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
    QPixmap picture = argc == 6
        ? screen->grabWindow(0, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]))
        : screen->grabWindow(0);
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "stallwick-screen-grab: the picture could not be saved\n");
        return 1;
    }
    return 0;
}
