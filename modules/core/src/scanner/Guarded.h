#pragma once

#include <mutex>
#include <utility>

// A value shared between the scanner's threads: every access copies or swaps it under a small lock
// of its own, so the lock is never held across a grab, a processing call or a copy into a caller's
// buffer.
template <class T> class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T Get() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void Set(T value)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }
    // Puts value in place and gives back what was there.
    T Exchange(T value)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::swap(value_, value);
        return value;
    }
    // Runs change on the value under the lock; change must not block.
    template <class Change> auto Update(Change&& change)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return change(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};
