// Links into the application (quorvella://open, quorvella://edit/{id},
// quorvella://linked) from the service's pages and other applications.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv {

class Ctx;

// At most this many characters of an edit link's lesson id are kept.
inline constexpr std::size_t LINK_LESSON_ID_MAX = 64;

// An edit link's lesson id: its path without the outer "/", keeping only
// "-", 0-9, A-F and a-f, at most LINK_LESSON_ID_MAX of them.
std::string lesson_id_from_path(std::string_view path);

// One delivery of links: `payload` is a JSON array of absolute URLs, in the
// order they came. Anything else is dropped whole, without a log line. The
// links go to the context's link queue and return at once; there each link
// is logged ("opened {}", without user information, query and fragment) and
// acted on by its host, one after the other, however many a launch brings.
void on_deep_link(const std::shared_ptr<Ctx>& ctx, const std::string& payload);

// Opens the lesson's editor; blocks (a request, a window), so links call it
// from their queue. A failure is logged "editor: {}".
void open_editor_from_link(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                           const std::string& title);

}  // namespace qv
