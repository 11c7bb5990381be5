// A held key is one press. X repeats a held key as release and press pairs
// with one time stamp (or, with detectable repeat, as presses alone), so a
// release is final only once a moment has passed without the press of its
// time stamp. On a busy machine that press can come after the moment: it is
// still the same hold, never a second press.
#pragma once

#include <functional>
#include <utility>

#include "shell/shell.h"

namespace qv::shell {

class HeldKey {
  public:
    explicit HeldKey(std::function<void(KeyState)> deliver) : deliver_(std::move(deliver)) {}

    bool held() const { return held_; }
    // A release waits for settle().
    bool waiting() const { return waiting_; }

    void press(unsigned time) {
        if (held_) {
            if (!waiting_) {
                return;  // a repeat without a release
            }
            if (time == release_time_) {
                waiting_ = false;  // the repeat's own press: still held
                return;
            }
            settle();  // let go and pressed again at once
        } else if (settled_ && time == release_time_) {
            // The repeat's press after the release was taken as final.
            held_ = true;
            quiet_ = true;
            return;
        }
        held_ = true;
        settled_ = false;
        deliver(KeyState::Pressed);
    }

    // The caller waits a moment and then calls settle(), unless a press came.
    void release(unsigned time) {
        if (!held_) {
            return;
        }
        waiting_ = true;
        release_time_ = time;
    }

    void settle() {
        if (!waiting_) {
            return;
        }
        waiting_ = false;
        held_ = false;
        settled_ = true;
        if (quiet_) {
            quiet_ = false;  // its hold was told of already
            return;
        }
        deliver(KeyState::Released);
    }

  private:
    void deliver(KeyState state) {
        if (deliver_) {
            deliver_(state);
        }
    }

    std::function<void(KeyState)> deliver_;
    bool held_ = false;
    bool waiting_ = false;
    bool settled_ = false;
    bool quiet_ = false;
    unsigned release_time_ = 0;
};

}  // namespace qv::shell
