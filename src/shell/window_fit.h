// Where a window goes on the desktop: inside the free area of a screen (the
// screen less its panels). A window that may be resized is shrunk to that
// area where it is bigger, but never below its minimum size; every window is
// then moved inside it, or to its top-left corner where it cannot fit, so
// the title bar stays within reach. Sizes and places are of the window with
// its frame.
#pragma once

#include <algorithm>
#include <vector>

#include "shell/shell.h"

namespace qv::shell {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

namespace window_fit_detail {

inline long long overlap(const Rect& a, const Rect& b) {
    const long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

inline int fit_span(int start, int length, int area_start, int area_length) {
    if (length >= area_length) {
        return area_start;
    }
    return std::clamp(start, area_start, area_start + area_length - length);
}

}  // namespace window_fit_detail

// `areas` holds the free area of every screen, the primary one first. The
// window goes to the screen it covers most; one that covers none (a saved
// place on a monitor that is gone) is centred on the primary screen. A
// window centred on its screen stays centred: it is shrunk only where it is
// larger than the area, and then fills it.
inline Rect fit_window(const std::vector<Rect>& areas, Rect window, Size minimum, bool resizable) {
    if (areas.empty()) {
        return window;
    }
    const Rect* area = &areas.front();
    long long best = 0;
    for (const Rect& candidate : areas) {
        const long long covered = window_fit_detail::overlap(candidate, window);
        if (covered > best) {
            best = covered;
            area = &candidate;
        }
    }
    if (resizable) {
        window.width = std::max(std::min(window.width, area->width), minimum.width);
        window.height = std::max(std::min(window.height, area->height), minimum.height);
    }
    if (best == 0) {
        window.x = area->x + (area->width - window.width) / 2;
        window.y = area->y + (area->height - window.height) / 2;
    }
    window.x = window_fit_detail::fit_span(window.x, window.width, area->x, area->width);
    window.y = window_fit_detail::fit_span(window.y, window.height, area->y, area->height);
    return window;
}

}  // namespace qv::shell
