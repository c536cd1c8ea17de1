#pragma once

#include <exception>
#include <utility>
#include <functional>
#include <thread>

namespace qor {

// Runs one task on a thread of its own. Join() waits for it and rethrows what the task threw,
// so the caller sees the task's own error only after the thread has ended; the destructor joins
// a thread that was not joined yet, so no task outlives the objects it works on.
class ScopedWorker {
public:
    explicit ScopedWorker(std::function<void()> task)
        : thread_([this, task = std::move(task)] {
              try {
                  task();
              } catch (...) {
                  error_ = std::current_exception();
              }
          })
    {
    }
    ~ScopedWorker()
    {
        if (thread_.joinable())
            thread_.join();
    }
    ScopedWorker(const ScopedWorker&) = delete;
    ScopedWorker& operator=(const ScopedWorker&) = delete;

    void Join()
    {
        if (thread_.joinable())
            thread_.join();
        if (error_)
            std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    std::exception_ptr error_;
    std::thread thread_; // last: starts once error_ exists
};

} // namespace qor
