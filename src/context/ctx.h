// The shared context: everything the application's threads and tasks share.
// Two big locks, State and UiState, are never held together; the small locks
// are each taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/task_queue.h"
#include "context/reports.h"
#include "records/records.h"
#include "records/rows.h"
#include "shell/shell.h"
#include "store/store.h"

namespace qv {

struct UiState {
    std::string status_line;
    std::vector<ConvertingRow> converting;
    std::vector<Lesson> lessons;
    std::string menu_signature;
    std::optional<std::string> confirm_code;
    std::optional<std::string> lessons_error;
    std::optional<std::string> update_ready;
    std::optional<std::string> update_note;
    std::optional<std::string> pending_select;
    std::optional<std::string> folder_error;
    std::optional<Account> account;
    std::map<std::string, std::string> editor_lessons;
    std::map<std::string, UploadRow> uploads;
    std::map<std::string, DownloadState> downloads;
    std::optional<std::uint64_t> popover_blur_hide_ms;  // when it last hid on losing focus
    bool lessons_loaded = false;
    bool lesson_ready = false;
    bool pinned = false;
};

class Ctx {
  public:
    Ctx(shell::Shell& app, std::filesystem::path data_dir,
        std::optional<std::string> watch_dir_override, std::string status_item, State state);

    shell::Shell& app;
    const std::filesystem::path data_dir;
    const std::optional<std::string> watch_dir_override;
    const std::shared_ptr<std::atomic<bool>> paused_flag;
    const std::string status_item;  // id of the tray menu's status item
    Store state;
    Reports reports;  // wired once at setup, before any task starts
    Guarded<UiState> ui;
    Guarded<std::optional<std::uint32_t>> engine_pid;
    Guarded<std::set<std::string>> retry_now;
    std::mutex refresh_lock;  // serialises token refreshes; held across the request
    Guarded<std::vector<std::filesystem::path>> manual_queue;
    std::atomic<bool> signing_in{false};
    std::atomic<bool> folder_granted{true};
    std::atomic<bool> recording_busy{false};
    std::atomic<bool> force_refresh{false};
    // Links are handled here, in the order they came, one at a time.
    TaskQueue links{"links"};
};

using CtxPtr = std::shared_ptr<Ctx>;

// The Ctx registered with the shell, or nullptr before setup registered it.
CtxPtr registered_ctx(shell::Shell& app);

void log(const Ctx& ctx, std::string_view text);

void status_notice(Ctx& ctx);
void set_upload_row(Ctx& ctx, const std::string& key, const std::string& title, UploadState state,
                    std::uint8_t pct, const std::string& note);
std::uint8_t upload_row_flag(Ctx& ctx, const std::string& key);
void pin_popover(Ctx& ctx);
void set_update_ready(Ctx& ctx, const std::string& version);
void record_local_job(Ctx& ctx, const std::string& key, const LocalJob& job);
std::size_t queue_paths(Ctx& ctx, std::vector<std::filesystem::path> paths);
std::filesystem::path effective_watch_dir(Ctx& ctx);
bool is_signed_in(Ctx& ctx);

// The path for display: "~" for the home folder and what lies in it
// (compared by path components), else the text unchanged.
std::string display_path(const std::filesystem::path& path);

// The media files of a recording, sorted; the file alone when the folder is
// the file, cannot be listed or holds none.
std::vector<std::filesystem::path> sorted_media_files(const std::filesystem::path& folder,
                                                      const std::filesystem::path& file);

}  // namespace qv
