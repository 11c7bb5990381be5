/*
 * Runs tasks on detached threads, or through a replaceable spawner, and guards those threads
 * against exceptions, since one that left a thread's function would terminate the process.
 */
#include "base/tasks.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {

void run_guarded(const std::string& name, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task %s ended with an error: %s\n", name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "task %s ended with an unknown error\n", name.c_str());
    }
}

namespace {

std::mutex spawner_mutex;
TaskSpawner spawner;

}  // namespace

void replace_task_spawner(TaskSpawner replacement) {
    std::lock_guard lock(spawner_mutex);
    spawner = std::move(replacement);
}

Result<void> spawn_task(std::string name, std::function<void()> work) {
    TaskSpawner replaced;
    {
        // The spawner is copied under the lock and called after it, so a spawner that itself
        // starts a task does not deadlock.
        std::lock_guard lock(spawner_mutex);
        replaced = spawner;
    }
    try {
        if (replaced) {
            replaced(name, std::move(work));
        } else {
            // `name` is copied, not moved, because the handler below still prints it when the
            // thread constructor throws.
            std::thread([name, work = std::move(work)] { run_guarded(name, work); }).detach();
        }
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "task %s cannot start: %s\n", name.c_str(), e.what());
        return fail(std::string("cannot start a task: ") + e.what());
    }
    return {};
}

}  // namespace qv
