/*
 * Gathers what the pages display into one value and writes it as JSON. build_snapshot copies
 * fields from State and then from UiState, and derives the upload list and the lesson rows from
 * those copies. snapshot_json turns the result into one object through the row writers, several of
 * which can also be called alone for a single list. Since the two locks are taken in turn, the two
 * halves may come from slightly different moments.
 */
#include "ui/snapshot.h"

#include <algorithm>
#include <cmath>

#include "base/platform_words.h"
#include "base/version.h"
#include "context/ctx.h"
#include "ui/dialogs.h"
#include "ui/lesson_line.h"
#include "ui/windows.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// JSON has no NaN or infinity, so such a value becomes null here and does not stay in the object
// as a number.
Json number(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json optional_number(const std::optional<double>& value) {
    return value ? number(*value) : Json(nullptr);
}

Json upload_row_json(const UploadRow& row) {
    Json json;
    json["key"] = row.key;
    json["title"] = row.title;
    json["state"] = upload_state_word(row.state);
    json["pct"] = row.pct;
    json["note"] = row.note;
    json["at"] = row.at;
    json["eta_s"] = or_null(row.eta_s);
    json["next_try"] = or_null(row.next_try);
    return json;
}

// A lesson without a version gives null, not an object full of nulls, so a reader must test the
// value before looking at its members.
Json version_json(const std::optional<Version>& version) {
    if (!version) {
        return nullptr;
    }
    Json json;
    json["format"] = or_null(version->format);
    json["part"] = or_null(version->part);
    json["parts"] = or_null(version->parts);
    json["trim_of"] = or_null(version->trim_of);
    json["edit_of"] = or_null(version->edit_of);
    return json;
}

// Null means the lesson has no download entry; an entry without a path or an error is still an
// object.
Json download_json(const std::optional<DownloadState>& download) {
    if (!download) {
        return nullptr;
    }
    Json json;
    json["pct"] = download->pct;
    json["path"] = or_null(download->path);
    json["error"] = or_null(download->error);
    return json;
}

// Writes the stored lesson fields and the derived ones (line, working, badge, download) side by
// side in one flat object. The floating-point fields go through the finite check.
Json lesson_row_json(const LessonRow& row) {
    const Lesson& lesson = row.lesson;
    Json json;
    json["id"] = lesson.id;
    json["title"] = lesson.title;
    json["status"] = lesson.status;
    json["pct"] = number(lesson.pct);
    json["note"] = or_null(lesson.note);
    json["created_at"] = or_null(lesson.created_at);
    json["duration_s"] = optional_number(lesson.duration_s);
    json["poster"] = or_null(lesson.poster);
    json["poster_id"] = or_null(lesson.poster_id);
    json["shared"] = lesson.shared;
    json["share_url"] = or_null(lesson.share_url);
    json["recording_id"] = or_null(lesson.recording_id);
    json["version"] = version_json(lesson.version);
    json["line"] = row.line;
    json["working"] = row.working;
    json["badge"] = or_null(row.badge);
    json["download"] = download_json(row.download);
    return json;
}

// Skipped rows share the limit in shown_uploads with done ones.
bool finished(const UploadRow& row) {
    return row.state == UploadState::Done || row.state == UploadState::Skipped;
}

}  // namespace

std::vector<UploadRow> shown_uploads(std::vector<UploadRow> rows) {
    // Rows with an equal `at` keep the order they came in, so they do not swap places between two
    // polls.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const UploadRow& a, const UploadRow& b) { return a.at > b.at; });
    // Counts across the whole pass and is captured by reference, so copies of the predicate inside
    // the algorithm share it. The sort must come first, or the rows kept would not be the newest.
    std::size_t finished_kept = 0;
    // An unfinished row stops at the first test and leaves the count alone. The fifth finished row
    // makes it 5, which is not above the limit, and stays; the sixth makes it 6 and goes.
    std::erase_if(rows, [&finished_kept](const UploadRow& row) {
        return finished(row) && ++finished_kept > SHOWN_FINISHED_ROWS;
    });
    return rows;
}

// The first match wins, so the order of the tests is the priority: a vertical version that is also
// part 2 of 3 shows "9:16".
std::optional<std::string> lesson_badge(const Lesson& lesson) {
    if (!lesson.version) {
        return std::nullopt;
    }
    const Version& v = *lesson.version;
    if (v.format == "vertical") {
        return "9:16";
    }
    // Both numbers are needed for the text; with only one of them the trim and edit tests still
    // get their turn.
    if (v.part && v.parts) {
        return "Part " + std::to_string(*v.part) + " of " + std::to_string(*v.parts);
    }
    if (v.trim_of) {
        return "Trimmed";
    }
    if (v.edit_of) {
        return "Edited";
    }
    return std::nullopt;
}

// Joins a lesson with its derived texts and its download, looked up by lesson id. A queued lesson
// counts as working, as does one with an unknown status, which matches the "Making" fallback of
// lesson_line.
LessonRow lesson_row(const Lesson& lesson, const std::map<std::string, DownloadState>& downloads) {
    LessonRow row;
    row.lesson = lesson;
    row.line = lesson_line(lesson);
    row.working = lesson.status != "done" && lesson.status != "failed";
    row.badge = lesson_badge(lesson);
    if (const auto found = downloads.find(lesson.id); found != downloads.end()) {
        row.download = found->second;
    }
    return row;
}

