#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Mirelta3D.h"
#include "ScannerFixture.h"
#include "device/ScriptedCamera.h"
#include "scanner/ScannerRegistry.h"
#include "settings/DeviceModeHelper.h"
#include "simcam/PixelPacking.h"

namespace qortest {
namespace {

// A scripted camera a scanner can connect to: its board check passes and it counts as another
// scanner's only while connected.
class ConnectableCamera : public ScriptedCamera {
public:
    void Connect(const char*, const char*) override { connected = true; }
    void Disconnect() override { connected = false; }
    bool Connected() const override { return connected && ScriptedCamera::Connected(); }
    bool CheckBoardAddress(const std::string&, const std::string&, int& serial, int) override
    {
        serial = static_cast<int>(kSerial);
        return true;
    }

    std::atomic<bool> connected{false};
};

// The C API's stack export over two connected scripted cameras that deliver their patterns in
// order (the export copies the frames in the order they arrived).
class ScannerImageStackTest : public CApiScannerTest<> {
protected:
    ScannerImageStackTest()
    {
        qor::DeviceModeHelper::SetCamSettingsLoaded(true);
        backend->devices = {first, second};
        for (ConnectableCamera* camera : {first.get(), second.get()})
            camera->SetScript(ScriptedCamera::Script().InOrder());
    }

    const std::shared_ptr<ConnectableCamera> first = std::make_shared<ConnectableCamera>();
    const std::shared_ptr<ConnectableCamera> second = std::make_shared<ConnectableCamera>();
};

TEST_F(ScannerImageStackTest, CopiesEachFrameOfItsOwnDeviceIntoItsSlot)
{
    constexpr std::uint32_t kFrames = 28;
    constexpr std::size_t kPixels = ScriptedCamera::kWidth * ScriptedCamera::kHeight;
    constexpr std::size_t kStackBytes = kFrames * kPixels * 2;
    constexpr std::size_t kGuard = 64;
    constexpr unsigned char kUnwritten = 0xCD;
    constexpr unsigned char kGuardByte = 0xA5;

    void* firstHandle = Mirelta3D_Connect("127.0.0.1", "4000", 0);
    void* secondHandle = Mirelta3D_Connect("127.0.0.1", "4000", 0);
    ASSERT_EQ(firstHandle, static_cast<qor::IDevice*>(first.get()));
    ASSERT_EQ(secondHandle, static_cast<qor::IDevice*>(second.get()));

    std::vector<unsigned char> buffer(kStackBytes + kGuard, kGuardByte);
    std::memset(buffer.data(), kUnwritten, kStackBytes);
    EXPECT_EQ(Mirelta3D_GetImageStack(secondHandle, buffer.data(), kFrames), 0);
    EXPECT_EQ(second->triggers, 1u);
    EXPECT_EQ(first->triggers, 0u);

    // Slot i holds the 12-bit values of the camera's frame of pattern i from trigger 1.
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const qor::IFramePtr delivered = ScriptedCamera::MakeFrame(i, 1);
        std::vector<std::uint16_t> expected(kPixels);
        simcam::Unpack12(static_cast<const std::uint8_t*>(delivered->GetData()), delivered->GetDataSize(),
                         expected.data(), 0);
        std::vector<std::uint16_t> slot(kPixels);
        std::memcpy(slot.data(), buffer.data() + i * kPixels * 2, kPixels * 2);
        EXPECT_EQ(slot, expected) << "slot " << i;
    }
    const std::vector<unsigned char> guard(buffer.begin() + kStackBytes, buffer.end());
    EXPECT_EQ(guard, std::vector<unsigned char>(kGuard, kGuardByte));

    EXPECT_EQ(Mirelta3D_Disconnect(firstHandle), 0);
    EXPECT_EQ(Mirelta3D_Disconnect(secondHandle), 0);
}

} // namespace
} // namespace qortest
