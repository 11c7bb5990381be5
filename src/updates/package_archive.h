// Unpacking an update package (a tar archive, compressed or not) into a new
// folder, refusing anything that could write outside it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace qv {

struct UnpackLimits {
    std::uint64_t max_entries = 20'000;
    std::uint64_t max_file_bytes = 512ull << 20;
    std::uint64_t max_total_bytes = 1ull << 30;
};

// Unpacks `archive` into `dest`, which must not exist yet and is created.
// Only folders, regular files and symbolic links whose target stays inside
// `dest` are taken; an absolute name, a ".." step, a hard link, a device or
// any other kind of entry, a name given twice or a size over the limits fails
// the whole unpacking. On failure `dest` is removed again.
Result<void> unpack_package(const std::filesystem::path& archive, const std::filesystem::path& dest,
                            const UnpackLimits& limits = {});

}  // namespace qv