Snapshot build_snapshot(Ctx& ctx) {
    Snapshot snap;
    {
        // The scope releases State before the calls below, so none of them runs with it held.
        auto state = ctx.state.lock();
        // A session may lack an email, so an empty email does not mean signed out; signed_in tells
        // that.
        snap.email = state->session ? state->session->email : std::nullopt;
        snap.paused = state->paused;
        snap.onboarded = state->onboarded;
    }
    snap.signed_in = is_signed_in(ctx);
    snap.autostart = autostart_enabled(ctx.app);
    snap.folder = display_path(effective_watch_dir(ctx));
    snap.menu_bar = main_or_editor_open(ctx.app);

    std::vector<UploadRow> uploads;
    std::vector<Lesson> lessons;
    std::map<std::string, DownloadState> downloads;
    {
        auto ui = ctx.ui.lock();
        uploads.reserve(ui->uploads.size());
        // The map key is dropped because the row carries its own.
        for (const auto& [key, row] : ui->uploads) {
            uploads.push_back(row);
        }
        snap.confirm_code = ui->confirm_code;
        snap.status = ui->status_line;
        snap.converting = ui->converting;
        lessons = ui->lessons;
        // Only downloads of listed lessons are copied; lesson_row would not look up the others.
        for (const Lesson& lesson : lessons) {
            if (const auto found = ui->downloads.find(lesson.id); found != ui->downloads.end()) {
                downloads.insert(*found);
            }
        }
        snap.lessons_loaded = ui->lessons_loaded;
        snap.lessons_error = ui->lessons_error;
        snap.update_ready = ui->update_ready;
        snap.update_note = ui->update_note;
        snap.account = ui->account;
        snap.pinned = ui->pinned;
        snap.folder_error = ui->folder_error;
    }
    // Sorting, cutting and the status lines need no lock: they work on copies.
    snap.uploads = shown_uploads(std::move(uploads));
    snap.lessons.reserve(lessons.size());
    for (const Lesson& lesson : lessons) {
        snap.lessons.push_back(lesson_row(lesson, downloads));
    }
    snap.version = kVersion;
    snap.flavor = kFlavor;
    snap.shortcut = platform_words(kShortcutShown);
    return snap;
}

// Starts from an explicit array, so no rows gives [] and not the null of a default Json.
Json serialize_uploads(const std::vector<UploadRow>& rows) {
    Json list = Json::array();
    for (const auto& row : rows) {
        list.push_back(upload_row_json(row));
    }
    return list;
}

Json serialize_converting(const std::vector<ConvertingRow>& rows) {
    Json list = Json::array();
    for (const auto& row : rows) {
        Json json;
        json["title"] = row.title;
        json["path"] = row.path;
        list.push_back(std::move(json));
    }
    return list;
}

Json serialize_lessons(const std::vector<LessonRow>& rows) {
    Json list = Json::array();
    for (const auto& row : rows) {
        list.push_back(lesson_row_json(row));
    }
    return list;
}

Json serialize_account(const std::optional<Account>& account) {
    if (!account) {
        return nullptr;
    }
    Json json;
    json["email"] = or_null(account->email);
    json["name"] = or_null(account->name);
    json["avatar_url"] = or_null(account->avatar_url);
    json["plan"] = or_null(account->plan);
    return json;
}

// A length that is unknown or not finite is written as null.
Json recent_recording_json(const RecentRecording& recording) {
    Json json;
    json["title"] = recording.title;
    json["path"] = recording.path;
    json["when"] = recording.when;
    json["bytes"] = recording.bytes;
    json["duration_s"] = optional_number(recording.duration_s);
    return json;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// written members. A field added to Snapshot needs its line at the matching place here, or the
// pages never receive it.
Json snapshot_json(const Snapshot& s) {
    Json json;
    json["version"] = s.version;
    json["signed_in"] = s.signed_in;
    json["email"] = or_null(s.email);
    json["confirm_code"] = or_null(s.confirm_code);
    json["folder"] = s.folder;
    json["paused"] = s.paused;
    json["autostart"] = s.autostart;
    json["status"] = s.status;
    json["uploads"] = serialize_uploads(s.uploads);
    json["converting"] = serialize_converting(s.converting);
    json["lessons"] = serialize_lessons(s.lessons);
    json["lessons_loaded"] = s.lessons_loaded;
    json["lessons_error"] = or_null(s.lessons_error);
    json["update_ready"] = or_null(s.update_ready);
    json["update_note"] = or_null(s.update_note);
    json["account"] = serialize_account(s.account);
    json["pinned"] = s.pinned;
    json["onboarded"] = s.onboarded;
    json["folder_error"] = or_null(s.folder_error);
    json["flavor"] = s.flavor;
    json["shortcut"] = s.shortcut;
    json["menu_bar"] = s.menu_bar;
    return json;
}

}  // namespace qv
