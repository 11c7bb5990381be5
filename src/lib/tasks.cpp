/*
 * Starts work on detached threads through a wrapper that catches what it throws and logs it with
 * the task's name; an exception leaving a thread would otherwise end the whole process.
 */
#include "lib/tasks.h"

#include <cstdio>
#include <exception>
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

void spawn_task(std::string name, std::function<void()> work) {
    std::thread([name = std::move(name), work = std::move(work)] {
        run_guarded(name, work);
    }).detach();
}

}  // namespace qv
