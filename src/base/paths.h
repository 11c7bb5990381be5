// Whether one path lies inside a folder: the one test behind every check that
// keeps a path given from outside within the folder it belongs to.
#pragma once

#include <filesystem>

namespace qv {

// Whether `path` is `folder` or lies under it, compared step by step (so
// "/a/bc" is not under "/a/b"); a trailing "/" on the folder is ignored.
// Purely lexical: resolve links and ".." in both first (weakly_canonical).
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace qv
