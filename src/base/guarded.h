// A value behind its own mutex. A thread that leaves a locked section by an
// exception leaves the lock broken: every later taker stops the process with
// an internal error rather than working on a half-changed value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace qv {

template <typename T>
class Guarded {
  public:
    class Locked {
      public:
        explicit Locked(Guarded& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
            if (owner_.broken_) {
                std::fputs("internal error: a lock was left broken by a failed thread\n", stderr);
                std::abort();
            }
        }
        ~Locked() {
            if (std::uncaught_exceptions() > exceptions_) {
                owner_.broken_ = true;
            }
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        T& operator*() { return owner_.value_; }
        T* operator->() { return &owner_.value_; }

      private:
        Guarded& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    Locked lock() { return Locked(*this); }

  private:
    std::mutex mutex_;
    T value_{};
    bool broken_ = false;
};

}  // namespace qv
