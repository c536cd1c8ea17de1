#include "scanner/ScannerWorker.h"

ScannerWorker::~ScannerWorker()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

std::future<int> ScannerWorker::Start(std::function<int()> operation)
{
    std::packaged_task<int()> task(std::move(operation));
    std::future<int> result = task.get_future();
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(task));
    if (idle_ < pending_.size()) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (...) {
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
    for (;;) {
        ++idle_;
        // Bounded by the destructor, which wakes every thread to end it.
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        --idle_;
        if (pending_.empty())
            return;
        std::packaged_task<int()> task = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        task(); // the task keeps what the operation threw for its future
        lock.lock();
    }
}
