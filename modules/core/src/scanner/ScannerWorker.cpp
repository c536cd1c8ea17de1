/*
 * Jobs go into one queue, and each thread loops in serve(), taking the oldest job, running it
 * unlocked and passing its value or exception to the future that Start returned. The mutex guards
 * the queue, the idle count and the stop flag.
 */
#include "scanner/ScannerWorker.h"

#include <exception>

ScannerWorker::~ScannerWorker()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which the threads need in order to finish.
    for (std::thread& thread : threads_)
        thread.join();
}

std::future<int> ScannerWorker::Start(std::function<int()> operation)
{
    Job job{std::move(operation), {}};
    std::future<int> result = job.result.get_future();
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(job));
    // A woken thread counts as idle until it takes its job, so two quick calls with one idle
    // thread compare 1 < 2 and start a second thread.
    if (idle_ < pending_.size()) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (...) {
            // The lock is still held, so the last entry is this call's job.
            pending_.pop_back();
            throw;
        }
    }
    wake_.notify_one();
    return result;
}

std::size_t ScannerWorker::ThreadCount() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

void ScannerWorker::serve()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++idle_;
    for (;;) {
        // Bounded by the destructor, which wakes every thread to end it.
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        // Stopping alone does not end a thread: queued jobs are run first, so their futures still
        // get a result.
        if (pending_.empty())
            return;
        Job job = std::move(pending_.front());
        pending_.pop_front();
        --idle_;
        lock.unlock();
        int value = 0;
        std::exception_ptr error;
        try {
            value = job.operation();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        // Waiting again before the caller learns the result, so its next operation finds this thread.
        ++idle_;
        if (error)
            job.result.set_exception(error);
        else
            job.result.set_value(value);
    }
}
