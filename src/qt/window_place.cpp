/*
 * Fits a window, counted with its frame, into the free area of the screens, then hands the result
 * to Qt as an inner size and an outer position. place_new_window takes size and origin from the
 * saved state or from the window itself and calls put_on_screen at once with the guessed frame,
 * then again from the when_framed callback with the real one.
 */
#include "qt/window_place.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <vector>

#include "qt/shell_window.h"
#include "qt/window_state.h"
#include "shell/window_fit.h"

namespace qv::shell::qt {
namespace {

Rect to_rect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

// The free area of every screen, the primary one first.
std::vector<Rect> free_areas() {
    std::vector<Rect> areas;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary != nullptr) {
        areas.push_back(to_rect(primary->availableGeometry()));
    }
    // The list holds the primary screen too, which must not be added twice; without a primary, the
    // null matches no screen and all are added.
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary) {
            areas.push_back(to_rect(screen->availableGeometry()));
        }
    }
    return areas;
}

}  // namespace

void put_on_screen(QWidget& window, const WindowPlace& place, const QMargins& frame) {
    const std::vector<Rect> areas = free_areas();
    if (areas.empty() || window.isMaximized() || window.isFullScreen()) {
        return;
    }
    const int across = frame.left() + frame.right();
    const int down = frame.top() + frame.bottom();
    // Fitting works on the outer rectangle: an 800x600 window with edges of 4 left, right and
    // below and a 30 high title bar becomes 808x634, and a saved origin of (100, 100) becomes (96,
    // 70).
    Rect outer{0, 0, place.size.width() + across, place.size.height() + down};
    // Without an origin of its own, a window the window manager has placed
    // already is kept where it is; one not yet shown is only sized.
    bool positioned = true;
    if (place.origin) {
        outer.x = place.origin->x() - frame.left();
        outer.y = place.origin->y() - frame.top();
    } else if (place.centred) {
        const Rect& area = areas.front();
        outer.x = area.x + (area.width - outer.width) / 2;
        outer.y = area.y + (area.height - outer.height) / 2;
    } else if (window.isVisible()) {
        outer.x = window.frameGeometry().x();
        outer.y = window.frameGeometry().y();
    } else {
        positioned = false;
        outer.x = areas.front().x;
        outer.y = areas.front().y;
    }
    const QSize minimum = window.minimumSize();
    // Equal minimum and maximum sizes mean a fixed size: such a window is moved but not resized
    // here.
    const bool resizable = window.minimumSize() != window.maximumSize();
    const Rect fitted =
        fit_window(areas, outer, {minimum.width() + across, minimum.height() + down}, resizable);
    if (resizable) {
        window.resize(fitted.width - across, fitted.height - down);
    }
    if (positioned) {
        window.move(fitted.x, fitted.y);  // the frame's top-left
    }
}

void place_new_window(ShellWindow& window, bool centred, WindowStateStore& store, QMargins& frame) {
    WindowPlace place{window.size(), std::nullopt, centred};
    const auto saved = store.saved(window.label());
    // A stored entry without a usable width or height reads as 0 and is passed over, so the window
    // keeps its own size and the caller's centring.
    if (saved && saved->geometry.width() > 0 && saved->geometry.height() > 0) {
        place.size = saved->geometry.size().expandedTo(window.minimumSize());
        place.origin = saved->geometry.topLeft();
        place.centred = false;
    }
    put_on_screen(window, place, frame);
    // Set only after the normal size is applied, because put_on_screen leaves a maximised or
    // full-screen window alone.
    if (saved && saved->fullscreen) {
        window.setWindowState(window.windowState() | Qt::WindowFullScreen);
    } else if (saved && saved->maximized) {
        window.setWindowState(window.windowState() | Qt::WindowMaximized);
    }
    // place is copied, but window and frame are held by reference and must still exist when the
    // callback runs.
    window.when_framed([&window, place, &frame](const QMargins& real) {
        frame = real;
        put_on_screen(window, place, real);
    });
}

}  // namespace qv::shell::qt
