/*
 * Drives a device over a simulated camera and board through its setters and its settings object,
 * then checks what arrived by reading camera nodes, the camera's write log and the commands the
 * board received. Each test connects the device before acting on it; the one that needs another
 * maximum exposure replaces the board settings before that. Settings and setters take exposure in
 * milliseconds while the camera node holds microseconds, so expected values differ by a factor of
 * 1000.
 */
#include "DeviceSpinFixture.h"

#include "core/ExceptionImpl.h"

namespace spintest {
namespace {

namespace f = simcam::feature;

TEST_F(DeviceSpinTest, BoardSettingsReachTheSettingsAndGetInfo)
{
    ConnectDevice();
    // The board's maximum is kept as text in microseconds, and the device turns it into
    // milliseconds: 7000 becomes 7.0.
    EXPECT_EQ(Settings().GetUserSetting("settings:exposuretime", "max", false), "7000");
    EXPECT_DOUBLE_EQ(device->MaxExposureTime(), 7.0);
    std::string text;
    const int length = device->GetInfo(text, "XML");
    EXPECT_EQ(length, static_cast<int>(text.size()));
    EXPECT_NE(text.find("<exposuretime>"), std::string::npos);
    EXPECT_GT(device->GetInfo(text, "factory"), 0);
    EXPECT_NE(text.find("<ordernumber>QX1</ordernumber>"), std::string::npos);
}

TEST_F(DeviceSpinTest, CameraSettingsOfTheSettingsReachCameraAndBoard)
{
    ConnectDevice();
    Settings().Set("CameraSettings:ExposureTime", "4.5");
    EXPECT_DOUBLE_EQ(NodeValue<double>(f::ExposureTime), 4500.0);
    Settings().Set("CameraSettings:Gain", "2.5");
    EXPECT_DOUBLE_EQ(NodeValue<double>(f::Gain), 2.5);
    Settings().Set("CameraSettings:Brightness", "1.25");
    EXPECT_DOUBLE_EQ(NodeValue<double>(f::Brightness), 1.25);
    // Both forms of the LED power text.
    Settings().Set("CameraSettings:LEDPWM", "0x20");
    Settings().Set("CameraSettings:LEDPWM", "33");
    // "0x20" is read as hexadecimal, 2 * 16 = 32, and "33" as decimal; the board gets decimal text
    // for both.
    EXPECT_TRUE(BoardReceived("SetLEDPower=32"));
    EXPECT_TRUE(BoardReceived("SetLEDPower=33"));

    // The internal settings hold no "Autoexposure"; its handler is reached by name.
    for (const std::string on : {"on", "1"}) {
        device->UpdateCameraSetting("Autoexposure", on);
        EXPECT_EQ(NodeValue<std::int64_t>(f::ExposureAuto), 2) << on;
        // Ignored while automatic exposure is on, even out of range.
        Settings().Set("CameraSettings:ExposureTime", "100");
        // The node still holds the 4.5 ms written at the start of the test, in the second pass
        // too.
        EXPECT_DOUBLE_EQ(NodeValue<double>(f::ExposureTime), 4500.0);
        // Switching off resets the node to 0, so the next spelling has to switch it on by itself.
        device->UpdateCameraSetting("Autoexposure", "off");
        EXPECT_EQ(NodeValue<std::int64_t>(f::ExposureAuto), 0);
    }
}

TEST_F(DeviceSpinTest, AutomaticExposureIsWrittenOnlyOnAChange)
{
    ConnectDevice();
    // Connecting may write nodes as well; clearing the log leaves only the two calls below to be
    // counted.
    simulated->ClearWriteLog();
    device->SetAutoExposure(true);
    device->SetAutoExposure(true);
    const auto log = simulated->WriteLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "SetNode ExposureAuto 2 Continuous"), 1) << log.size();
}

