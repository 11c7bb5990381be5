/*
 * Three of the four events record a fact under the mutex and retry the pending lines, so they may
 * arrive in any order; written flags keep a line from repeating.
 */
#include "app/tray_advice.h"

namespace qv {

void TrayAdvice::shortcut_bound(const Result<void>& outcome) {
    std::lock_guard lock(mutex_);
    if (answered_) {
        return;
    }
    answered_ = true;
    if (!outcome) {
        refusal_ = outcome.error();
    }
    write_what_is_known();
}

void TrayAdvice::log_to(const std::shared_ptr<Ctx>& ctx) {
    std::lock_guard lock(mutex_);
    ctx_ = ctx;
    write_what_is_known();
}

void TrayAdvice::tray_checked(bool host_running) {
    std::lock_guard lock(mutex_);
    checked_ = true;
    // A host seen earlier sticks: tray_host_appeared() followed by tray_checked(false) leaves
    // host_ true, so no advice is written.
    host_ = host_ || host_running;
    write_what_is_known();
}

void TrayAdvice::tray_host_appeared() {
    std::lock_guard lock(mutex_);
    host_ = true;
    const auto ctx = ctx_.lock();
    if (advised_ && !appeared_written_ && ctx) {
        appeared_written_ = true;
        log(*ctx, "tray: a tray host appeared; the icon is in the tray");
    }
}

// Callers already hold mutex_, which is not recursive, so locking here would deadlock. An expired
// context leaves the flags unset for a later call.
void TrayAdvice::write_what_is_known() {
    const auto ctx = ctx_.lock();
    if (!ctx || !answered_) {
        return;
    }
    if (refusal_ && !refusal_written_) {
        refusal_written_ = true;
        log(*ctx, "shortcut: " + *refusal_);
    }
    if (checked_ && !host_ && !advised_) {
        advised_ = true;
        // Only what works is advised.
        log(*ctx, std::string("tray: no tray host is running; ") +
                      (refusal_ ? "starting" : "Alt+Super+L or starting") +
                      " Quorvella again shows the popover");
    }
}

}  // namespace qv
