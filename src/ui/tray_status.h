// The tray status: upload progress in eight steps, attention, ready or idle
// drawn into the tray icon, and the status line as its tooltip.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "records/rows.h"

namespace qv {

class Ctx;

inline constexpr std::uint64_t TRAY_TICK_MS = 700;

// What the tray picture is chosen from.
struct TrayFacts {
    const std::map<std::string, UploadRow>* uploads = nullptr;
    bool signed_in = false;
    bool converting = false;  // recordings wait for Zoom's conversion
    bool folder_error = false;
    bool lesson_ready = false;
};

// "up1" … "up8" for the first uploading row, else "attention", "ready" or
// "idle". "up0" is never chosen.
std::string tray_icon_name(const TrayFacts& facts);

// One tray status loop: remembers the picture last applied, so a picture is
// decoded and set only when its name changes, and the tooltip last set.
class TrayStatus {
  public:
    // Reads the state, changes the picture when its name changed, and sets
    // the tooltip "Quorvella — {status}" when its text changed.
    void tick(Ctx& ctx);

    const std::string& last_icon() const { return last_icon_; }

  private:
    std::string last_icon_;
    std::string last_tooltip_;  // empty until a tooltip was set
};

// Ticks every 0.7 s for as long as the process runs, the first tick 0.7 s
// after the start.
[[noreturn]] void tray_icon_task(std::shared_ptr<Ctx> ctx);

}  // namespace qv
