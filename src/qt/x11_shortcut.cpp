/*
 * Turns a shortcut text into a key grab on the X11 root window and reports each hold of that key
 * through a HeldKey. grab() parses the text, claims the key and installs the object as a native
 * event filter. From then on nativeEventFilter() picks out the grabbed key's events, and a short
 * timer settles a release that no repeat press follows. keycode_ and modifiers_ are set by grab()
 * and read again by the filter and by ungrab().
 */
#include "qt/x11_shortcut.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>

#include "shell/shortcut_text.h"

namespace qv::shell::qt {
namespace {

// For alt+super (0x48) these give the masks 0x48, 0x4a, 0x58 and 0x5a.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// File-wide because an Xlib error handler is a plain function with no user data. grab() clears it
// before the requests and reads it after XSync.
bool grab_failed = false;

int note_grab_error(Display*, XErrorEvent* error) {
    // BadAccess is X's answer when another client already holds the same key and modifiers.
    if (error->error_code == BadAccess) {
        grab_failed = true;
    }
    // Xlib ignores the value, but returning at all matters: its default handler would end the
    // program.
    return 0;
}

Display* x11_display() {
    // Null without an application object, or when Qt runs on another platform such as Wayland.
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

}  // namespace

bool parse_shortcut(const std::string& text, unsigned& modifiers, std::string& key) {
    modifiers = 0;
    key.clear();
    const auto parsed = parse_shortcut_text(text);
    if (!parsed) {
        return false;
    }
    for (const auto modifier : parsed->modifiers) {
        switch (modifier) {
            case ShortcutText::Modifier::Alt:
                modifiers |= Mod1Mask;
                break;
            case ShortcutText::Modifier::Super:
                modifiers |= Mod4Mask;
                break;
            case ShortcutText::Modifier::Ctrl:
                modifiers |= ControlMask;
                break;
            case ShortcutText::Modifier::Shift:
                modifiers |= ShiftMask;
                break;
        }
    }
    key = std::string(1, parsed->key);
    return true;
}

X11Shortcut::X11Shortcut() {
    release_timer_.setSingleShot(true);
    release_timer_.setInterval(50);
    // The timer is a member, so the connection ends with it and cannot call into a destroyed
    // object.
    QObject::connect(&release_timer_, &QTimer::timeout, [this] { key_.settle(); });
}

X11Shortcut::~X11Shortcut() {
    ungrab();
}

Result<void> X11Shortcut::grab(const std::string& shortcut, std::function<void(KeyState)> handler) {
    std::string key;
    if (!parse_shortcut(shortcut, modifiers_, key)) {
        return fail("shortcut");
    }
    Display* display = x11_display();
    if (display == nullptr) {
        return fail("global shortcut " + shortcut + " needs an X11 display");
    }
    const KeySym sym = XStringToKeysym(key.c_str());
    keycode_ = XKeysymToKeycode(display, sym);
    if (keycode_ == 0) {
        return fail("no key for " + key);
    }
    grab_failed = false;
    auto* previous = XSetErrorHandler(note_grab_error);
    for (const unsigned lock : kLockVariants) {
        XGrabKey(display, static_cast<int>(keycode_), modifiers_ | lock, DefaultRootWindow(display),
                 True, GrabModeAsync, GrabModeAsync);
    }
    // XGrabKey only queues a request. The round trip brings any error in while note_grab_error is
    // still installed.
    XSync(display, False);
    XSetErrorHandler(previous);
    if (grab_failed) {
        // Some lock variants may have been granted before one was refused, so all four are given
        // back.
        for (const unsigned lock : kLockVariants) {
            XUngrabKey(display, static_cast<int>(keycode_), modifiers_ | lock,
                       DefaultRootWindow(display));
        }
        XSync(display, False);
        return fail("global shortcut " + shortcut + " is taken by another program");
    }
    grabbed_ = true;
    handler_ = std::move(handler);

    qApp->installNativeEventFilter(this);
    return {};
}

void X11Shortcut::ungrab() {
    if (!grabbed_) {
        return;
    }
    grabbed_ = false;
    if (Display* display = x11_display()) {
        for (const unsigned lock : kLockVariants) {
            XUngrabKey(display, static_cast<int>(keycode_), modifiers_ | lock,
                       DefaultRootWindow(display));
        }
        XFlush(display);
    }
}

bool X11Shortcut::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (!grabbed_ || type != "xcb_generic_event_t") {
        return false;
    }
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client with SendEvent; without it the event type
    // compares cleanly.
    const auto kind = event->response_type & ~0x80;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) {
        return false;
    }
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (key->detail != keycode_) {
        return false;
    }
    if (kind == XCB_KEY_RELEASE) {
        // The modifiers may already be up when the key is let go.
        if (!key_.held()) {
            return false;
        }
        key_.release(key->time);
        release_timer_.start();
        return true;
    }
    // Caps Lock and Num Lock are dropped before the comparison, while an extra Shift still makes
    // the press a different shortcut.
    const unsigned relevant = key->state & ~(LockMask | Mod2Mask);
    if (relevant != modifiers_) {
        return false;
    }
    key_.press(key->time);
    // The press either cancelled the awaited release or made key_ settle it, so the timer has
    // nothing left to do.
    if (!key_.waiting()) {
        release_timer_.stop();
    }
    return true;
}

}  // namespace qv::shell::qt
