#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "qor/Export.h"

namespace qor {

// Keeps the buffers of released large images for the next images of the same size. A camera
// stream allocates and frees images of one size at a high rate; fresh buffers cost the system a
// page fault and a page clear per 4 KiB (about 5 ms per 10 MB here, more than converting the
// pixels), a reused buffer costs nothing. Buffers below kMinPooledBytes, and any beyond the limit
// of idle bytes, go straight back to the heap. Thread-safe: buffers are released on whichever
// thread drops the last reference.
class QOR_API PixelBufferPool : public cv::MatAllocator {
public:
    static constexpr std::size_t kMinPooledBytes = std::size_t(1) << 20;
    // Room for about two 28-frame stacks of 2448 x 2048 frames with their matrices.
    static constexpr std::size_t kDefaultIdleLimit = std::size_t(1) << 30;

    // Deleter of a pooled buffer: hands it back to its pool.
    struct Return {
        const PixelBufferPool* pool = nullptr;
        std::size_t bytes = 0;
        void operator()(unsigned char* buffer) const;
    };
    using Buffer = std::unique_ptr<unsigned char[], Return>;

    explicit PixelBufferPool(std::size_t idleLimit = kDefaultIdleLimit);
    // Frees the idle buffers; every buffer and matrix of the pool must have been released.
    ~PixelBufferPool() override;
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // The pool of the library's images; it lives until the process ends.
    static PixelBufferPool& Instance();

    // An uninitialised buffer of `bytes` bytes.
    Buffer Take(std::size_t bytes) const;
    // An uninitialised matrix whose buffer comes from the pool.
    cv::Mat CreateMat(int rows, int cols, int type) const;
    std::size_t IdleBytes() const;

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usageFlags) const override;
    bool allocate(cv::UMatData* data, cv::AccessFlag accessFlags, cv::UMatUsageFlags usageFlags) const override;
    void deallocate(cv::UMatData* data) const override;

private:
    unsigned char* Acquire(std::size_t bytes) const;
    void Release(unsigned char* buffer, std::size_t bytes) const;

    const std::size_t idleLimit_;
    mutable std::mutex mutex_;
    mutable std::map<std::size_t, std::vector<unsigned char*>> idle_; // by size
    mutable std::size_t idleBytes_ = 0;
};

} // namespace qor
