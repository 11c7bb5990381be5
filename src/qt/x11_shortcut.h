// The global shortcut on X11: a key grab on the root window. The grab is
// made for every combination of the lock keys (Caps Lock, Num Lock), since X
// matches modifiers exactly and a grab without them misses those presses.
// A held key is one press (see HeldKey).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QTimer>

#include <functional>
#include <string>

#include "base/result.h"
#include "shell/held_key.h"
#include "shell/shell.h"

namespace qv::shell::qt {

class X11Shortcut : public QAbstractNativeEventFilter {
  public:
    X11Shortcut();
    ~X11Shortcut() override;

    // Parses "alt+super+KeyL"-style texts and grabs the key.
    Result<void> grab(const std::string& shortcut, std::function<void(KeyState)> handler);

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  private:
    void ungrab();

    std::function<void(KeyState)> handler_;
    HeldKey key_{[this](KeyState state) {
        if (handler_) {
            handler_(state);
        }
    }};
    // How long a release waits for the press of a repeat.
    QTimer release_timer_;
    unsigned keycode_ = 0;
    unsigned modifiers_ = 0;
    bool grabbed_ = false;
};

// Splits a shortcut text into X modifier bits and a key symbol name; false
// when a part is not understood.
bool parse_shortcut(const std::string& text, unsigned& modifiers, std::string& key);

}  // namespace qv::shell::qt
