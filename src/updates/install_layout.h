// Where the per-user install lives and which copy of the program may update
// itself: {data}/app/versions/{V}/ holds each version, {data}/app/current is
// a link to the one to start, and the launcher ~/.local/bin/quorvella points
// at {data}/app/current/bin/quorvella. {data} is the user's default data
// folder, never the one QUORVELLA_DATA_DIR names.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace qv {

struct InstallLayout {
    std::filesystem::path root;  // {data}/app

    std::filesystem::path versions() const { return root / "versions"; }
    std::filesystem::path current() const { return root / "current"; }
    std::filesystem::path downloads() const { return root / "downloads"; }
    std::filesystem::path current_program() const { return current() / "bin" / "quorvella"; }
};

InstallLayout install_layout(const std::filesystem::path& default_data_dir);

// The user's default data folder: {XDG_DATA_HOME, else ~/.local/share}/
// com.quorvella.desktop.
Result<std::filesystem::path> default_data_dir();

// The version folder the running program belongs to, or why this copy is not
// the updater's to replace ("installed by the system's package manager" for
// a copy under /usr).
Result<std::filesystem::path> owned_version_dir(const InstallLayout& layout,
                                                const std::filesystem::path& running_program);

// The program a restart starts: for a copy of the per-user install the
// launcher (or current/bin/quorvella without one), so a restart after an
// update runs the new version; any other copy restarts itself.
std::filesystem::path restart_program(const std::filesystem::path& running_program,
                                      const std::filesystem::path& default_data_dir);

// The launcher of the per-user install: ~/.local/bin/quorvella.
std::filesystem::path user_launcher();

}  // namespace qv
