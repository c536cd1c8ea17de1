/*
 * Follows settings, image modes, triggers, board commands and register access from the device down
 * to the simulated camera and board. Values arrive through a bound settings object, which passes
 * them on to the device, or through direct device calls. The results are compared with exact log
 * lines and command bytes, so a changed order or an extra write fails a test. Mode rows are kept
 * outside the device by DeviceModeHelper, and WriteCameraSettings picks up a changed row on its
 * next call.
 */
#include <stdexcept>
#include <tuple>

#include "FlyCapDeviceFixture.h"
#include "settings/ExpectError.h"

using namespace flycaptest;
using qortest::ExpectError;

TEST_F(FlyCapDeviceTest, CameraSettingsReachTheCameraAndTheBoardThroughTheBoundSettings)
{
    ConnectWithSettings();
    EXPECT_EQ(settings->GetDevice(), device);
    EXPECT_EQ(device->GetSettings(), settings);

    // An empty list is an expectation too: the row must send nothing to that side.
    struct Case {
        const char* name;
        const char* value;
        Lines cameraLines;
        std::vector<Bytes> boardCommands;
    };
    // The rows share one device and their order matters. The Autoexposure rows expect Shutter
    // value=4.5, which is what the ExposureTime row left on the camera. Only "on" switches
    // automatic exposure on there, while "1" counts as off. LEDPWM "33" is decimal and arrives as
    // 0x21.
    const Case cases[] = {
        {"ExposureTime", "4.5", {"SetFeature Shutter value=4.5 on=1 auto=0 abs=1"}, {}},
        {"Gain", "2.5", {"SetFeature Gain value=2.5 on=1 auto=0 abs=1"}, {}},
        {"Brightness", "7", {"SetFeature Brightness value=7 on=1 auto=0 abs=1"}, {}},
        {"Autoexposure",
         "on",
         {"SetFeature AutoExposure value=0 on=1 auto=1 abs=0", "SetFeature Shutter value=4.5 on=1 auto=1 abs=1"},
         {}},
        {"Autoexposure",
         "1",
         {"SetFeature AutoExposure value=0 on=0 auto=0 abs=0", "SetFeature Shutter value=4.5 on=1 auto=0 abs=1"},
         {}},
        {"LEDPWM", "0x20", {}, {LedPower(0x20)}},
        {"LEDPWM", "33", {}, {LedPower(0x21)}},
        {"BW_Limit", "5", {}, {}},
    };
    for (const Case& c : cases) {
        camera->ClearWriteLog();
        board->ClearCommands();
        // The built-in settings have no "Autoexposure": its handler is reached as the settings
        // object reaches every handler.
        if (std::string(c.name) == "Autoexposure")
            device->UpdateCameraSetting(c.name, c.value);
        else
            settings->Set(std::string("CameraSettings:") + c.name, c.value);
        EXPECT_EQ(CameraLog(), c.cameraLines) << c.name << "=" << c.value;
        EXPECT_EQ(board->Commands(), c.boardCommands) << c.name << "=" << c.value;
    }

    // Settings bound while connected send their sensor mode and LED power.
    board->ClearCommands();
    device->SetSettings(std::make_shared<qor::SensorSettingsImpl>());
    EXPECT_EQ(board->Commands(), (std::vector<Bytes>{kSensorMode0, LedPower(0x10)}));
    // Binding new settings releases the old object, which no longer knows a device.
    EXPECT_FALSE(settings->GetDevice());
}