TEST_F(DeviceSpinTest, ExposureIsCheckedAgainstTheRangeWithATenthOfAMillisecondAboveTheMaximum)
{
    ConnectDevice();
    const struct {
        double ms;
        bool accepted;
    } cases[] = {{0.005, false}, {0.008, true}, {7.0, true}, {7.05, true}, {7.2, false}};
    // The upper limit is 7.0 + 0.1 = 7.1 ms, so 7.05 passes and 7.2 does not. The lower limit lies
    // between 0.005 and 0.008 ms and has no such margin tested.
    for (const auto& row : cases) {
        const int code = CodeOf([&] { device->SetExposureTime(row.ms); });
        // An accepted row expects -1, the result for a call that throws nothing. A time that is
        // too short is refused with the same code as one that is too long.
        EXPECT_EQ(code, row.accepted ? -1 : qor::ExposureAboveMaximum) << row.ms;
        if (row.accepted) {
            // A value within the margin is written as given, not cut to the maximum: 7.05 ms
            // arrives as 7050.
            EXPECT_DOUBLE_EQ(NodeValue<double>(f::ExposureTime), row.ms * 1000.0) << row.ms;
        }
    }
}

TEST_F(DeviceSpinTest, CameraSettingsOfTheModeAreWritten)
{
    ConnectDevice();
    Settings().Set("CameraSettings:ExposureTime", "2");
    Settings().Set("CameraSettings:BW_Limit_Enabled", "off");
    device->WriteCameraSettings();
    EXPECT_EQ(NodeValue<std::int64_t>(f::PixelFormat), 11); // the mode's 12-bit packed pixels
    EXPECT_EQ(NodeValue<std::int64_t>(f::Width), kWidth);
    EXPECT_EQ(NodeValue<std::int64_t>(f::Height), kHeight);
    EXPECT_EQ(NodeValue<std::int64_t>(f::BinningHorizontal), 1);
    EXPECT_EQ(NodeValue<std::int64_t>(f::AdcBitDepth), 2);
    EXPECT_FALSE(NodeValue<bool>(f::GammaEnable));
    EXPECT_FALSE(NodeValue<bool>(f::IspEnable));
    EXPECT_FALSE(NodeValue<bool>(f::Sharpening));
    EXPECT_DOUBLE_EQ(NodeValue<double>(f::Brightness), 0.0);
    EXPECT_DOUBLE_EQ(NodeValue<double>(f::ExposureTime), 2000.0);
    EXPECT_EQ(NodeValue<std::int64_t>(f::ThroughputLimit), 125000000); // the limit is off: its maximum
    EXPECT_EQ(NodeValue<std::int64_t>(f::TriggerSource), 3);
    EXPECT_EQ(NodeValue<std::int64_t>(f::TriggerOverlap), 1);
    // These values are checked in the log because its lines name the counter each one was written
    // for.
    for (const char* line :
         {"SetNode CounterEventSource[Counter0] 2 FrameTrigger",
          "SetNode CounterEventSource[Counter1] 16 ExposureStart", "SetNode CounterDuration[Counter1] 65520",
          "SetNode CounterTriggerSource[Counter1] 15 AcquisitionActive"})
        EXPECT_TRUE(Logged(line)) << line;
}

