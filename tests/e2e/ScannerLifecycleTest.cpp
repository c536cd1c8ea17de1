#include "SimSensorScanner.h"

#include <vector>

namespace e2e {
namespace {

using ScannerLifecycleTest = SimSensorScannerTest;

// The board's reply never comes, and the link's wait closes the link: the read answers -4 (no
// empty answer with 0), the status has lost its connected bit, and so do the reads after it.
TEST_F(ScannerLifecycleTest, AReadWhoseLinkWentDownAnswersNotConnected)
{
    StartSimSensor({kSpinnaker});
    void* handle = Connect(kSpinnaker);
    ASSERT_NE(handle, nullptr);
    int result = 0;
    EXPECT_FALSE(Read(handle, "GetFirmwareVersion", &result).empty());
    ASSERT_EQ(result, 0);

    simsensor->Command("fault " + std::to_string(kSpinnaker.serial) + " no-reply GetFirmwareVersion");
    EXPECT_EQ(Read(handle, "GetFirmwareVersion", &result), "");
    EXPECT_EQ(result, -4);
    int status = 0;
    ASSERT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
    EXPECT_EQ(status & 1, 0);
    EXPECT_EQ(Read(handle, "GetHardwareVersion", &result), "");
    EXPECT_EQ(result, -4);
}

// The raw image stack call grabs with a grabber of its own. While the scanner's acquisition runs,
// the scanner's grabber holds the camera, so the call is refused and the scanner's own triggers go
// on working.
TEST_F(ScannerLifecycleTest, TheImageStackCallIsRefusedWhileTheScannersAcquisitionRuns)
{
    StartSimSensor({kSpinnaker});
    void* handle = Connect(kSpinnaker);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(LoadDatabase(handle, kSpinnaker), 0);
    ASSERT_EQ(TriggerStack(handle), 0);
    std::vector<unsigned char> buffer(28u * kSpinnaker.width * kSpinnaker.height * 2u);
    EXPECT_EQ(Mirelta3D_GetImageStack(handle, buffer.data(), 28), -30);
    EXPECT_EQ(Mirelta3D_WriteData(handle, "SetTriggerSoftware"), 0);

    // Stopped, the call grabs; the scanner's acquisition starts again afterwards and triggers.
    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetAcquisitionStart=0"), 0);
    EXPECT_EQ(Mirelta3D_GetImageStack(handle, buffer.data(), 28), 0);
    EXPECT_EQ(TriggerStack(handle), 0);
}

} // namespace
} // namespace e2e
