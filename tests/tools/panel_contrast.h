// How a tray picture reads on a panel, for the tray tests: the share of its
// opaque pixels (alpha at least half) that, laid on a panel of one grey,
// reach a contrast of 3:1 against it (relative luminance as in WCAG 2).
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QImage>
#include <QJsonObject>
#include <QVariant>

#include <algorithm>
#include <cmath>

inline double panel_channel(double v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

inline double panel_luminance(double r, double g, double b) {
    return 0.2126 * panel_channel(r) + 0.7152 * panel_channel(g) + 0.0722 * panel_channel(b);
}

inline double readable_share(const QImage& picture, int panel) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const double back = panel_luminance(panel, panel, panel);
    int opaque = 0;
    int readable = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) < 128) {
                continue;
            }
            ++opaque;
            const double a = qAlpha(p) / 255.0;
            const auto laid = [&](int c) { return c * a + panel * (1 - a); };
            const double l = panel_luminance(laid(qRed(p)), laid(qGreen(p)), laid(qBlue(p)));
            if ((std::max(l, back) + 0.05) / (std::min(l, back) + 0.05) >= 3.0) {
                ++readable;
            }
        }
    }
    return opaque == 0 ? 0.0 : double(readable) / opaque;
}

// The panels the pictures must read on: a dark and a light one.
inline QJsonObject rating(const QImage& image) {
    return {{"width", image.width()},
            {"height", image.height()},
            {"dark", readable_share(image, 0x20)},
            {"light", readable_share(image, 0xf2)}};
}

// The largest pixmap of a StatusNotifierItem's IconPixmap value (a(iiay),
// ARGB32 in network byte order).
inline QImage largest_icon_pixmap(const QVariant& value) {
    QImage best;
    if (!value.canConvert<QDBusArgument>()) {
        return best;
    }
    const QDBusArgument arg = value.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray data;
        arg.beginStructure();
        arg >> w >> h >> data;
        arg.endStructure();
        if (w <= 0 || h <= 0 || data.size() != w * h * 4 || w * h <= best.width() * best.height()) {
            continue;
        }
        QImage image(w, h, QImage::Format_ARGB32);
        for (int i = 0; i < w * h; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + 4 * i;
            image.setPixel(i % w, i / w, qRgba(p[1], p[2], p[3], p[0]));
        }
        best = image;
    }
    arg.endArray();
    return best;
}
