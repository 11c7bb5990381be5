// The log: quorvella.log in the data folder, one line per event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// Past this size the log moves aside to quorvella.log.1 (one old file kept)
// and a new one starts, so a flapping peer cannot fill the disk. Where it
// cannot move aside it starts again at twice this size.
inline constexpr std::uintmax_t kLogRotateBytes = 10 * 1024 * 1024;

// How much of one text from outside (a link, a title, an answer) a line shows.
inline constexpr std::size_t kLogOutsideChars = 300;

// Appends "{unix seconds} {text}" to quorvella.log in `dir` and echoes it to
// standard error (first, so it is there even when the file cannot be opened).
// Control characters in the text are escaped, so no text can forge a line.
// Lines from several threads or processes stay whole, and every line ends in
// a newline, even after a full disk cut one short. Never fails and never
// waits long: writers take turns through a lock that is waited for a few
// tens of milliseconds, then the line goes in without it; anything but a
// regular file at the path gets no line.
void write_log(const std::filesystem::path& dir, std::string_view text);
// The same with another limit than kLogRotateBytes (tests).
void write_log(const std::filesystem::path& dir, std::string_view text,
               std::uintmax_t rotate_bytes);

// A text from outside as a line shows it: at most kLogOutsideChars
// characters, cut with "…".
std::string log_excerpt(std::string_view outside);

}  // namespace qv
