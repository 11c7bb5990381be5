/*
 * Works out the folders of the per-user install, whether the running program belongs to it, and
 * what a restart should start. The decisions rest on resolved paths: owned_version_dir accepts a
 * program only at versions/{V}/bin/quorvella, and restart_program builds on that answer before it
 * looks at the links.
 */
#include "updates/install_layout.h"

#include <cstdlib>
#include <system_error>

#include "base/home_folder.h"
#include "base/text.h"

namespace qv {

InstallLayout install_layout(const std::filesystem::path& default_data_dir) {
    return InstallLayout{default_data_dir / "app"};
}

Result<std::filesystem::path> default_data_dir() {
    const auto base = user_data_home();
    if (!base) {
        return fail("no home folder for the application data folder");
    }
    return *base / "com.quorvella.desktop";
}

Result<std::filesystem::path> owned_version_dir(const InstallLayout& layout,
                                                const std::filesystem::path& running_program) {
    std::error_code ec;
    // Links are resolved first, so a program started through the launcher or through current is
    // seen in its real version folder.
    const auto program = std::filesystem::weakly_canonical(running_program, ec);
    if (ec || program.empty()) {
        return fail("the running program cannot be found");
    }
    const std::string text = path_text(program);
    if (text.rfind("/usr/", 0) == 0) {
        return fail("installed by the system's package manager");
    }
    // Resolved like the program's path; otherwise a link in the data folder's path would make
    // equal folders compare as different.
    const auto versions = std::filesystem::weakly_canonical(layout.versions(), ec);
    // From app/versions/1.4.0/bin/quorvella two steps up give app/versions/1.4.0, whose parent
    // must be the versions folder.
    const auto version_dir = program.parent_path().parent_path();
    if (ec || program.filename() != "quorvella" || program.parent_path().filename() != "bin" ||
        version_dir.parent_path() != versions) {
        return fail("this copy runs from " + path_text(program.parent_path()) +
                    ", not from the per-user install");
    }
    return version_dir;
}

std::filesystem::path user_launcher() {
    const auto home = home_dir();
    // An empty path means there is no launcher; callers have to test for it.
    if (!home || !home->is_absolute()) {
        return {};
    }
    return *home / ".local" / "bin" / "quorvella";
}

std::filesystem::path restart_program(const std::filesystem::path& running_program,
                                      const std::filesystem::path& default_data_dir) {
    const InstallLayout layout = install_layout(default_data_dir);
    if (!owned_version_dir(layout, running_program)) {
        return running_program;
    }
    std::error_code ec;
    const auto current = std::filesystem::canonical(layout.current_program(), ec);
    if (ec) {
        return running_program;
    }
    const auto launcher = user_launcher();
    // The launcher is used only if it leads to the same file as current. ec is read last because
    // the call before it sets it. The unresolved path is returned, so the links are followed anew
    // at the restart.
    if (!launcher.empty() && std::filesystem::canonical(launcher, ec) == current && !ec) {
        return launcher;
    }
    return layout.current_program();
}

}  // namespace qv
