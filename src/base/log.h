// The log: quorvella.log in the data folder, one line per event.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

// Appends "{unix seconds} {text}" to quorvella.log in `dir` and echoes it to
// standard error (first, so it is there even when the file cannot be opened).
// Control characters in the text are escaped, so no text can forge a line.
// Never fails.
void write_log(const std::filesystem::path& dir, std::string_view text);

}  // namespace qv
