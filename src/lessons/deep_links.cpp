/*
 * Turns a delivery of links into actions: the payload is parsed in full on the caller's thread,
 * then posted as one piece of work to the context's link queue. There each link is logged and its
 * host decides which report to the desktop follows. Only an edit link needs more, an id filtered
 * from its path and a title looked up under the UI lock. Failures to queue or to open an editor
 * end as log lines.
 */
#include "lessons/deep_links.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "lessons/link_url.h"

namespace qv {

namespace {

std::optional<std::vector<LinkUrl>> read_payload(const std::string& payload) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an array
    // and so fails the check below.
    const nlohmann::json list = nlohmann::json::parse(payload, nullptr, false);
    if (!list.is_array()) {
        return std::nullopt;
    }
    std::vector<LinkUrl> urls;
    for (const nlohmann::json& item : list) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        std::optional<LinkUrl> url = parse_absolute_url(item.get_ref<const std::string&>());
        if (!url) {
            return std::nullopt;
        }
        urls.push_back(std::move(*url));
    }
    return urls;
}

std::string lesson_title(Ctx& ctx, const std::string& lesson_id) {
    // The lock ends with this function, so the editor is opened without it; an id not in the list
    // gets the title "lesson".
    auto ui = ctx.ui.lock();
    const auto found = std::find_if(ui->lessons.begin(), ui->lessons.end(),
                                    [&](const Lesson& lesson) { return lesson.id == lesson_id; });
    return found == ui->lessons.end() ? "lesson" : found->title;
}

void handle_link(const std::shared_ptr<Ctx>& ctx, const LinkUrl& url) {
    log(*ctx, "opened " + log_excerpt(url.text_for_log()));
    if (url.host == "open") {
        report_open_main(*ctx);
    } else if (url.host == "edit") {
        const std::string id = lesson_id_from_path(url.path);
        // An edit link whose path leaves no id is logged and then does nothing.
        if (!id.empty()) {
            open_editor_from_link(ctx, id, lesson_title(*ctx, id));
        }
    } else if (url.host == "linked") {
        // Ends the sign-in poll's wait at once, or its next one if it is not waiting now.
        SIGN_IN_WAKE.notify();
        report_show_home(*ctx);
    } else {
        report_show_home(*ctx);
    }
}

}  // namespace

std::string lesson_id_from_path(std::string_view path) {
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::string id;
    // Other characters are skipped rather than ending the id, and only kept ones count towards the
    // limit: "/3F-xy/9/" gives "3F-9".
    for (const char c : path) {
        if (id.size() == LINK_LESSON_ID_MAX) {
            break;
        }
        if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
            (c >= 'a' && c <= 'f')) {
            id += c;
        }
    }
    return id;
}

void on_deep_link(const std::shared_ptr<Ctx>& ctx, const std::string& payload) {
    std::optional<std::vector<LinkUrl>> urls = read_payload(payload);
    if (!urls) {
        return;
    }
    // Never a task per link: a launch may bring thousands, and each would
    // wait for the main thread that is still handing them over.
    const Result<void> queued = ctx->links.post([ctx, urls = std::move(*urls)] {
        for (const LinkUrl& url : urls) {
            handle_link(ctx, url);
        }
    });
    if (!queued) {
        log(*ctx, "links: " + queued.error());
    }
}

void open_editor_from_link(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                           const std::string& title) {
    const Result<void> opened = report_open_editor(ctx, lesson_id, title);
    if (!opened) {
        log(*ctx, "editor: " + opened.error());
    }
}

}  // namespace qv
