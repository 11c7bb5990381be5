/*
 * Walks both paths in step and accepts once the folder's elements are used up, whatever follows in
 * the path.
 */
#include "base/paths.h"

#include <iterator>

namespace qv {

bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty() && std::next(f) == folder.end()) {
            break;  // a folder written with a trailing "/"
        }
        // "/a" runs out before "/a/b" does, so it is refused.
        if (p == path.end() || *p != *f) {
            return false;
        }
        ++p;
    }
    return true;
}

}  // namespace qv
