// The kernel's word on which watched folders changed, so that a scan need
// not look at a folder nothing happened to. Drained at scan time; no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class FolderChanges {
  public:
    // `max_watches`: at most this many watches at once (the rest are refused
    // as when the system's watches are used up).
    explicit FolderChanges(std::optional<std::size_t> max_watches = std::nullopt);
    ~FolderChanges();
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    enum class Kind {
        Top,      // entries coming and going
        Meeting,  // also its files written in place; a link is not followed
    };
    // The watch on a folder, or -1: not a folder, or no watch can be had (see
    // `exhausted`). Opens the queue on first use.
    int watch(const char* path, Kind kind);
    void unwatch(int wd);
    // Drops every watch and closes the queue.
    void reset();

    // Hands every queued event to `each` without waiting: the watch, the
    // name within the watched folder (empty for the folder itself) and the
    // event's mask. False when the kernel dropped events.
    bool drain(const std::function<void(int wd, std::string_view name, std::uint32_t mask)>& each);

    // No more watches can be had (the queue failed to open, or watches are
    // used up): folders without one must be looked at.
    bool exhausted() const { return exhausted_; }
    // Why, once.
    std::optional<std::string> take_note();

  private:
    void give_up(std::string why);

    std::optional<std::size_t> max_watches_;
    int fd_ = -1;
    std::size_t watches_ = 0;
    bool exhausted_ = false;
    std::optional<std::string> note_;
    bool noted_ = false;
};

}  // namespace qv
