/*
 * Unpacks a tar package with two libarchive handles, one that reads the archive and one that
 * writes to disk, and checks each header between them before anything of that entry is created.
 * unpack_package makes the destination folder, resolves its real path, sets up the handles and
 * passes them to unpack_into. Names are first rebuilt as relative paths and then joined to the
 * destination. Sizes are checked twice, as the header declares them and again as the blocks
 * arrive. A failure after the folder was made removes the folder with all that was unpacked so
 * far.
 */
#include "updates/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <system_error>

#include "base/paths.h"

namespace qv {
namespace {

// libarchive frees read and write handles with different functions, hence two deleters; through
// unique_ptr they run on each return path.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Copies the text at once, since it belongs to the handle. It is null when the handle recorded no
// error, and a std::string must not be built from null.
std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// The entry's name as a relative path of plain steps, or an error.
Result<std::filesystem::path> entry_name(const char* raw) {
    if (raw == nullptr || raw[0] == '\0') {
        return fail("an entry without a name");
    }
    const std::string name(raw);
    if (name[0] == '/') {
        return fail("an entry with an absolute name (" + name + ")");
    }
    // Rebuilt step by step, so "./bin//tool" becomes "bin/tool" and the empty step after a
    // trailing slash is dropped. "a/../b" is refused although it would stay inside.
    std::filesystem::path out;
    for (const auto& step : std::filesystem::path(name)) {
        if (step == "..") {
            return fail("an entry that climbs out of the package (" + name + ")");
        }
        if (step.empty() || step == ".") {
            continue;
        }
        out /= step;
    }
    return out;  // empty for the package's root folder itself
}

// Resolves the target as text against a made-up root, without touching the disk. For a link named
// bin/app, "../lib/x" gives /package/lib/x and passes, while "../../x" gives /x and is refused.
Result<void> check_link(const std::filesystem::path& name, const char* target) {
    if (target == nullptr || target[0] == '\0') {
        return fail("a link without a target (" + name.string() + ")");
    }
    const std::filesystem::path to(target);
    const std::filesystem::path root("/package");
    const auto resolved = (root / name.parent_path() / to).lexically_normal();
    // Joining an absolute path replaces everything to its left, so a target such as "/package/x"
    // would look as if it lay inside; that is why absolute targets are tested on their own.
    if (to.is_absolute() || !lies_in(resolved, root)) {
        return fail("a link that points out of the package (" + name.string() + " -> " + target +
                    ")");
    }
    return {};
}

Result<void> unpack_into(archive* in, archive* out, const std::filesystem::path& dest,
                         const UnpackLimits& limits) {
    // Both run over the whole package, while max_file_bytes is applied to each file separately.
    std::uint64_t entries = 0, total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        // Warnings count as failures too, since anything but ARCHIVE_OK ends the unpacking.
        if (r != ARCHIVE_OK) {
            return fail("the package cannot be read: " + archive_text(in));
        }
        // Counted before the name is looked at, so a "./" entry uses up one as well.
        if (++entries > limits.max_entries) {
            return fail("the package holds too many entries");
        }
        auto name = entry_name(archive_entry_pathname(entry));
        if (!name) {
            return fail("the package holds " + name.error());
        }
        const auto type = archive_entry_filetype(entry);
        if (name->empty()) {
            if (type != AE_IFDIR || archive_entry_hardlink(entry) != nullptr) {
                return fail("the package holds an entry without a name");
            }
            continue;  // "./": the folder we unpack into
        }
        // A hard link is known by its link name and not by its file type, so it has to be ruled
        // out before the type is used below.
        if (archive_entry_hardlink(entry) != nullptr) {
            return fail("the package holds a hard link (" + name->string() + ")");
        }
        if (type == AE_IFLNK) {
            if (auto ok = check_link(*name, archive_entry_symlink(entry)); !ok) {
                return fail("the package holds " + ok.error());
            }
        } else if (type == AE_IFREG) {
            const auto size = archive_entry_size(entry);
            if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_file_bytes) {
                return fail("the package holds a file that is too large (" + name->string() + ")");
            }
        } else if (type != AE_IFDIR) {
            return fail("the package holds an entry that is neither a file, a folder nor a link (" +
                        name->string() + ")");
        }
        // Plain permissions only: no set-id bits, nobody else may write.
        const bool exec = type == AE_IFDIR || (archive_entry_perm(entry) & 0111) != 0;
        // Any one of the three execute bits is enough: 0710 and 04755 both become 0755, while 0660
        // becomes 0644. Folders get 0755 whatever the package says.
        archive_entry_set_perm(entry, exec ? 0755 : 0644);
        // Only the entry's own name gains the destination prefix. A symbolic link keeps its
        // relative target, so it still works after the unpacked folder is renamed.
        archive_entry_set_pathname(entry, (dest / *name).c_str());
        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            return fail("the package cannot be unpacked (" + name->string() +
                        "): " + archive_text(out));
        }
        if (type == AE_IFREG) {
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int d = archive_read_data_block(in, &block, &size, &offset);
                if (d == ARCHIVE_EOF) {
                    break;
                }
                if (d != ARCHIVE_OK) {
                    return fail("the package cannot be read: " + archive_text(in));
                }
                total += size;
                // The end of the block is tested, not just the bytes received: a sparse file may
                // send 10 bytes at an offset of 600 MiB, which breaks a 512 MiB limit though the
                // total hardly grew. The test comes before the write, so the block that goes over
                // a limit is not stored.
                if (offset < 0 ||
                    static_cast<std::uint64_t>(offset) + size > limits.max_file_bytes ||
                    total > limits.max_total_bytes) {
                    return fail("the package unpacks to too many bytes");
                }
                if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                    return fail("the package cannot be unpacked (" + name->string() +
                                "): " + archive_text(out));
                }
            }
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK) {
            return fail("the package cannot be unpacked (" + name->string() +
                        "): " + archive_text(out));
        }
    }
    // Closing applies folder times and permissions that the writer put off, so it can fail after
    // all entries went well. Left to the deleter, that error would be lost.
    if (archive_write_close(out) != ARCHIVE_OK) {
        return fail("the package cannot be unpacked: " + archive_text(out));
    }
    return {};
}

}  // namespace

