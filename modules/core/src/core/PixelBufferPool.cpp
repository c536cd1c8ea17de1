/*
 * Recycles large pixel buffers by exact byte size. CreateMat makes the pool the matrix's
 * allocator, so OpenCV calls allocate for the buffer and deallocate when the last reference goes;
 * Take does the same for plain buffers through the Return deleter. Both ways end in Acquire and
 * Release, which share the idle lists and their byte total under one mutex.
 */
#include "core/PixelBufferPool.h"

namespace qor {

void PixelBufferPool::Return::operator()(unsigned char* buffer) const
{
    if (buffer != nullptr)
        pool->Release(buffer, bytes);
}

PixelBufferPool::PixelBufferPool(std::size_t idleLimit) : idleLimit_(idleLimit) {}

PixelBufferPool::~PixelBufferPool()
{
    for (auto& sized : idle_)
        for (unsigned char* buffer : sized.second)
            cv::fastFree(buffer);
}

PixelBufferPool& PixelBufferPool::Instance()
{
    // Never destroyed: matrices and frames released during the process's exit still return here.
    static PixelBufferPool* const pool = new PixelBufferPool();
    return *pool;
}

unsigned char* PixelBufferPool::Acquire(std::size_t bytes) const
{
    if (bytes >= kMinPooledBytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto sized = idle_.find(bytes);
        // A size's list stays in the map when emptied, so finding it does not mean a buffer is
        // there.
        if (sized != idle_.end() && !sized->second.empty()) {
            unsigned char* buffer = sized->second.back();
            sized->second.pop_back();
            idleBytes_ -= bytes;
            return buffer;
        }
    }
    return static_cast<unsigned char*>(cv::fastMalloc(bytes));
}

void PixelBufferPool::Release(unsigned char* buffer, std::size_t bytes) const
{
    if (bytes >= kMinPooledBytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Idle buffers alone count towards the limit: at 1 GiB and 10,027,008 bytes each, 107 are
        // kept and the next is freed.
        if (idleBytes_ + bytes <= idleLimit_) {
            idle_[bytes].push_back(buffer);
            idleBytes_ += bytes;
            return;
        }
    }
    cv::fastFree(buffer);
}

PixelBufferPool::Buffer PixelBufferPool::Take(std::size_t bytes) const
{
    return Buffer(Acquire(bytes), Return{this, bytes});
}

cv::Mat PixelBufferPool::CreateMat(int rows, int cols, int type) const
{
    cv::Mat mat;
    // Set before create, which asks this allocator for the buffer; the cast is needed because
    // cv::Mat holds a non-const pointer.
    mat.allocator = const_cast<PixelBufferPool*>(this);
    mat.create(rows, cols, type);
    return mat;
}

std::size_t PixelBufferPool::IdleBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return idleBytes_;
}

// Dense steps, the last dimension innermost, as OpenCV's own allocator makes them; a buffer the
// caller brings is left to OpenCV's allocator.
cv::UMatData* PixelBufferPool::allocate(int dims, const int* sizes, int type, void* data, std::size_t* step,
                                        cv::AccessFlag flags, cv::UMatUsageFlags usageFlags) const
{
    if (data != nullptr)
        return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usageFlags);
    // For 2048 rows of 2448 16-bit pixels, step[1] is 2, step[0] is 4896 and the total is
    // 10,027,008 bytes.
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
        if (step != nullptr)
            step[i] = total;
        total *= static_cast<std::size_t>(sizes[i]);
    }
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = Acquire(total);
    // The buffer is later filed under this size by deallocate, so it must equal the size acquired.
    u->size = total;
    return u;
}

bool PixelBufferPool::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const
{
    return data != nullptr;
}

void PixelBufferPool::deallocate(cv::UMatData* data) const
{
    if (data == nullptr)
        return;
    Release(data->origdata, data->size);
    delete data;
}

} // namespace qor
