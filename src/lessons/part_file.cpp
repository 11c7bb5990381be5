/*
 * Creates a temporary file under a random name and later moves it to its final name without
 * replacing what is there. Creation relies on the kernel refusing an existing name, and draws
 * again on a clash. The move tries three ways from strongest to weakest, going on to the next when
 * the file system lacks the operation and stopping on other errors.
 */
#include "lessons/part_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qv {
namespace {

std::string system_text(int error) {
    return std::strerror(error);
}

// getrandom may be interrupted or return fewer bytes than asked, so it is called until all four
// are there; they give eight hex digits.
Result<std::string> random_tag() {
    std::array<unsigned char, 4> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string tag;
    for (const unsigned char b : bytes) {
        tag += digits[b >> 4];
        tag += digits[b & 0xF];
    }
    return tag;
}

// What a file system says when it has no such operation.
bool unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

}  // namespace

Result<PartFile> create_part_file(const std::filesystem::path& target) {
    std::filesystem::path stem = target;
    if (stem.extension() == ".mp4") {
        stem.replace_extension();
    }
    for (;;) {
        const Result<std::string> tag = random_tag();
        if (!tag) {
            return fail(tag.error());
        }
        std::filesystem::path path = stem;
        path += "." + *tag + ".part";
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return PartFile{fd, std::move(path)};
        }
        if (errno != EEXIST) {
            return fail(system_text(errno));
        }
    }
}

Result<Placed> move_without_replacing(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return Placed::Moved;
    }
    if (errno == EEXIST) {
        return Placed::NameTaken;
    }
    if (!unsupported(errno)) {
        return fail(system_text(errno));
    }
    // A hard link fails when the name exists, so it cannot replace a file either. Once it is made
    // the file has its new name, and a failed unlink is ignored.
    if (::link(from.c_str(), to.c_str()) == 0) {
        (void)::unlink(from.c_str());
        return Placed::Moved;
    }
    if (errno == EEXIST) {
        return Placed::NameTaken;
    }
    if (!unsupported(errno)) {
        return fail(system_text(errno));
    }
    // Neither exists here: the name is checked just before, which leaves only
    // a short window.
    struct stat seen {};
    // lstat does not follow links, so a dangling link also counts as a taken name.
    if (::lstat(to.c_str(), &seen) == 0) {
        return Placed::NameTaken;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(system_text(errno));
    }
    return Placed::Moved;
}

}  // namespace qv
