#include "ui/tray_status.h"

#include <algorithm>

#include "base/clock.h"
#include "base/tasks.h"
#include "context/ctx.h"
#include "ui/tray_icons.h"
#include "ui/tray_menu.h"

namespace qv {

std::string tray_icon_name(const TrayFacts& facts) {
    static const std::map<std::string, UploadRow> none;
    const auto& uploads = facts.uploads != nullptr ? *facts.uploads : none;
    for (const auto& [key, row] : uploads) {
        if (row.state == UploadState::Uploading) {
            const unsigned pct = row.pct;
            const unsigned step = pct < 7 ? 1 : std::min((8 * pct + 48) / 100, 8u);
            return "up" + std::to_string(step);
        }
    }
    const bool row_wants_attention =
        std::any_of(uploads.begin(), uploads.end(), [&facts](const auto& entry) {
            const UploadState state = entry.second.state;
            return state == UploadState::Failed || state == UploadState::Conflict ||
                   state == UploadState::Account ||
                   (state == UploadState::Signin && !facts.signed_in);
        });
    if (row_wants_attention || facts.converting || facts.folder_error) {
        return "attention";
    }
    return facts.lesson_ready ? "ready" : "idle";
}

void TrayStatus::tick(Ctx& ctx) {
    const bool signed_in = is_signed_in(ctx);
    std::string name;
    std::string status;
    {
        auto ui = ctx.ui.lock();
        TrayFacts facts;
        facts.uploads = &ui->uploads;
        facts.signed_in = signed_in;
        facts.converting = !ui->converting.empty();
        facts.folder_error = ui->folder_error.has_value();
        facts.lesson_ready = ui->lesson_ready;
        name = tray_icon_name(facts);
        status = ui->status_line;
    }
    if (name != last_icon_) {
        if (auto png = tray_icon_png(name)) {
            (void)ctx.app.set_tray_icon(kTrayId, *png, true);
        }
        // Also after a failure, so a change that cannot be made is not tried
        // again at every tick.
        last_icon_ = name;
    }
    // Set only when its text changes: an idle tray then costs the main
    // thread nothing. Remembered only once set, so a failed set is tried
    // again at the next tick.
    std::string tooltip = "Quorvella \u2014 " + status;
    if (tooltip != last_tooltip_ && ctx.app.set_tray_tooltip(kTrayId, tooltip).ok()) {
        last_tooltip_ = std::move(tooltip);
    }
}

void tray_icon_task(std::shared_ptr<Ctx> ctx) {
    TrayStatus status;
    for (;;) {
        process_clock().sleep_ms(TRAY_TICK_MS);
        // One failed tick must not stop the icon for the rest of the run.
        run_guarded("tray status tick", [&] { status.tick(*ctx); });
    }
}

}  // namespace qv
