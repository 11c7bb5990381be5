// The file a download is written to before it gets its name, and the move
// to that name, which never replaces a file.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace qv {

// An open temporary file; the descriptor belongs to the holder.
struct PartFile {
    int fd = -1;
    std::filesystem::path path;
};

// Creates "{stem}.{8 random hex digits}.part" next to `target` ("Lesson
// 3.mp4" gives "Lesson 3.1f0c9a7e.part"), new and for writing (mode 0666
// before the umask). Never opens an existing file or follows a link: a name
// already there draws another tag. The error is the system's text.
Result<PartFile> create_part_file(const std::filesystem::path& target);

enum class Placed { Moved, NameTaken };

// Moves `from` to `to` unless something is there: NameTaken then, and
// `from` stays. Uses an atomic rename that refuses to replace, else a hard
// link and unlink; on file systems that have neither (FAT), a check and a
// plain rename. The error is the system's text.
Result<Placed> move_without_replacing(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

}  // namespace qv
