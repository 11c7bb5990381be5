// A copy of one file that shares its blocks where the file system allows it.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace qv {

// Copies `from` to a new file `to` (never replacing one): a clone (FICLONE),
// else copy_file_range, else a plain read and write. A partial copy is
// removed; the error is the system's text.
Result<void> clone_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv
