// Renders the program's SVG icon as a square PNG at build time.
//   morva-render-icon ICON.svg SIZE OUT.png
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

// Loads the SVG, paints it onto a transparent image and saves that, exiting with 2 for bad
// arguments and 1 when loading or saving fails.
int main(int argc, char* argv[]) {
    // Must be set before the application object, which picks its platform plugin when constructed;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    // toInt gives 0 for text such as "12px", so one test below catches a wrong count, a non-number
    // and a negative size.
    const int size = argc == 4 ? QString(argv[2]).toInt() : 0;
    if (size <= 0) {
        std::fprintf(stderr, "usage: %s ICON.svg SIZE OUT.png\n", argv[0]);
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "morva-render-icon: %s is no valid SVG\n", argv[1]);
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // Ends painting before the image is read for saving.
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "morva-render-icon: cannot save %s\n", argv[3]);
        return 1;
    }
    return 0;
}
