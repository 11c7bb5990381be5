#include "upload/answer_text.h"

#include "base/text.h"

namespace qv {
namespace {

// Four bytes at most per character; a cut sequence at the end of this many
// bytes lies beyond the characters kept.
constexpr std::size_t kExcerptBytes = ANSWER_EXCERPT_CHARS * 4;
constexpr std::size_t kDrainBytes = 64 * 1024;

std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < n; ++count) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    return text.substr(0, end);
}

}  // namespace

std::string answer_excerpt(HttpResponse& answer) {
    std::string bytes;
    while (bytes.size() < kExcerptBytes) {
        Result<std::string> more = answer.read_some();
        if (!more) {
            return {};
        }
        if (more->empty()) {
            break;
        }
        bytes += *more;
    }
    return first_chars(lossy_utf8(bytes), ANSWER_EXCERPT_CHARS);
}

void finish_answer(HttpResponse& answer) {
    (void)answer.read_all(kDrainBytes);
}

}  // namespace qv
