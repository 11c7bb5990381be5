/*
 * Saves videos by two routes: lessons streamed from the API on a task of their own, and editor
 * page downloads framed by a begin and an end call. Both fill a temporary file and give it its
 * final name only once it is complete. Lesson downloads share the `downloads` map under the UI
 * lock: a record with neither path nor error is a running download, and its target reserves a file
 * name. download_lesson claims the record, transfer updates its percentage and stream_download
 * stores the outcome. The lock is not held across requests or file writes.
 */
#include "lessons/downloads.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "api/requests.h"
#include "api/session.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/tasks.h"
#include "base/text.h"
#include "context/ctx.h"
#include "lessons/download_names.h"
#include "lessons/part_file.h"

namespace qv {
namespace {

constexpr const char* kVideoExt = ".mp4";

std::string failure_text(const ApiError& error) {
    switch (error.kind) {
        case ApiError::Kind::SignedOut:
            return "Sign in again to download";
        case ApiError::Kind::NoNetwork:
            return "No internet \u2014 try again when you're back online";
        case ApiError::Kind::ServerTrouble: {
            static constexpr std::string_view trouble =
                " is having trouble \u2014 try again in a minute";
            std::string text;
            text.reserve(SERVICE_HOST.size() + trouble.size());
            text.append(SERVICE_HOST).append(trouble);
            return text;
        }
        default:
            return "Download failed \u2014 try again";
    }
}

std::string transfer_failure_text(const ApiError& error) {
    // During a transfer a 404 means that the video is not there yet, so it gets its own text;
    // session errors go straight to failure_text, where a 404 is an ordinary failure.
    if (error.kind == ApiError::Kind::Other && error.status == 404) {
        return "Not ready yet";
    }
    return failure_text(error);
}

std::string lesson_title(Ctx& ctx, const std::string& lesson_id) {
    // The title is copied out under the lock, as the list may change once it is released. A lesson
    // that is not listed is saved under the name "lesson".
    auto ui = ctx.ui.lock();
    for (const Lesson& lesson : ui->lessons) {
        if (lesson.id == lesson_id) {
            return lesson.title;
        }
    }
    return "lesson";
}

// The folder made with its parents; the empty folder is the current one.
Result<void> make_folder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return fail("Can't create " + path_text(folder) + ": " + ec.message());
    }
    return {};
}

// The first free name, chosen under the UI lock so that no two downloads
// take the same one; the lesson's record (when given and still there) keeps
// it as its target.
std::filesystem::path claim_target(Ctx& ctx, const std::filesystem::path& folder,
                                   const std::string& name, const std::string& ext,
                                   const std::string* lesson_id) {
    auto ui = ctx.ui.lock();
    // Targets of finished downloads count as well as those of running ones. A lesson's own earlier
    // target is among them, so claiming again after a clash moves on to another name.
    std::vector<std::filesystem::path> taken;
    for (const auto& [id, record] : ui->downloads) {
        if (record.target) {
            taken.emplace_back(*record.target);
        }
    }
    std::filesystem::path target = free_download_path(folder, name, ext, taken);
    // Without a lesson id nothing is recorded, so another download may be given the same name;
    // place_file settles that when the file is moved.
    if (lesson_id != nullptr) {
        if (const auto found = ui->downloads.find(*lesson_id); found != ui->downloads.end()) {
            found->second.target = path_text(target);
        }
    }
    return target;
}