TEST_F(FlyCapDeviceTest, ExposureOutsideTheLimitsIsRefused)
{
    device = MakeDevice();
    device->Connect();
    // Without settings the range is 0.005 to 7.0 ms. A small excess such as 7.05 is tolerated, 7.2
    // is not. A value below the minimum is reported with the same ExposureAboveMaximum code.
    const std::pair<double, bool> cases[] = {{7.05, true}, {7.2, false}, {0.005, true}, {0.001, false}};
    for (const auto& c : cases) {
        camera->ClearWriteLog();
        if (c.second) {
            device->SetExposureTime(c.first);
            EXPECT_EQ(CameraLog().size(), 1u) << c.first;
        } else {
            EXPECT_EQ(CodeOf([&] { device->SetExposureTime(c.first); }), qor::ExposureAboveMaximum) << c.first;
            // A refused value must be stopped before anything is written to the camera.
            EXPECT_TRUE(CameraLog().empty()) << c.first;
        }
    }

    // With settings the user maximum (20000 us) holds; texts that are no number are refused.
    settings = std::make_shared<qor::SensorSettingsImpl>();
    device->SetSettings(settings);
    // 20000 us is 20 ms, and the same tolerance applies: 20.05 passes and 20.2 is refused.
    settings->Set("CameraSettings:ExposureTime", "20.05");
    EXPECT_EQ(CodeOf([&] { settings->Set("CameraSettings:ExposureTime", "20.2"); }), qor::ExposureAboveMaximum);
    // The number conversion error comes out of Set unchanged, not as one of the device's own error
    // codes.
    EXPECT_THROW(settings->Set("CameraSettings:Gain", "loud"), std::invalid_argument);
    EXPECT_THROW(settings->Set("CameraSettings:Brightness", "bright"), std::invalid_argument);

    device->Disconnect();
    // A known setting needs a connection and says so, while an unknown name is ignored even when
    // disconnected.
    EXPECT_EQ(CodeOf([&] { device->UpdateCameraSetting("Gain", "1"); }), qor::DeviceNotConnected);
    device->UpdateCameraSetting("NoSuchSetting", "1");
}

TEST_F(FlyCapDeviceTest, WriteCameraSettingsWritesTheCurrentModeToTheCamera)
{
    ConnectWithSettings();
    device->WriteCameraSettings();
    EXPECT_EQ(
        CameraLog(),
        (Lines{"SetFeature Brightness value=1 on=1 auto=0 abs=1", "SetFeature Gain value=0 on=1 auto=0 abs=1",
               "SetFeature Shutter value=5 on=1 auto=0 abs=1", "SetFeature AutoExposure value=0 on=0 auto=0 abs=0",
               "SetFeature FrameRate value=49 on=0 auto=0 abs=1", "SetImageFormat 0,0 64x32 12bit"}));

    // The settings' rows are in force. Their frame rate (49 per second) gives a frame period no
    // shorter than the longest exposure (20 ms): the rate stays off. A faster mode switches it on.
    qor::CameraSettings row = qor::DeviceModeHelper::GetCamSettings("Regular_28", kUsbModel);
    // 1000 / 51 is about 19.6 ms, shorter than the 20 ms exposure limit, so the rate is switched
    // on. At 49 the period is about 20.4 ms.
    row.framerate = 51;
    row.pixelformat = qor::DeviceModeHelper::PIXEL_FORMAT_RAW8;
    // The whole row was read, changed in two fields and stored again, so its other values stay as
    // they were. No new binding or connect is needed for it to take effect.
    qor::DeviceModeHelper::SetCamSettings("Regular_28", row);
    camera->ClearWriteLog();
    device->WriteCameraSettings();
    const Lines log = CameraLog();
    EXPECT_TRUE(Contains(log, "SetFeature FrameRate value=51 on=1 auto=0 abs=1"));
    // The image format is written last, after the features, and its bit depth follows the row's
    // pixel format.
    EXPECT_EQ(log.back(), "SetImageFormat 0,0 64x32 8bit");
}

TEST_F(FlyCapDeviceTest, ImageFormatsTheCameraCannotTakeAreRefused)
{
    struct Case {
        std::vector<simcam::PixelFormat> formats;
        std::uint32_t width;
        std::string text;
    };
    // The first camera offers only Mono8 while the mode asks for 12 bit. The second offers a 12
    // bit format, but the region is 68 pixels wide on a 64 pixel sensor.
    const Case cases[] = {
        {{simcam::PixelFormat::Mono8}, kWidth, "The pixel format 0x80000 is not supported"},
        {{simcam::PixelFormat::Mono12Packed}, kWidth + 4, "Format 7 validation failed"},
    };
    for (const Case& c : cases) {
        // The old device goes before its camera is taken off the bus and a new one is built.
        device.reset();
        simcam::Bus::Instance().Clear();
        simcam::CameraSpec spec = Spec();
        spec.pixelFormats = c.formats;
        camera = AddCamera(spec);
        device = MakeDevice();
        device->SetSettings(std::make_shared<qor::SensorSettingsImpl>());
        // The region is given as x offset, y offset, width, height and a reserved value.
        device->SetCamSettings("Regular_28", qor::CamSettings{0, 0, c.width, kHeight, 0});
        device->Connect();
        camera->ClearWriteLog();
        ExpectError([&] { device->WriteCameraSettings(); }, qor::Generic, c.text);
        EXPECT_FALSE(Contains(CameraLog(), "SetImageFormat 0,0 64x32 12bit"));
    }
}

