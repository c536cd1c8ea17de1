/*
 * Checks how a worker hands operations to threads: a finished thread is used again, and an
 * overlapping operation gets another. The last test looks at the same reuse through the C API,
 * where a scanner counts calls per thread and the registry gives access to its worker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "Mirelta3D.h"
#include "ScannerFixture.h"
#include "scanner/ScannerRegistry.h"
#include "scanner/ScannerWorker.h"

namespace qortest {
namespace {

// Bounds the wait in the overlap test, so a worker that runs operations strictly in turn fails
// instead of hanging.
constexpr auto kBound = std::chrono::seconds(20);

TEST(ScannerWorkerTest, OperationsOneAfterTheOtherShareOneThreadThatOutlivesAThrow)
{
    ScannerWorker worker;
    std::thread::id first, second;
    worker
        .Start([&] {
            first = std::this_thread::get_id();
            return 0;
        })
        .get();
    // The exception travels through the future to the caller, and the thread has to survive it to
    // run the next operation.
    std::future<int> failing = worker.Start([]() -> int { throw std::runtime_error("failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(worker
                  .Start([&] {
                      second = std::this_thread::get_id();
                      return 7;
                  })
                  .get(),
              7);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_EQ(worker.ThreadCount(), 1u);
}

TEST(ScannerWorkerTest, AnOperationStartedWhileAnotherRunsGetsAThreadOfItsOwn)
{
    ScannerWorker worker;
    std::promise<void> released;
    // This operation can return 0 only if the second one runs meanwhile and fulfils the promise.
    // Were the second queued behind it, the wait would time out and give -1.
    std::future<int> waiting =
        worker.Start([&] { return released.get_future().wait_for(kBound) == std::future_status::ready ? 0 : -1; });
    std::future<int> releasing = worker.Start([&] {
        released.set_value();
        return 0;
    });
    EXPECT_EQ(releasing.get(), 0);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(worker.ThreadCount(), 2u);
}

// A scanner whose point-cloud call tells how many calls its thread has run.
class ThreadReportingScanner : public DeviceInterface {
public:
    using DeviceInterface::DeviceInterface;

    int GetPointcloud(void*, void*, int, const std::string&) override
    {
        // Each thread has its own counter, so the values 1, 2, 3 can appear only if one thread
        // serves all three calls.
        thread_local int callsOnThisThread = 0;
        callsOfThread = ++callsOnThisThread;
        return 0;
    }

    int callsOfThread = 0;
};

using ScannerWorkerApiTest = CApiScannerTest<ThreadReportingScanner>;

TEST_F(ScannerWorkerApiTest, RepeatedCallsRunOnTheScannersWorkerUntilItDisconnects)
{
    void* handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    ASSERT_NE(handle, nullptr);
    // A weak pointer watches the worker without keeping it alive, which would defeat the expiry
    // check after the disconnect.
    const std::weak_ptr<ScannerWorker> worker = ScannerRegistry::Instance().Worker(handle);
    PointCloudBuffers buffers{};
    for (const int call : {1, 2, 3}) {
        ASSERT_EQ(Mirelta3D_GetPointCloud(handle, &buffers, 0, "XYZI", 0), 0);
        EXPECT_EQ(made->callsOfThread, call);
    }
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
    EXPECT_TRUE(worker.expired()); // its threads joined
}

} // namespace
} // namespace qortest
