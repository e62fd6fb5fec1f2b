// Saves the whole screen of the display it runs on as a PNG: the README's
// picture is taken with it on a virtual X screen (scripts/screenshot.sh).
// Usage: grab_screen OUTPUT.png [WIDTH HEIGHT]  (crops to the top-left WIDTH x HEIGHT)
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: grab_screen OUTPUT.png [WIDTH HEIGHT]\n");
        return 2;
    }
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "grab_screen: no screen to grab\n");
        return 1;
    }
    QPixmap shot = screen->grabWindow(0);
    if (argc >= 4)
        shot = shot.copy(0, 0, QString::fromLocal8Bit(argv[2]).toInt(), QString::fromLocal8Bit(argv[3]).toInt());
    if (!shot.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "grab_screen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