TEST_F(DeviceSpinTest, ThroughputLimitFollowsTheConfiguredRateOrTheModesNeed)
{
    // Must come before connecting, so that the device takes up 1000 microseconds, the 1 ms maximum
    // used in the calculation below.
    SetBoardSettings(identity, "1000");
    ConnectDevice();
    Settings().Set("CameraSettings:ExposureTime", "0.5");
    Settings().Set("CameraSettings:BW_Limit_Enabled", "on");
    Settings().Set("CameraSettings:BW_Limit", "100");
    device->WriteCameraSettings();
    // The configured rate is in megabits per second and the node in bytes: 100 * 1000000 / 8 =
    // 12500000.
    EXPECT_EQ(NodeValue<std::int64_t>(f::ThroughputLimit), 12500000);

    // 64 x 48 pixels of 1.5 bytes with 20 % margin per 1 ms maximum exposure plus 2 ms.
    Settings().Set("CameraSettings:BW_Limit", "0");
    device->WriteCameraSettings();
    // 64 * 48 * 1.5 = 4608 bytes, with the margin 5529.6; divided by 0.003 s this is 1843200 bytes
    // per second. The tolerance of 1 allows for rounding to an integer.
    EXPECT_NEAR(static_cast<double>(NodeValue<std::int64_t>(f::ThroughputLimit)), 1843200.0, 1.0);

    // More than the link carries, configured or needed, gets the link's maximum.
    simulated->Nodes().SetRange(f::ThroughputLimit, 1000, 1000000);
    // BW_Limit is still 0 here, so the needed 1843200 is what exceeds the new maximum; the second
    // write tries the configured 12500000.
    device->WriteCameraSettings();
    EXPECT_EQ(NodeValue<std::int64_t>(f::ThroughputLimit), 1000000);
    Settings().Set("CameraSettings:BW_Limit", "100");
    device->WriteCameraSettings();
    EXPECT_EQ(NodeValue<std::int64_t>(f::ThroughputLimit), 1000000);

    // Setting the text raises no error; it fails only when the camera settings are written and the
    // rate has to be a number.
    Settings().Set("CameraSettings:BW_Limit", "fast");
    EXPECT_THROW(device->WriteCameraSettings(), std::invalid_argument);
}

// Changes nothing but the model name, so a different result comes from the name alone.
class DeviceSpinBlackflyTest : public DeviceSpinTest {
    void AdjustSpec(simcam::CameraSpec& spec) override { spec.model = "Blackfly S BFS-PGE-50S5M"; }
};

TEST_F(DeviceSpinBlackflyTest, BlackflyCameraGetsNoAdcDepth)
{
    ConnectDevice();
    Settings().Set("CameraSettings:BW_Limit_Enabled", "off");
    device->WriteCameraSettings();
    // The same call leaves 2 here for the fixture's usual camera.
    EXPECT_EQ(NodeValue<std::int64_t>(f::AdcBitDepth), 1);
    EXPECT_EQ(NodeValue<std::int64_t>(f::Width), kWidth);
}

TEST_F(DeviceSpinTest, TriggerStrobeAndHeartbeat)
{
    ConnectDevice();
    device->SetTrigger();
    EXPECT_EQ(NodeValue<std::int64_t>(f::TriggerMode), 1);
    // SetTrigger has written to the camera, so the log must be emptied before the three calls that
    // may write nothing.
    simulated->ClearWriteLog();
    device->SetStrobe();
    device->SetImageCounter();
    device->SetBandwidthLimit();
    EXPECT_TRUE(simulated->WriteLog().empty());
    device->ResetTrigger();
    EXPECT_EQ(NodeValue<std::int64_t>(f::TriggerMode), 0);

    device->SetCameraHeartbeatTimeout(5000);
    EXPECT_EQ(NodeValue<std::int64_t>(f::HeartbeatTimeout), 5000);
    device->SetCameraHeartbeatTimeoutEnable(false);
    // The node is a disable flag, so the argument arrives inverted: false sets it, true clears it.
    EXPECT_TRUE(NodeValue<bool>(f::HeartbeatDisable));
    device->SetCameraHeartbeatTimeoutEnable(true);
    EXPECT_FALSE(NodeValue<bool>(f::HeartbeatDisable));
}

TEST_F(DeviceSpinTest, ModeRegionIsTheCurrentModesRow)
{
    ConnectDevice();
    qor::CamSettings region;
    region.offsetX = 0;
    region.offsetY = 0;
    region.width = 32;
    region.height = 16;
    device->SetCamSettings("Regular_16", region);
    Settings().Set("StackAcquisition:Mode", "Regular_16");
    // GetCamSettings takes no mode name; it finds the row through the StackAcquisition:Mode
    // setting, which is why that is set first.
    const qor::CamSettings read = device->GetCamSettings();
    EXPECT_EQ(read.width, 32u);
    EXPECT_EQ(read.height, 16u);
    EXPECT_EQ(read.reserved, 0u);
    // The new mode reaches the board when the mode is set up again.
    device->SetupMode();
    EXPECT_TRUE(BoardReceived("SetAcquisitionMode=3"));
}

} // namespace
} // namespace spintest
