// Work that must run in order, one piece at a time, off the caller's thread
// (the links a launch brings): a single task drains the queue and ends when
// it is empty, so a burst of work never becomes a burst of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace qv {

class TaskQueue {
  public:
    // `name` names the draining task in its error lines.
    explicit TaskQueue(std::string name);

    // Queues `work` behind what waits; starts the draining task when none
    // runs. When that task cannot start, what waited is dropped and this is
    // the failure. A piece of work that throws is logged and the next runs.
    Result<void> post(std::function<void()> work);

  private:
    struct Shared;
    static void drain(Shared& shared);

    // The draining task holds it too, so the queue may go while it runs.
    std::shared_ptr<Shared> shared_;
};

}  // namespace qv
