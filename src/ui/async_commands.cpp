/*
 * Carries out page commands by joining the shared lesson list, the signed-in session, service
 * requests and window calls. A command that needs a lesson finds it by id under the ui lock,
 * copies what it wants and lets go before any request or window call, so the lock is never held
 * during those. Refusals return as a Result whose text is ready to show, and each check returns
 * before the steps that depend on it.
 */
#include "ui/async_commands.h"

#include <system_error>

#include "api/requests.h"
#include "api/session.h"
#include "base/text.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "lessons/downloads.h"
#include "ui/editor_window.h"
#include "ui/windows.h"

namespace qv::commands {
// Returns whether the folder could be listed to its end; only then is the stored folder error
// cleared.
bool ask_folder_again(Ctx& ctx) {
    shell::Shell& app = ctx.app;
    (void)app.set_activation_policy(shell::ActivationPolicy::Regular);
    if (window_visible(app, "main")) {
        (void)app.focus("main");
    } else if (window_visible(app, "popover")) {
        (void)app.focus("popover");
    }
    bool granted = false;
    {
        std::error_code ec;
        std::filesystem::directory_iterator entries(effective_watch_dir(ctx), ec);
        // The empty body is deliberate: stepping through the entries is the test, since an error
        // can come on opening or on any later step. Either one sets ec and ends the loop, while an
        // empty folder counts as granted.
        for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        }
        granted = !ec;
    }
    log(ctx, std::string("asked macOS for folder access again: ") +
                 (granted ? "granted" : "still denied"));
    if (granted) {
        ctx.ui.lock()->folder_error.reset();
    }
    recheck_windows(app);
    return granted;
}

Result<void> retry_lesson(Ctx& ctx, const std::string& lesson_id) {
    std::optional<std::string> recording_id;
    {
        auto ui = ctx.ui.lock();
        for (const Lesson& lesson : ui->lessons) {
            if (lesson.id == lesson_id) {
                recording_id = lesson.recording_id;
                break;
            }
        }
    }
    // An unknown lesson and one without a recording end alike here, before the session is looked
    // at.
    if (!recording_id) {
        return fail(kCannotRemake);
    }
    const auto session = ctx_session(ctx);
    if (!session) {
        return fail(kSignInFirst);
    }
    const auto queued = queue_job(session->access_token, *recording_id);
    if (!queued) {
        return fail(queued.error().to_string());
    }
    log(ctx, "retry: queued a new job for recording " + *recording_id);
    // Wakes whatever waits on the lesson list's signal, now that the service has accepted the job.
    LESSONS_WAKE.notify();
    return {};
}

Result<void> open_editor(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id) {
    // Stays as the window's title when the id is not in the list; the editor is opened all the
    // same.
    std::string title = "lesson";
    {
        auto ui = ctx->ui.lock();
        for (const Lesson& lesson : ui->lessons) {
            if (lesson.id == lesson_id) {
                title = lesson.title;
                break;
            }
        }
    }
    return open_editor_window(ctx, lesson_id, title);
}

void open_main(shell::Shell& app, const std::optional<std::string>& section) {
    open_main_window(app, section);
}

void open_welcome(shell::Shell& app) {
    open_welcome_window(app);
}

void about(shell::Shell& app) {
    open_about_window(app);
}

void finish_onboarding(Ctx& ctx) {
    {
        // The block ends the hold on the state, and letting go is what writes the saved text, so
        // the write is tried before the welcome window closes.
        auto state = ctx.state.lock();
        state->onboarded = true;
        state.save();
    }
    log(ctx, "welcome finished");
    if (ctx.app.window_exists("welcome")) {
        (void)ctx.app.close("welcome");
    }
    open_main_window(ctx.app, std::nullopt);
}

Result<void> download(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id) {
    return download_lesson(ctx, lesson_id);
}

Result<void> copy_share(Ctx& ctx, const std::string& lesson_id) {
    const auto session = ctx_session(ctx);
    if (!session) {
        return fail(kSignInFirst);
    }
    const auto answer =
        api_post(session->access_token, "/api/jobs/" + percent_encode(lesson_id) + "/share",
                 nlohmann::json{{"shared", true}});
    if (!answer) {
        if (answer.error().kind == ApiError::Kind::SignedOut) {
            return fail("Sign in again");
        }
        return fail(answer.error().to_string());
    }
    const nlohmann::json& body = *answer;
    // The order matters: indexing a const JSON object by a key it lacks is undefined, so contains
    // must come before the type test.
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) {
        return fail("no url");
    }
    const std::string url = body["url"].get<std::string>();
    if (auto copied = ctx.app.clipboard_write(url); !copied) {
        return fail(copied.error());
    }
    {
        auto ui = ctx.ui.lock();
        // The list is searched only now because it may have changed during the request. If the
        // lesson is gone, nothing is marked and the command still succeeds, as the link is already
        // on the clipboard.
        for (Lesson& lesson : ui->lessons) {
            if (lesson.id == lesson_id) {
                lesson.shared = true;
                lesson.share_url = url;
                break;
            }
        }
    }
    log(ctx, "share link copied for " + lesson_id);
    return {};
}

}  // namespace qv::commands
