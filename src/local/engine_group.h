// The engine's process group, remembered in its job folder, so that one
// engine at most ever works in a job folder: a group an earlier run of the
// application left behind (killed, crashed) is ended before the next render
// and before the folder is removed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace qv {

class Ctx;

// The file of ours in the job folder that names the engine's group.
inline constexpr const char* ENGINE_GROUP_FILE = "quorvella-engine-group";

void remember_engine_group(const std::filesystem::path& jobdir, pid_t pgid);
void forget_engine_group(const std::filesystem::path& jobdir);
std::optional<pid_t> remembered_engine_group(const std::filesystem::path& jobdir);

// Whether a live process of the group names the job folder (or a path in
// it) in its command line, or holds its engine.log open.
bool group_works_in(pid_t pgid, const std::filesystem::path& jobdir);

// Ends the remembered group when it is still at work in this job folder;
// true when there was one to end.
bool end_left_engine_group(const std::filesystem::path& jobdir);

// At exit: the running engine's group (the render or the editor copies),
// SIGTERM, then SIGKILL what is left after the grace.
void end_running_engine(Ctx& ctx);

}  // namespace qv
