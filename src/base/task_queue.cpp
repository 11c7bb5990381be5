/*
 * Keeps posted work in one deque guarded by a mutex: post starts a task only while `draining` is
 * false, and drain clears that flag in the same locked step that finds the deque empty, so work
 * posted at that moment is never stranded.
 */
#include "base/task_queue.h"

#include <deque>
#include <mutex>
#include <utility>

#include "base/tasks.h"

namespace qv {

struct TaskQueue::Shared {
    std::string name;
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    bool draining = false;
};

TaskQueue::TaskQueue(std::string name) : shared_(std::make_shared<Shared>()) {
    shared_->name = std::move(name);
}

Result<void> TaskQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->waiting.push_back(std::move(work));
        if (shared_->draining) {
            return {};
        }
        shared_->draining = true;
    }
    const Result<void> started = spawn_task(shared_->name, [shared = shared_] { drain(*shared); });
    if (!started) {
        // Declared before the lock, so the dropped work is destroyed after the mutex is released
        // and its destructors may post again without a deadlock.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(shared_->mutex);
        dropped.swap(shared_->waiting);
        shared_->draining = false;
    }
    return started;
}

void TaskQueue::drain(Shared& shared) {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(shared.mutex);
            if (shared.waiting.empty()) {
                shared.draining = false;
                return;
            }
            work = std::move(shared.waiting.front());
            shared.waiting.pop_front();
        }
        // Runs with the mutex free, so the work itself may post to this queue.
        run_guarded(shared.name, work);
    }
}

}  // namespace qv
