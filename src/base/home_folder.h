// The user's home folder, by one rule for every folder derived from it (the
// data folder, the download folder, the launcher, the Zoom folder).
#pragma once

#include <filesystem>
#include <optional>

namespace qv {

// HOME when it is set and not empty, else the current user's entry in the
// user database; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// Where per-user application data lives: XDG_DATA_HOME when it is an
// absolute path, else <home>/.local/share; nothing without a home folder.
std::optional<std::filesystem::path> user_data_home();

}  // namespace qv
