// Where a new window lies: at its own or its saved size, centred, where it
// was saved or where the window manager puts it, always inside the free
// area of the screens (see shell/window_fit.h).
#pragma once

#include <QMargins>
#include <QPoint>
#include <QSize>

#include <optional>

class QWidget;

namespace qv::shell::qt {

class ShellWindow;
class WindowStateStore;

struct WindowPlace {
    QSize size;                    // inside the frame
    std::optional<QPoint> origin;  // top-left inside the frame, where it was saved
    bool centred = false;          // else, without an origin, the window manager's choice
};

// Resizes and moves the window to its place, counting `frame` (the window
// manager's title bar and edges) around it. Run again once the real frame
// is known: the first run can only guess it.
void put_on_screen(QWidget& window, const WindowPlace& place, const QMargins& frame);

// A new window, before it is shown: its own size, or the state `store` saved
// for it, put on screen with `frame` as the guess; placed again, and `frame`
// learnt, once the window manager has framed it.
void place_new_window(ShellWindow& window, bool centred, WindowStateStore& store, QMargins& frame);

}  // namespace qv::shell::qt
