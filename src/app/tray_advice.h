// What the log says about reaching the popover while no tray host runs. The
// global shortcut may be bound only later (a desktop portal answers when it
// will, or never), so the advice waits for that answer and names the
// shortcut only once it is bound; a refusal is one line of its own. A tray
// host that takes the icon after the advice is said once; one that comes
// before the advice was written makes it moot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "context/ctx.h"

namespace qv {

class TrayAdvice {
  public:
    // The shortcut's binding, known before setup or after; only the first
    // answer counts.
    void shortcut_bound(const Result<void>& outcome);
    // Setup has a log to write to.
    void log_to(const std::shared_ptr<Ctx>& ctx);
    // Setup made the tray icon and looked for a tray host.
    void tray_checked(bool host_running);
    // A tray host took the icon after it was made.
    void tray_host_appeared();

  private:
    void write_what_is_known();

    std::mutex mutex_;
    std::weak_ptr<Ctx> ctx_;
    bool answered_ = false;
    std::optional<std::string> refusal_;
    bool refusal_written_ = false;
    bool checked_ = false;
    bool host_ = false;
    bool advised_ = false;
    bool appeared_written_ = false;
};

}  // namespace qv