TEST_F(FlyCapDeviceTest, AGigECameraTakesItsRegionThroughItsImageSettings)
{
    simcam::Bus::Instance().Clear();
    camera = AddCamera(Spec(kGigEModel, simcam::InterfaceType::GigE));
    device = MakeDevice(FlyCapture2::INTERFACE_GIGE);
    device->SetSettings(std::make_shared<qor::SensorSettingsImpl>());
    // The region just fits the sensor: 4 + 60 = 64 columns and 2 + 30 = 32 rows.
    device->SetCamSettings("Regular_28", qor::CamSettings{4, 2, kWidth - 4, kHeight - 2, 0});
    device->Connect();
    camera->ClearWriteLog();
    device->WriteCameraSettings();
    EXPECT_EQ(CameraLog().back(), "SetImageFormat 4,2 60x30 12bit");

    // 8 + 64 = 72 columns do not fit into 64, so the camera itself refuses, and the error text
    // names the call that failed.
    device->SetCamSettings("Regular_28", qor::CamSettings{8, 0, kWidth, kHeight, 0});
    ExpectError([&] { device->WriteCameraSettings(); }, qor::CommunicationError,
                "Error in communication part: Image settings not supported by the camera; "
                "camera.SetGigEImageSettings(imgSettings)");
}

TEST_F(FlyCapDeviceTest, ModesSelectTheSensorModeAndTheirRegion)
{
    device = MakeDevice();
    settings = std::make_shared<qor::SensorSettingsImpl>();
    device->SetSettings(settings);
    const qor::CameraSettings before = qor::DeviceModeHelper::GetCamSettings("HS2_16", kUsbModel);
    // The region is stored under the mode's name before that mode is selected. GetCamSettings
    // without arguments then finds it through the Mode setting.
    device->SetCamSettings("HS2_16", qor::CamSettings{4, 2, 32, 16, 0});
    settings->Set("StackAcquisition:Mode", "HS2_16");
    const qor::CamSettings region = device->GetCamSettings();
    EXPECT_EQ(
        (std::vector<std::uint32_t>{region.offsetX, region.offsetY, region.width, region.height, region.reserved}),
        (std::vector<std::uint32_t>{4, 2, 32, 16, 0}));
    const qor::CameraSettings after = qor::DeviceModeHelper::GetCamSettings("HS2_16", kUsbModel);
    // Storing a region must replace only the region; the other fields of the mode row keep their
    // values.
    EXPECT_EQ(after.framerate, before.framerate);
    EXPECT_EQ(after.stackimages, before.stackimages);
    EXPECT_EQ(after.pixelformat, before.pixelformat);
    EXPECT_EQ(after.videomode, before.videomode);

    device->Connect();
    // Cleared after Connect, so that only what the two SetupMode calls send is counted. The first
    // sends the command for HS2_16, the second finds the mode unchanged.
    board->ClearCommands();
    device->SetupMode();
    device->SetupMode();
    EXPECT_EQ(board->Commands(), std::vector<Bytes>{kSensorMode2}) << "sent once per change";
}

