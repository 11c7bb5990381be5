#include "ui/editor_window.h"

#include <nlohmann/json.hpp>

#include "api/requests.h"
#include "api/session.h"
#include "base/text.h"
#include "context/ctx.h"
#include "lessons/deep_links.h"
#include "lessons/downloads.h"
#include "lessons/link_url.h"
#include "ui/async_commands.h"
#include "ui/windows.h"

namespace qv {
namespace {

constexpr std::size_t kLabelChars = 24;
constexpr const char* kCannotSignIn =
    "EDITOR_UNAVAILABLE: this server can't sign the editor in yet";

// The landing path as one query value: "/" stays, so the service reads it.
std::string encode_landing(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        // Other characters are escaped, so "?" and "=" cannot be taken for parts of the outer
        // query: "/jobs/abc/edit?app=mac" becomes "/jobs/abc/edit%3Fapp%3Dmac". A "%" already in
        // the path becomes "%25", so decoding the query value once gives back the path with its id
        // still encoded.
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
            out += c;
        } else {
            // A plain char may be negative and would then index outside digits. Byte 0xC3 gives
            // digits[12] and digits[3], which makes "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

std::string landing_path(const std::string& lesson_id) {
    return "/jobs/" + percent_encode(lesson_id) + "/edit?app=mac";
}

// The rule and the downloads of one editor window; runs on the main thread.
shell::WindowSpec editor_spec(const std::shared_ptr<Ctx>& ctx, const std::string& label,
                              const std::string& address, const std::string& base,
                              const std::string& title) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = address;
    spec.title = "Edit \u2014 " + title;
    spec.inner_size = {1320, 840};
    spec.min_inner_size = shell::Size{960, 600};
    spec.resizable = true;
    std::weak_ptr<Ctx> weak = ctx;
    spec.navigation_allowed = [weak, base](const std::string& url) {
        const EditorNavigation decision = editor_navigation(base, url);
        if (decision == EditorNavigation::Stay) {
            return true;
        }
        auto c = weak.lock();
        if (!c) {
            return false;
        }
        if (decision == EditorNavigation::Browser) {
            (void)c->app.open_url(url);
        } else if (decision == EditorNavigation::OurLink) {
            // Queued with the other links; their queue opens the windows.
            on_deep_link(c, nlohmann::json::array({url}).dump());
        }
        return false;
    };
    spec.download_begin = [weak](const std::string& suggested) {
        auto c = weak.lock();
        return c ? begin_page_download(*c, suggested) : std::nullopt;
    };
    spec.download_end = [weak](const std::filesystem::path& written, const std::string& suggested,
                               bool complete) {
        if (auto c = weak.lock()) {
            end_page_download(c, written, suggested, complete);
        }
    };
    return spec;
}

}  // namespace

std::string editor_label(std::string_view lesson_id) {
    std::string label = "edit-";
    std::size_t kept = 0;
    for (const char c : lesson_id) {
        // Counts the characters kept and not those read, so dashes do not use up the limit:
        // "12-ab" gives "edit-12ab".
        if (kept == kLabelChars) {
            break;
        }
        if (is_ascii_alnum(c)) {
            label += c;
            ++kept;
        }
    }
    return label;
}

std::string editor_address(const std::string& base, const std::string& code,
                           const std::string& lesson_id) {
    return base + "/desktop/session?code=" + percent_encode(code) +
           "&next=" + encode_landing(landing_path(lesson_id));
}

EditorNavigation editor_navigation(std::string_view base, std::string_view address) {
    const std::optional<LinkUrl> url = parse_absolute_url(address);
    if (!url) {
        return EditorNavigation::Drop;
    }
    // The origin test must come before the scheme tests, or the service's own pages would count as
    // ordinary web addresses and open in the browser. Scheme, host and port must all match, so the
    // same web host on another port goes to the browser. A base that does not parse or has no host
    // matches nothing.
    const std::optional<LinkUrl> service = parse_absolute_url(base);
    if (service && service->host && !service->host->empty() && url->host &&
        url->scheme == service->scheme && *url->host == *service->host &&
        url->port == service->port) {
        return EditorNavigation::Stay;
    }
    if (url->scheme == "about" || url->scheme == "blob") {
        return EditorNavigation::Stay;
    }
    if (url->scheme == "quorvella") {
        return EditorNavigation::OurLink;
    }
    if (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto") {
        return EditorNavigation::Browser;
    }
    return EditorNavigation::Drop;
}

Result<void> open_editor_window(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                                const std::string& title) {
    shell::Shell& app = ctx->app;
    const std::string label = editor_label(lesson_id);
    // The lock is a temporary that ends with this statement, so it is not held during the blocking
    // request below.
    ctx->ui.lock()->editor_lessons[label] = lesson_id;
    // An open window needs no session and no new code.
    if (app.window_exists(label)) {
        (void)app.unminimize(label);
        (void)app.focus(label);
        return {};
    }
    const std::string base = api_base();
    const std::optional<Session> session = ctx_session(*ctx);
    if (!session) {
        return fail(commands::kSignInFirst);
    }
    const ApiResult<nlohmann::ordered_json> answer =
        api_post(session->access_token, "/api/desktop/web-session", nlohmann::json::object());
    if (!answer) {
        const ApiError& error = answer.error();
        // 404 and 405 give the fixed text without a log line; other failures are logged and carry
        // their details. Both texts keep the prefix the page looks for.
        if (error.kind == ApiError::Kind::Other && (error.status == 404 || error.status == 405)) {
            return fail(kCannotSignIn);
        }
        log(*ctx, "web session: " + error.to_string());
        return fail("EDITOR_UNAVAILABLE: " + error.to_string());
    }
    // The order matters: indexing a constant JSON value requires an object that has the key, which
    // the first two tests establish.
    if (!answer->is_object() || !answer->contains("code") || !(*answer)["code"].is_string()) {
        return fail(kCannotSignIn);
    }
    const std::string address =
        editor_address(base, (*answer)["code"].get<std::string>(), lesson_id);
    // Logs the landing path and not the full address, which holds the code.
    log(*ctx, "editor: opening " + base + landing_path(lesson_id));
    // The shell's own parse error would carry the code; this one does not.
    const std::optional<LinkUrl> parsed = parse_absolute_url(address);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) {
        return fail("the service address " + base + " is not a web address");
    }
    // A failed creation returns here, before the event handler is attached and the windows are
    // rechecked.
    if (const Result<void> made = app.create_window(editor_spec(ctx, label, address, base, title));
        !made) {
        return made;
    }
    (void)app.on_window_event(
        label, [&app](const shell::WindowEvent& event) { on_window_destroyed(app, event); });
    recheck_windows(app);
    (void)app.focus(label);
    return {};
}

}  // namespace qv
