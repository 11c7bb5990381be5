/*
 * Carries out one update check on the calling thread and repeats it on a schedule. update_check
 * takes a process-wide flag, gathers the settings from the environment, the configuration and the
 * test seams, and then has an Updater clear old downloads, look for a version and install it, in
 * that order. Failures and progress go through set_update_note. A finished install marks the
 * update as ready, after which further checks return at once.
 */
#include "updates/update_check.h"

#include <atomic>
#include <limits>

#include "app_context/app_context.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/tasks.h"
#include "base/version.h"
#include "context/ctx.h"
#include "records/records.h"
#include "updates/desktop_entry.h"
#include "updates/install_layout.h"
#include "updates/updater.h"

namespace qv {
namespace {

// One download or install at a time: a check that finds another one running
// ends at once.
std::atomic<bool> check_running{false};

// exchange returns the old value, so just the check that turned the flag from false to true owns
// it. The destructor must leave the flag alone for the others, or a check that lost would release
// it under the one still running.
struct RunningCheck {
    bool owned = !check_running.exchange(true);
    ~RunningCheck() {
        if (owned) {
            check_running.store(false);
        }
    }
};

// Worked out on the first call and kept for the life of the process, including the empty result
// when the context cannot be built.
std::string builtin_pubkey() {
    static const std::string key = [] {
        auto context = build_context();
        return context ? context->config.updater_pubkey() : std::string();
    }();
    return key;
}

}  // namespace

std::string update_endpoint() {
    // An empty address is handed on as it is; Updater::build then refuses it, so setting the
    // variable to nothing stops updates.
    if (auto url = env_text("QUORVELLA_UPDATE_URL")) {
        return *url;
    }
    return "https://" + std::string(SERVICE_HOST) + "/desktop/latest.json";
}

std::uint64_t update_first_delay_secs() {
    return env_u64("QUORVELLA_UPDATE_DELAY_SECS", 20);
}

void set_update_note(Ctx& ctx, bool user_started, const std::string& text) {
    log(ctx, "update: " + text);
    // The lock is a temporary that ends with this statement, so it is no longer held when
    // report_status runs.
    ctx.ui.lock()->update_note = text;
    if (user_started) {
        report_status(ctx, text);
    }
}

void update_check(const std::shared_ptr<Ctx>& ctx, bool user_started) {
    update_check(ctx, user_started, UpdaterSeams{});
}

void update_check(const std::shared_ptr<Ctx>& ctx, bool user_started, const UpdaterSeams& seams) {
    if (ctx->ui.lock()->update_ready) {
        return;
    }
    // Has to be a named variable: it holds the flag until the function returns, through download
    // and install. An unnamed one would give it back at once.
    const RunningCheck running;
    if (!running.owned) {
        if (user_started) {
            // The user asked: say what the check under way is doing.
            const std::optional<std::string> note = ctx->ui.lock()->update_note;
            if (note) {
                report_status(*ctx, *note);
            }
        }
        return;
    }
    UpdaterSettings settings;
    settings.endpoint = update_endpoint();
    settings.pubkey = seams.pubkey ? *seams.pubkey : builtin_pubkey();
    settings.current_version = kVersion;
    settings.ca_file = seams.ca_file;
    // A seam that is not set leaves the default of UpdaterSettings in place.
    if (seams.running_program) {
        settings.running_program = *seams.running_program;
    }
    if (seams.min_download_rate) {
        settings.min_download_rate = *seams.min_download_rate;
    }
    if (seams.rate_window) {
        settings.rate_window = *seams.rate_window;
    }
    if (seams.probe_limit) {
        settings.probe_limit = *seams.probe_limit;
    }
    if (auto data = ctx->app.app_data_dir()) {
        settings.default_data_dir = *data;
    }
    auto updater = Updater::build(std::move(settings));
    if (!updater) {
        set_update_note(*ctx, user_started, "not available (" + updater.error() + ")");
        return;
    }
    // A download that was ended (a quit, a crash) leaves its part behind.
    updater->clear_downloads();
    auto found = updater->check();
    if (!found) {
        set_update_note(*ctx, user_started, "check failed (" + found.error() + ")");
        return;
    }
    // The outer Result says whether the check worked; the optional inside is empty when the
    // manifest offers nothing newer.
    if (!*found) {
        set_update_note(*ctx, user_started,
                        "Quorvella " + std::string(kVersion) + " is up to date");
        return;
    }
    const AvailableUpdate& update = **found;
    const std::string version = update.version.text();
    set_update_note(*ctx, user_started, "downloading " + version);
    if (auto installed = updater->download_and_install(update); !installed) {
        set_update_note(*ctx, user_started,
                        "install of " + version + " failed (" + installed.error() + ")");
        return;
    }
    log(*ctx, "update: " + version + " installed; waiting for restart");
    // Set while the flag is still held, so a check that starts later sees either the flag or the
    // ready update and cannot install a second time. The status line below is shown for background
    // checks too, unlike the notes.
    set_update_ready(*ctx, version);
    report_status(*ctx, "Update " + version + " is ready \u2014 restart to use it");
    report_menu_changed(*ctx);
}

void refresh_desktop_entry(Ctx& ctx, const std::filesystem::path& running_program) {
    const auto data = ctx.app.app_data_dir();
    if (!data || !owned_version_dir(install_layout(*data), running_program)) {
        return;  // a system package or a build folder writes no per-user entry
    }
    const auto written = write_user_desktop_entry(*data, running_program, true);
    // Outcomes other than an error or a rewritten entry are not logged.
    if (!written) {
        log(ctx, "desktop entry: " + written.error());
    } else if (*written == EntryWrite::Written) {
        log(ctx, "desktop entry: updated");
    }
}

void start_update_check(const std::shared_ptr<Ctx>& ctx, bool user_started) {
    // Captures the shared pointer by value, which keeps the context alive until the task ends.
    spawn_task("update check", [ctx, user_started] { update_check(ctx, user_started); });
}

void run_update_schedule(const std::function<void()>& check, std::uint64_t rounds) {
    const std::uint64_t delay = update_first_delay_secs();
    // Seconds beyond what milliseconds can hold wait for ever.
    constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::uint64_t>::max() / 1000;
    // A delay of 20 becomes 20000 ms. Without the bound a huge delay would wrap around in the
    // multiplication and could turn into a short one.
    process_clock().sleep_ms(delay > kMaxSecs ? std::numeric_limits<std::uint64_t>::max()
                                              : delay * 1000);
    for (std::uint64_t i = 0; i < rounds; ++i) {
        check();
        // No sleep follows the last round, so a test that asks for one round returns right after
        // its check.
        if (i + 1 < rounds) {
            process_clock().sleep_ms(UPDATE_INTERVAL_SECS * 1000);
        }
    }
}

void update_schedule(const std::shared_ptr<Ctx>& ctx) {
    // Capturing by reference is enough because the loop runs inside this call.
    run_update_schedule([&ctx] { update_check(ctx, false); },
                        std::numeric_limits<std::uint64_t>::max());
}

}  // namespace qv
