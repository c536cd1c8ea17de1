/*
 * Exercises a pool that keeps released pixel buffers for reuse, by tracking buffer addresses and
 * the number of idle bytes. Buffers come from Take directly or through CreateMat, and return to
 * the pool when their last owner lets go.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/PixelBufferPool.h"

using qor::PixelBufferPool;

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

} // namespace

TEST(PixelBufferPool, ReleasedBuffersServeTheNextOfTheirSize)
{
    PixelBufferPool pool(8 * kMiB);
    PixelBufferPool::Buffer first = pool.Take(2 * kMiB);
    unsigned char* const address = first.get();
    first[2 * kMiB - 1] = 7;
    first.reset();
    EXPECT_EQ(pool.IdleBytes(), 2 * kMiB);

    const PixelBufferPool::Buffer other = pool.Take(3 * kMiB);
    EXPECT_NE(other.get(), address) << "another size";
    const PixelBufferPool::Buffer again = pool.Take(2 * kMiB);
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(pool.IdleBytes(), 0u);
}

TEST(PixelBufferPool, SmallBuffersAndThoseBeyondTheIdleLimitGoBackToTheHeap)
{
    PixelBufferPool pool(3 * kMiB);
    pool.Take(PixelBufferPool::kMinPooledBytes - 1).reset();
    EXPECT_EQ(pool.IdleBytes(), 0u);

    PixelBufferPool::Buffer a = pool.Take(2 * kMiB), b = pool.Take(2 * kMiB);
    // The first release leaves 2 MiB idle. The second would make 4, above the limit of 3, so that
    // buffer is freed instead.
    a.reset();
    b.reset();
    EXPECT_EQ(pool.IdleBytes(), 2 * kMiB);
}

TEST(PixelBufferPool, AMatrixReturnsItsBufferWithItsLastReference)
{
    PixelBufferPool pool(8 * kMiB);
    cv::Mat mat = pool.CreateMat(1024, 1024, CV_16U);
    ASSERT_TRUE(mat.isContinuous());
    EXPECT_EQ(mat.step[0], 2048u);
    mat.setTo(4095);
    const uchar* const address = mat.data;
    cv::Mat header = mat;
    const cv::Mat deep = mat.clone();
    mat.release();
    EXPECT_EQ(pool.IdleBytes(), 0u) << "a header still refers to it";
    EXPECT_EQ(deep.at<std::uint16_t>(1023, 1023), 4095);
    header.release();
    EXPECT_EQ(pool.IdleBytes(), 2 * kMiB);

    // Another shape with the same byte count, 2048 x 512 x 2 = 2 MiB, so the returned buffer fits.
    const cv::Mat next = pool.CreateMat(2048, 512, CV_16U);
    EXPECT_EQ(next.data, address);
}
