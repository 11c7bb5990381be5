// Replacing a file whole, so that it always holds either its old or its new
// complete text, and never writing through a link someone left in the way.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace qv {

// Writes `text` to `temporary` (removed first, then created afresh with mode
// 0600 and never through a link, written whole and fsynced), runs
// `before_rename` when given, renames the temporary over `file` and fsyncs
// their folder. On a failure before the rename the temporary is removed and
// `file` is untouched; the error names the step and the file.
Result<void> replace_file(const std::filesystem::path& file, const std::filesystem::path& temporary,
                          std::string_view text,
                          const std::function<Result<void>()>& before_rename = {});

}  // namespace qv
