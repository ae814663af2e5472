// Build-time helper: writes the application icon as PNG files for the desktop's icon theme.
// usage: ritmora-render-icons OUT_DIR SIZE...   (writes OUT_DIR/<SIZE>.png for each size)
#include <charconv>
#include <cstdio>
#include <cstring>

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include "icon/metronome_icon.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ritmora-render-icons OUT_DIR SIZE...\n");
        return 2;
    }
    QGuiApplication app(argc, argv);  // QT_QPA_PLATFORM=offscreen needs no display
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "ritmora-render-icons: cannot create %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        int size = 0;
        const char* end = argv[i] + std::strlen(argv[i]);
        if (std::from_chars(argv[i], end, size).ptr != end || size < 1 || size > 1024) {
            std::fprintf(stderr, "ritmora-render-icons: bad size '%s'\n", argv[i]);
            return 2;
        }
        // Each size is drawn on its own pixel grid, never scaled from another.
        const QImage img = ritmora::icon::make(size);
        const QString file = out + QStringLiteral("/%1.png").arg(size);
        if (!img.save(file, "PNG")) {
            std::fprintf(stderr, "ritmora-render-icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
