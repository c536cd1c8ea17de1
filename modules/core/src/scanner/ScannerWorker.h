#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// Runs a scanner's operations on threads that live as long as the scanner. An operation goes to a
// thread that has none, or to a new one when all are busy, so operations of one scanner may still
// run side by side (a write while a read or a point-cloud call runs). A thread that stays keeps
// its allocator arena, and with it the memory of the large buffers an operation allocates, so a
// repeated call does not fault those pages in again. The destructor joins every thread.
class ScannerWorker {
public:
    ScannerWorker() = default;
    ~ScannerWorker();
    ScannerWorker(const ScannerWorker&) = delete;
    ScannerWorker& operator=(const ScannerWorker&) = delete;

    // Starts the operation; the future holds its result or what it threw. Throws when no thread
    // can be started.
    std::future<int> Start(std::function<int()> operation);
    std::size_t ThreadCount() const;

private:
    struct Job {
        std::function<int()> operation;
        std::promise<int> result;
    };

    void serve();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> pending_;
    std::size_t idle_ = 0; // threads waiting for a job
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
