// The desktop entry of the per-user install: the entry the version ships
// (share/applications/com.quorvella.desktop.desktop) with its program named
// by the launcher's full path, since ~/.local/bin is on PATH only from the
// next login. Written here alone, for the install script (through
// `quorvella --write-desktop-entry`) and for a new version at its start, so
// both write it alike.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

inline constexpr std::string_view DESKTOP_ENTRY_NAME = "com.quorvella.desktop.desktop";

// The program as an Exec line's first word: bare when it holds only letters,
// digits, non-ASCII text and "/._-+,@:=", else in double quotes, so blanks and
// the characters the entry format reserves stay part of it. Refuses a path
// that is not absolute UTF-8 or holds a control character, '"', '`', '$',
// '\' or '%': their escapes are valid, but desktop launchers do not agree on
// them.
Result<std::string> exec_program_word(const std::filesystem::path& program);

// The shipped entry's text with every Exec line's program replaced by the
// launcher, and a TryExec line for it in the main group.
Result<std::string> user_desktop_entry(std::string_view shipped,
                                       const std::filesystem::path& launcher);

// {data home}/applications/com.quorvella.desktop.desktop, the data home
// being the folder that holds the default data folder.
std::filesystem::path user_desktop_entry_path(const std::filesystem::path& default_data_dir);

enum class EntryWrite { Written, Unchanged, Absent };

// For a copy of the per-user install only: writes the entry of the version
// that runs, replacing the old one whole. With only_when_present, an entry
// that is not there stays absent (whoever removed it meant it). Unchanged
// when the text already is what would be written.
Result<EntryWrite> write_user_desktop_entry(const std::filesystem::path& default_data_dir,
                                            const std::filesystem::path& running_program,
                                            bool only_when_present);

}  // namespace qv