// Moves the finished file to `target`, or to the next free name when a file
// appeared there meanwhile.
Result<std::filesystem::path> place_file(Ctx& ctx, const std::filesystem::path& written,
                                         std::filesystem::path target, const std::string& name,
                                         const std::string& ext, const std::string* lesson_id) {
    for (;;) {
        const Result<Placed> placed = move_without_replacing(written, target);
        if (!placed) {
            return fail(placed.error());
        }
        if (*placed == Placed::Moved) {
            return target;
        }
        // The plain name is passed again, not the numbered one, so a clash on "Intro.mp4" leads to
        // "Intro (2).mp4" and a clash there to "Intro (3).mp4". The new claim also replaces the
        // target in the lesson's record.
        target = claim_target(ctx, target.parent_path(), name, ext, lesson_id);
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes: if it accepts 4 of 10, the loop goes on with the
        // remaining 6. An interrupted call is repeated with nothing removed.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void set_pct(Ctx& ctx, const std::string& lesson_id, std::uint8_t pct) {
    auto ui = ctx.ui.lock();
    // Updates an existing record only; a lesson without one is not given a new one here, since an
    // empty record would count as a running download.
    if (const auto found = ui->downloads.find(lesson_id); found != ui->downloads.end()) {
        found->second.pct = pct;
    }
}

// Receives the video into a temporary file and gives it its name.
ApiResult<std::filesystem::path> transfer(Ctx& ctx, const std::string& lesson_id,
                                          const Session& session,
                                          const std::filesystem::path& target,
                                          const std::string& name) {
    // Every wait, for the answer and for each part of its body, is measured
    // from when it began; the watchdog runs on the process clock.
    auto wait_began = std::make_shared<std::atomic<std::uint64_t>>(process_clock().mono_ms());
    // Set by the watchdog so that the code below can tell a stall from other failures of the
    // request or a read. Both values are shared pointers because the watchdog's copies may outlive
    // this call.
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    auto watchdog = [wait_began, stalled]() -> std::optional<std::string> {
        if (process_clock().mono_ms() - wait_began->load() > DOWNLOAD_WAIT_MS) {
            *stalled = true;
            return "download stalled";
        }
        return std::nullopt;
    };
    const auto stall = [] { return ApiError::other("download stalled"); };

    ApiResult<HttpResponse> response =
        api_get(session.access_token, "/api/jobs/" + percent_encode(lesson_id) + "/download", {},
                Redirects::Follow, watchdog);
    if (!response) {
        return *stalled ? stall() : response.error();
    }
    std::uint64_t expected = 0;
    if (const auto length = response->header("content-length")) {
        // 0 stands for an unknown length: with the header absent or not a number, the transfer
        // runs as usual but reports no percentage.
        expected = parse_u64(*length).value_or(0);
    }

    const Result<PartFile> part = create_part_file(target);
    if (!part) {
        return ApiError::other(part.error());
    }
    // For failures while the descriptor is still open: closes it and deletes the partial file. The
    // error_code overload keeps a failed removal from throwing over the error being returned.
    const auto drop_part = [&part] {
        ::close(part->fd);
        std::error_code ec;
        std::filesystem::remove(part->path, ec);
    };
    std::uint64_t received = 0;
    for (;;) {
        // Restarted before each read, so the limit applies to one silent stretch and not to the
        // whole download; a slow but steady transfer may take any time.
        wait_began->store(process_clock().mono_ms());
        Result<std::string> chunk = response->read_some();
        if (!chunk) {
            drop_part();
            return *stalled ? stall() : ApiError::other(chunk.error());
        }
        // An empty chunk marks the end of the body.
        if (chunk->empty()) {
            break;
        }
        if (const Result<void> written = write_all(part->fd, *chunk); !written) {
            drop_part();
            return ApiError::other(written.error());
        }
        received += chunk->size();
        if (expected > 0) {
            // Whole percentages, rounded down: 5 of 8 bytes give 62. The cap at 100 matters when
            // more arrives than was announced, as 300 of 100 bytes would give 300, which does not
            // fit the 8-bit field.
            set_pct(
                ctx, lesson_id,
                static_cast<std::uint8_t>(std::min<std::uint64_t>(received * 100 / expected, 100)));
        }
    }
    // Some file systems report a failed write only at close, so the result is checked before the
    // file gets its name. drop_part is not used here: it would close the descriptor a second time,
    // and by then another thread may own that number.
    if (::close(part->fd) != 0) {
        // Taken before the removal, which may change errno.
        const std::string error = std::strerror(errno);
        std::error_code ec;
        std::filesystem::remove(part->path, ec);
        return ApiError::other(error);
    }
    Result<std::filesystem::path> placed =
        place_file(ctx, part->path, target, name, kVideoExt, &lesson_id);
    if (!placed) {
        return ApiError::other(placed.error());
    }
    return *placed;
}

// The page's suggested name split into a stem and a short extension.
std::pair<std::string, std::string> split_suggested(const std::string& suggested) {
    // The last dot decides, and the extension must be 1 to 10 ASCII letters or digits:
    // "talk.v2.MP4" gives "talk.v2" and ".mp4". Names such as ".notes" or "part 1. the start" stay
    // whole with no extension, so a dot inside a title does not cut it.
    const auto dot = suggested.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {suggested, ""};
    }
    const std::string ext = suggested.substr(dot + 1);
    const bool usable =
        !ext.empty() && ext.size() <= 10 && std::all_of(ext.begin(), ext.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
    if (!usable) {
        return {suggested, ""};
    }
    return {suggested.substr(0, dot), "." + ascii_lower(ext)};
}

}  // namespace

std::filesystem::path download_folder(Ctx& ctx) {
    // The environment setting wins over the videos folder. The folder is only named here; callers
    // create it before use.
    if (const auto dir = env_text("QUORVELLA_DOWNLOAD_DIR")) {
        return *dir;
    }
    return ctx.app.videos_dir() / "Quorvella";
}

