/*
 * Keeps one non-blocking inotify queue, opened by the first watch() and closed by reset() or the
 * destructor. drain() hands over what the kernel has queued, on the caller's own thread. A watch
 * is counted when watch() adds it and counted off when drain() meets its IN_IGNORED, so unwatch()
 * makes room under a cap only once the queue is drained. After give_up() has set exhausted_,
 * watch() refuses at once, even after a reset().
 */
#include "zoom/folder_changes.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {
namespace {

constexpr std::uint32_t kEntries =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

FolderChanges::FolderChanges(std::optional<std::size_t> max_watches) : max_watches_(max_watches) {}

FolderChanges::~FolderChanges() {
    reset();
}

void FolderChanges::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    // Closing the descriptor ended its watches in the kernel, so no IN_IGNORED will come to count
    // them off.
    watches_ = 0;
}

void FolderChanges::give_up(std::string why) {
    exhausted_ = true;
    if (!noted_) {
        note_ = std::move(why);
        noted_ = true;
    }
}

std::optional<std::string> FolderChanges::take_note() {
    std::optional<std::string> note = std::move(note_);
    // A moved-from optional still holds a string; without this the next call would give a second,
    // hollow note.
    note_.reset();
    return note;
}

int FolderChanges::watch(const char* path, Kind kind) {
    if (exhausted_) {
        return -1;
    }
    if (max_watches_ && watches_ >= *max_watches_) {
        give_up("folder watches used up (" + std::to_string(*max_watches_) +
                "); the other folders are looked at each scan");
        return -1;
    }
    if (fd_ < 0) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            give_up(std::string("folder watches unavailable (") + std::strerror(errno) +
                    "); every folder is looked at each scan");
            return -1;
        }
    }
    std::uint32_t mask = kEntries | IN_ONLYDIR;
    if (kind == Kind::Meeting) {
        mask |= IN_MODIFY | IN_CLOSE_WRITE | IN_DONT_FOLLOW;
    }
    const int wd = ::inotify_add_watch(fd_, path, mask);
    if (wd < 0) {
        // Only these two mean that watches have run out. Another error, such as a path that is no
        // folder, concerns this path alone.
        if (errno == ENOSPC || errno == ENOMEM) {
            give_up(std::string("folder watches used up (") + std::strerror(errno) +
                    "); the other folders are looked at each scan");
        }
        return -1;
    }
    ++watches_;
    return wd;
}

void FolderChanges::unwatch(int wd) {
    // Counted off when its IN_IGNORED is drained.
    if (fd_ >= 0 && wd >= 0) {
        ::inotify_rm_watch(fd_, wd);
    }
}

bool FolderChanges::drain(
    const std::function<void(int wd, std::string_view name, std::uint32_t mask)>& each) {
    if (fd_ < 0) {
        return true;
    }
    bool complete = true;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // EAGAIN: nothing more queued. Any other failure: nothing can be
            // trusted any more.
            if (got < 0 && errno != EAGAIN) {
                complete = false;
            }
            return complete;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                // An overflow belongs to no watch, so it is not handed on; the events after it
                // still are.
                complete = false;
                continue;
            }
            if ((event.mask & IN_IGNORED) != 0 && watches_ > 0) {
                --watches_;
            }
            // The kernel pads the name with null bytes and counts them in len: "a.mp4" with a len
            // of 16 gives a view of 5 characters.
            each(event.wd, event.len > 0 ? std::string_view(name, ::strnlen(name, event.len)) : "",
                 event.mask);
        }
    }
}

}  // namespace qv
