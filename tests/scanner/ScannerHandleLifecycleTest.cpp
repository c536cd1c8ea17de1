#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Mirelta3D.h"
#include "ScannerFixture.h"
#include "qor/IDeviceMgr.h"
#include "qor/IKernel.h"
#include "scanner/ScannerRegistry.h"

namespace qortest {
namespace {

// A scanner that records the mode texts its point-cloud calls were given.
class ModeRecordingScanner : public DeviceInterface {
public:
    using DeviceInterface::DeviceInterface;

    int GetPointcloud(void*, void*, int, const std::string& mode) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        modes.push_back(mode);
        return 0;
    }

    std::mutex mutex;
    std::vector<std::string> modes;
};

// The C API over the test's devices; every connect makes a ModeRecordingScanner.
using ScannerHandleLifecycleTest = CApiScannerTest<ModeRecordingScanner>;

// Two disconnects of one handle at once: one disconnects, the other finds the handle gone, and
// only the first gives up the kernel, so the kernel lives on under the other connected scanner.
TEST_F(ScannerHandleLifecycleTest, TwoDisconnectsOfOneHandleLeaveTheKernelOnce)
{
    const std::weak_ptr<qor::IDeviceMgr> manager = qor::Kernel()->GetDeviceManager();
    void* offline = Mirelta3D_Connect("OfflineMode", "0", 0);
    ASSERT_NE(offline, nullptr);
    // The device's disconnect takes a few milliseconds, so the second call arrives meanwhile.
    device = std::make_shared<OnlineDevice>();
    backend->devices = {device};
    for (int loop = 0; loop < 100; ++loop) {
        SCOPED_TRACE(loop);
        void* online = Mirelta3D_Connect("127.0.0.1", "4000", 0);
        ASSERT_NE(online, nullptr);
        std::promise<void> go;
        const std::shared_future<void> started = go.get_future().share();
        const auto disconnect = [&] {
            started.wait();
            return Mirelta3D_Disconnect(online);
        };
        auto first = std::async(std::launch::async, disconnect);
        auto second = std::async(std::launch::async, disconnect);
        go.set_value();
        std::vector<int> results = {first.get(), second.get()};
        std::sort(results.begin(), results.end());
        ASSERT_EQ(results, (std::vector<int>{-3, 0}));
        ASSERT_EQ(ScannerRegistry::Instance().KernelUsers(), 1);
        ASSERT_FALSE(manager.expired());
        ASSERT_EQ(Mirelta3D_WriteData(offline, "SetGain=2"), 0);
    }
    EXPECT_EQ(Mirelta3D_Disconnect(offline), 0);
    EXPECT_TRUE(manager.expired()); // the last scanner ended it
    EXPECT_EQ(ScannerRegistry::Instance().KernelUsers(), 0);
}

// A null mode is the normal mode "XYZI"; every text is passed on as it is, the empty one too.
TEST_F(ScannerHandleLifecycleTest, ANullPointCloudModeIsTheNormalMode)
{
    void* handle = Mirelta3D_Connect("OfflineMode", "0", 0);
    ASSERT_NE(handle, nullptr);
    PointCloudBuffers buffers{};
    for (const char* mode : {static_cast<const char*>(nullptr), "", "XYZI", "C"})
        EXPECT_EQ(Mirelta3D_GetPointCloud(handle, &buffers, 0, mode, 0), 0);
    EXPECT_EQ(made->modes, (std::vector<std::string>{"XYZI", "", "XYZI", "C"}));
    EXPECT_EQ(Mirelta3D_Disconnect(handle), 0);
}

} // namespace
} // namespace qortest
