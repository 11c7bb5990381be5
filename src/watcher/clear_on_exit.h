// Clears a flag when a scope ends, however it ends (return or exception), so
// a "busy" flag cannot be left set by a task that failed.
#pragma once

#include <atomic>

namespace qv {

class ClearOnExit {
  public:
    explicit ClearOnExit(std::atomic<bool>& flag) : flag_(flag) {}
    ~ClearOnExit() { flag_.store(false); }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

  private:
    std::atomic<bool>& flag_;
};

}  // namespace qv
