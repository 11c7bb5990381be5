/*
 * One pass over the text, with a flag for being inside quotes, copies only what lies outside them.
 */
#include "api/redact.h"

namespace qv {

std::string without_quoted_values(std::string_view text) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not close the value.
                ++i;
            } else if (c == '"') {
                quoted = false;
                out += "\"…\"";
            }
        } else if (c == '"') {
            quoted = true;
        } else {
            out += c;
        }
    }
    if (quoted) {
        out += "\"…";
    }
    return out;
}

}  // namespace qv
