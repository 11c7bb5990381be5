// The record the pages poll, and the JSON form of every row they receive.
// All of it is written compactly with members in declaration order and
// absent values as null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_doc.h"
#include "records/records.h"
#include "records/rows.h"
#include "shell/shell.h"
#include "zoom/recordings.h"

namespace qv {

class Ctx;

// Finished rows (state "done" or "skipped") the uploads list keeps.
inline constexpr std::size_t SHOWN_FINISHED_ROWS = 5;

inline constexpr const char* kFlavor = "direct";
inline constexpr const char* kShortcutShown = "\u2325\u2318L";

struct LessonRow {
    Lesson lesson;
    std::string line;
    bool working = false;
    std::optional<std::string> badge;
    std::optional<DownloadState> download;
};

struct Snapshot {
    std::string version;
    bool signed_in = false;
    std::optional<std::string> email;
    std::optional<std::string> confirm_code;
    std::string folder;
    bool paused = false;
    bool autostart = false;
    std::string status;
    std::vector<UploadRow> uploads;
    std::vector<ConvertingRow> converting;
    std::vector<LessonRow> lessons;
    bool lessons_loaded = false;
    std::optional<std::string> lessons_error;
    std::optional<std::string> update_ready;
    std::optional<std::string> update_note;
    std::optional<Account> account;
    bool pinned = false;
    bool onboarded = false;
    std::optional<std::string> folder_error;
    std::string flavor;
    std::string shortcut;
    bool menu_bar = false;
};

// Reads State and UiState one lock after the other; the UI lock is held only
// while its fields are copied.
Snapshot build_snapshot(Ctx& ctx);

// The rows the uploads list shows: newest first (a stable sort by `at`),
// every unfinished row and the five newest finished ones.
std::vector<UploadRow> shown_uploads(std::vector<UploadRow> rows);

// "9:16", "Part 2 of 3", "Trimmed", "Edited" or nothing.
std::optional<std::string> lesson_badge(const Lesson& lesson);

LessonRow lesson_row(const Lesson& lesson, const std::map<std::string, DownloadState>& downloads);

// A window `main` or a lesson editor window is open.

nlohmann::ordered_json serialize_uploads(const std::vector<UploadRow>& rows);
nlohmann::ordered_json serialize_converting(const std::vector<ConvertingRow>& rows);
nlohmann::ordered_json serialize_lessons(const std::vector<LessonRow>& rows);
nlohmann::ordered_json serialize_account(const std::optional<Account>& account);
nlohmann::ordered_json recent_recording_json(const RecentRecording& recording);
nlohmann::ordered_json snapshot_json(const Snapshot& snapshot);

}  // namespace qv