Result<void> download_lesson(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id) {
    std::optional<std::string> saved;
    {
        auto ui = ctx->ui.lock();
        if (const auto found = ui->downloads.find(lesson_id); found != ui->downloads.end()) {
            saved = found->second.path;
        }
    }
    // A video already saved and still on disk is shown instead of fetched again. If the file is
    // gone, the old record has a path, so it does not count as running below and is replaced.
    if (saved) {
        std::error_code ec;
        if (std::filesystem::exists(*saved, ec)) {
            (void)ctx->app.reveal_path(*saved);
            return {};
        }
    }
    {
        auto ui = ctx->ui.lock();
        const auto found = ui->downloads.find(lesson_id);
        // Neither a path nor an error means that a download is running, so a second request
        // succeeds without starting another. Check and insertion share one lock, so two callers
        // cannot both claim the lesson.
        if (found != ui->downloads.end() && !found->second.path && !found->second.error) {
            return {};
        }
        ui->downloads[lesson_id] = DownloadState{};
    }
    // Every failure before the task runs must call this: the empty record left behind would look
    // like a running download and turn away each later request for the lesson.
    const auto forget = [&] { ctx->ui.lock()->downloads.erase(lesson_id); };

    const std::string title = lesson_title(*ctx, lesson_id);
    ApiResult<Session> session = fresh_session(*ctx);
    if (!session) {
        forget();
        return fail(failure_text(session.error()));
    }
    const std::filesystem::path folder = download_folder(*ctx);
    if (const Result<void> made = make_folder(folder); !made) {
        forget();
        return made;
    }
    const std::string name = download_file_name(title);
    // Claimed before the task starts, so downloads begun in the meantime already see this name as
    // taken.
    const std::filesystem::path target = claim_target(*ctx, folder, name, kVideoExt, &lesson_id);
    log(*ctx, "downloading " + lesson_id + " to " + path_text(target));
    const Result<void> started =
        spawn_task("download " + lesson_id, [ctx, lesson_id, session = *session, target, title] {
            stream_download(ctx, lesson_id, session, target, title);
        });
    if (!started) {
        forget();
        log(*ctx, "download " + lesson_id + " failed: " + started.error());
    }
    return started;
}

void stream_download(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                     const Session& session, const std::filesystem::path& target,
                     const std::string& title) {
    // The name is made again from the title, without any "(2)" the target may carry, because
    // place_file needs the plain one to look for the next free name.
    const ApiResult<std::filesystem::path> saved =
        transfer(*ctx, lesson_id, session, target, download_file_name(title));
    {
        auto ui = ctx->ui.lock();
        DownloadState& record = ui->downloads[lesson_id];
        if (saved) {
            record.pct = 100;
            record.path = path_text(*saved);
            // The file may have ended up under another name than the one first claimed, so path
            // and target both take the final one.
            record.target = record.path;
        } else {
            // Frees the reserved name for other downloads; the stored error lets download_lesson
            // start this lesson again.
            record.target.reset();
            record.error = transfer_failure_text(saved.error());
        }
    }
    if (!saved) {
        log(*ctx, "download " + lesson_id + " failed: " + saved.error().to_string());
        return;
    }
    log(*ctx, "saved " + path_text(*saved));
    notify_download_saved(ctx, title, *saved);
}

void notify_download_saved(const std::shared_ptr<Ctx>& ctx, const std::string& title,
                           const std::filesystem::path& path) {
    shell::Notification notification;
    notification.app_id = "com.quorvella.desktop";
    notification.title = "Saved to Videos \u203a Quorvella";
    notification.body = title;
    // The handler may be kept long after this call; a weak pointer keeps it from holding the
    // context alive, and a click after the context is gone does nothing.
    std::weak_ptr<Ctx> weak = ctx;
    ctx->app.notify(notification, [weak, path](shell::NotificationResponse response) {
        if (response != shell::NotificationResponse::Clicked &&
            response != shell::NotificationResponse::ActionButton) {
            return;
        }
        if (auto c = weak.lock()) {
            (void)c->app.reveal_path(path);
        }
    });
}

void download_from_menu(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id) {
    (void)download_lesson(ctx, lesson_id);
}

std::optional<std::filesystem::path> begin_page_download(Ctx& ctx,
                                                         const std::string& suggested_name) {
    const std::filesystem::path folder = download_folder(ctx);
    if (const Result<void> made = make_folder(folder); !made) {
        log(ctx, "editor download: " + made.error());
        return std::nullopt;
    }
    const auto [stem, ext] = split_suggested(suggested_name);
    // This target only serves to make the temporary file; end_page_download picks the final name
    // when the page is done.
    const std::filesystem::path target =
        claim_target(ctx, folder, download_file_name(stem), ext, nullptr);
    const Result<PartFile> part = create_part_file(target);
    if (!part) {
        log(ctx, "editor download: " + part.error());
        return std::nullopt;
    }
    ::close(part->fd);
    // The file exists and is closed at this point, so whoever receives the path opens it anew to
    // write. It should come back to end_page_download, which moves or removes it.
    return part->path;
}

void end_page_download(const std::shared_ptr<Ctx>& ctx, const std::filesystem::path& written,
                       const std::string& suggested_name, bool complete) {
    if (!complete) {
        std::error_code ec;
        std::filesystem::remove(written, ec);
        log(*ctx, "editor download " + path_text(written.filename()) + " did not finish");
        return;
    }
    const auto [stem, ext] = split_suggested(suggested_name);
    const std::string name = download_file_name(stem);
    // Chosen afresh in the temporary file's folder, since the name free at the start may have been
    // taken while the page was writing.
    const std::filesystem::path target =
        claim_target(*ctx, written.parent_path(), name, ext, nullptr);
    const Result<std::filesystem::path> placed =
        place_file(*ctx, written, target, name, ext, nullptr);
    if (!placed) {
        log(*ctx, "editor download failed: " + placed.error());
        return;
    }
    log(*ctx, "saved " + path_text(*placed));
    notify_download_saved(ctx, stem, *placed);
}

}  // namespace qv