TEST_F(FlyCapDeviceTest, TriggerStrobeAndFrameCounterAreSwitchedOnTheCamera)
{
    device = MakeDevice();
    device->Connect();
    simcam::TriggerState wired;
    // A source is set on the camera beforehand. It reappears in both trigger lines below, which
    // shows that the device keeps the camera's source and does not choose its own.
    wired.source = 2;
    camera->SetTrigger(wired);
    camera->ClearWriteLog();

    device->SetTrigger();
    device->ResetTrigger();
    device->SetStrobe();
    device->SetImageCounter();
    // The pin direction is set before the strobe values, and each strobe value is a write of its
    // own.
    EXPECT_EQ(CameraLog(),
              (Lines{"SetTrigger on=1 mode=14 source=2 polarity=1 parameter=0",
                     "SetTrigger on=0 mode=14 source=2 polarity=1 parameter=0",
                     "SetFeature GPIO1:Direction value=1 on=1 auto=0 abs=0",
                     "SetFeature Strobe1:Polarity value=1 on=0 auto=0 abs=1",
                     "SetFeature Strobe1:Delay value=0 on=0 auto=0 abs=1",
                     "SetFeature Strobe1:Duration value=0 on=0 auto=0 abs=1", "SetEmbeddedFrameCounter on=1"}));

    // A camera without the counter says so and then fails to embed it.
    device.reset();
    simcam::Bus::Instance().Clear();
    simcam::CameraSpec spec = Spec();
    spec.embedsFrameCounter = false;
    camera = AddCamera(spec);
    device = MakeDevice();
    device->Connect();
    testing::internal::CaptureStdout();
    // CodeOf turns the error into a value, so the output capture started above is still ended by
    // the next line.
    const qor::ErrorType code = CodeOf([&] { device->SetImageCounter(); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Frame Counter not available\n");
    EXPECT_EQ(code, qor::CommunicationError);
}

TEST_F(FlyCapDeviceTest, BoardCommandsWithAValueAndTheSendGate)
{
    device = MakeDevice(FlyCapture2::INTERFACE_USB3, ShortWaits(5s));
    device->Connect();
    // With no acknowledgement the gate stays closed after a command, which makes the unlock below
    // necessary.
    board->SetAckMode(simcam::SerialRegisterBoard::AckMode::Never);
    // Command number 8 goes out as the LED power command with 0x33 as its value byte.
    device->SendSpCommandWithValue(8, 0x33);
    EXPECT_EQ(board->Commands(), std::vector<Bytes>{LedPower(0x33)});

    // The board never acknowledged: only the unlock lets the next command out without waiting.
    device->UnlockSerialPort();
    device->SendSerialPort(qor::SerialPort::Command::SetTriggerSoftware, "");
    EXPECT_EQ(board->Commands(), (std::vector<Bytes>{LedPower(0x33), kSoftwareTrigger}));
    // The second command was not acknowledged either, so its gate is opened as well.
    device->UnlockSerialPort();
}

TEST_F(FlyCapDeviceTest, RegistersAreReadAndWrittenSinglyAndInBlocks)
{
    // A 48 bit address is split into its upper 16 and lower 32 bits: 0xFFFFF0F00104 gives 0xFFFF
    // and 0xF0F00104.
    const std::tuple<unsigned long long, unsigned short, unsigned int> addresses[] = {
        {0xFFFFF0F00104ull, 0xFFFF, 0xF0F00104u}, {0x0ull, 0, 0}, {0xFFFFFFFFFFFFull, 0xFFFF, 0xFFFFFFFFu}};
    for (const auto& [address, high, low] : addresses) {
        // Starting from 1 shows that the zero address really writes both results.
        unsigned short gotHigh = 1;
        unsigned int gotLow = 1;
        qor::DeviceFlyCapImpl::DecomposeAddress(address, gotHigh, gotLow);
        EXPECT_EQ(gotHigh, high);
        EXPECT_EQ(gotLow, low);
    }
    unsigned short high = 0;
    unsigned int low = 0;
    // This is 2 to the power of 48, the first address that no longer fits into 16 + 32 bits.
    EXPECT_THROW(qor::DeviceFlyCapImpl::DecomposeAddress(0x1000000000000ull, high, low), std::runtime_error);

    device = MakeDevice();
    device->Connect();
    // A running link reads registers too and could use up the read failure armed at the end of
    // this test.
    device->GetSerialPort()->Stop(); // the camera's registers are this test's alone
    device->WriteRegister(0x1000u, 0xCAFEu);
    EXPECT_EQ(device->ReadRegister(0x1000u), 0xCAFEu);
    const std::vector<unsigned int> words = {1, 2, 0xDEADBEEF};
    device->WriteRegister(0xFFFFF0F02000ull, words);
    std::vector<unsigned int> read;
    device->ReadRegister(0xFFFFF0F02000ull, read, 3);
    EXPECT_EQ(read, words);
    // The short form is an offset from 0xFFFFF0F00000. Words are 4 bytes apart, so the third word
    // of the block written at offset 0x2000 is at 0x2008.
    EXPECT_EQ(device->ReadRegister(0x2008u), 0xDEADBEEFu);

    camera->FailNext(simcam::Operation::ReadRegister);
    EXPECT_EQ(CodeOf([&] { device->ReadRegister(0x1000u); }), qor::CommunicationError);
}