Result<void> unpack_package(const std::filesystem::path& archive_path,
                            const std::filesystem::path& dest_path, const UnpackLimits& limits) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at this place counts as
    // existing.
    if (std::filesystem::exists(std::filesystem::symlink_status(dest_path, ec))) {
        return fail("the folder to unpack into exists already");
    }
    // mkdir fails when the name was taken since the test above, so the removal at the end only
    // ever concerns a folder made here. The parent must exist already.
    if (::mkdir(dest_path.c_str(), 0700) != 0) {
        return fail("cannot create " + dest_path.string());
    }
    // Its real path, so the only links met on the way are the package's own,
    // which the secure-symlink rule then refuses to write through.
    const std::filesystem::path dest = std::filesystem::canonical(dest_path, ec);
    // The lambda gathers the failures after mkdir in one result, and both handles are freed when
    // it returns, before the folder is removed.
    auto result = [&]() -> Result<void> {
        if (ec) {
            return fail("cannot resolve " + dest_path.string());
        }
        std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
        std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
        if (!in || !out) {
            return fail("the archive library cannot start");
        }
        archive_read_support_filter_all(in.get());
        archive_read_support_format_tar(in.get());
        archive_read_support_format_gnutar(in.get());
        // Absolute names are refused before an entry is placed under dest
        // (whose own path is absolute, so the library's rule against them
        // cannot be set); ".." steps and writing through links are refused
        // again by the library. Owners are never taken from the package.
        archive_write_disk_set_options(
            out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                           ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_TIME);
        if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
            return fail("the package cannot be opened: " + archive_text(in.get()));
        }
        return unpack_into(in.get(), out.get(), dest, limits);
    }();
    if (!result) {
        // Uses the path as given, because dest is empty when canonical failed.
        std::filesystem::remove_all(dest_path, ec);
    }
    return result;
}

}  // namespace qv
