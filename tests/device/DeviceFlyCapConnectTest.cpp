/*
 * Connects and disconnects a camera device against a simulated camera bus and a simulated board. A
 * test builds the device, drives it through connect, capture or disconnect, and compares two
 * records: the camera's log from CameraLog() and the bytes the board received. Both records
 * accumulate, so they are cleared just before the step being measured. Failures are armed with
 * FailNext ahead of the call that should meet them, and the checks afterwards show what is still
 * connected.
 */
#include <boost/filesystem/operations.hpp>

#include "FlyCapDeviceFixture.h"
#include "settings/ExpectError.h"
#include "support/TempDir.h"

using namespace flycaptest;
using qortest::ExpectError;

TEST_F(FlyCapDeviceTest, ConstructionReadsTheCameraAndLeavesItDisconnected)
{
    device = MakeDevice();
    // The constructor connects only long enough to read the camera, so the model, serial and
    // limits below must be answerable while disconnected.
    EXPECT_EQ(CameraLog(), (Lines{"Connect", "Disconnect"}));
    EXPECT_FALSE(device->Connected());
    EXPECT_EQ(device->GetModelName(), kUsbModel);
    EXPECT_EQ(device->Serial(), kSerial);
    EXPECT_EQ(device->Vendor(), qor::SerialPort::DeviceVendor::FlyCapture);
    EXPECT_DOUBLE_EQ(device->MaxExposureTime(), 7.0);
    EXPECT_DOUBLE_EQ(device->MinExposureTime(), 0.005);
    EXPECT_TRUE(board->Commands().empty());
}

TEST_F(FlyCapDeviceTest, CamerasThisDeviceCannotDriveAreRefused)
{
    struct Case {
        const char* model;
        simcam::Operation failing;
        qor::ErrorType code;
        std::string text;
    };
    // The first two rows arm a Retrieve failure, but the expected texts show that the model itself
    // is refused. Only the last row expects the armed failure to surface.
    const Case cases[] = {
        {"Oryx ORX-10G-51S5M", simcam::Operation::Retrieve, qor::Generic, "Unsupported device"},
        {"Nocam 1", simcam::Operation::Retrieve, qor::Generic, "Unsupported sensor type Nocam 1"},
        {kUsbModel, simcam::Operation::CameraInfo, qor::CommunicationError,
         "Error in communication part: Simulated failure of CameraInfo"},
    };
    for (const Case& c : cases) {
        // Emptying the bus leaves the row's own camera as the only one on it.
        simcam::Bus::Instance().Clear();
        camera = AddCamera(Spec(c.model));
        camera->FailNext(c.failing);
        ExpectError([] { MakeDevice(); }, c.code, c.text);
        // A constructor that throws must still have let go of the camera.
        EXPECT_FALSE(camera->Connected()) << c.model;
    }
}

TEST_F(FlyCapDeviceTest, ConnectStartsTheBoardLinkAndSendsTheLedPowerInBothForms)
{
    device = MakeDevice();
    device->Connect();
    EXPECT_TRUE(device->Connected());
    EXPECT_TRUE(board->Commands().empty()) << "no settings bound: no LED power";
    device->Disconnect();

    const std::pair<const char*, std::uint8_t> forms[] = {{"0x10", 0x10}, {"16", 0x10}, {"0x2A", 0x2A}};
    for (const auto& form : forms) {
        // Released first, because a plain assignment would build the new device while the old one
        // still exists.
        device.reset();
        device = MakeDevice();
        settings = std::make_shared<qor::SensorSettingsImpl>();
        // Set before binding, so the value is only stored and the later Connect has to send it.
        // Both "0x10" and "16" arrive as byte 0x10.
        settings->Set("CameraSettings:LEDPWM", form.first);
        device->SetSettings(settings);
        board->ClearCommands();
        device->Connect();
        EXPECT_EQ(board->Commands(), std::vector<Bytes>{LedPower(form.second)}) << form.first;
    }

    // Connected: a further connect, with or without an address, changes nothing.
    camera->ClearWriteLog();
    device->Connect();
    device->Connect("127.0.0.1", "5000");
    EXPECT_TRUE(CameraLog().empty());
    EXPECT_EQ(board->Commands().size(), 1u);

    // The started link reports the board's stack-finished numbers.
    std::atomic<unsigned> finished{0};
    device->SetOnStackFinished([&](unsigned int number) { finished = number; });
    board->SendWord(7);
    EXPECT_TRUE(Eventually([&] { return finished == 7; }));
}

TEST_F(FlyCapDeviceTest, BoardOperationsWithoutMeaningHereAnswerFixedValues)
{
    ConnectWithSettings();
    // The database path points at an empty folder, so a download that did write something would
    // show up in the is_empty check.
    const qortest::TempDir folder;
    settings->SetSensorDatabasePath(folder.path().string());
    std::string text = "untouched";
    int serial = 3;
    EXPECT_EQ(device->GetInfo(text, "XML"), 0);
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(device->CheckBoardAddress("127.0.0.1", "1", serial, 10));
    EXPECT_EQ(serial, 3);
    EXPECT_EQ(device->GetTemperature(), "-1.0");
    EXPECT_EQ(device->UploadDatabase("SDB_1_2.bin"), 0);
    device->DownloadSensorDatabase();
    device->DownloadSensorDatabase(folder.path().string());
    device->CancelSensorDatabaseDonwload();
    device->SetProgressCallback([](unsigned short) { ADD_FAILURE() << "no transfer has progress"; });
    device->SetCameraHeartbeatTimeout(100);
    device->SetCameraHeartbeatTimeoutEnable(true);
    device->SetBandwidthLimit();
    EXPECT_TRUE(boost::filesystem::is_empty(folder.path()));
    EXPECT_TRUE(board->Commands().empty());
    EXPECT_TRUE(CameraLog().empty());
}

TEST_F(FlyCapDeviceTest, AFailureAfterTheCameraConnectedLeavesNothingConnected)
{
    device = MakeDevice();
    device->SetSettings(std::make_shared<qor::SensorSettingsImpl>());
    camera->ClearWriteLog();
    camera->FailNext(simcam::Operation::ReadRegister); // the link's first read, at its start
    EXPECT_EQ(CodeOf([&] { device->Connect(); }), qor::CommunicationError);
    EXPECT_FALSE(device->Connected());
    // The camera was already connected when the link failed to start, so Connect has to undo that
    // step before passing the error on.
    EXPECT_EQ(CameraLog(), (Lines{"Connect", "Disconnect"}));
    EXPECT_TRUE(board->Commands().empty());

    // The next connect is a whole one.
    device->Connect();
    EXPECT_TRUE(device->Connected());
    EXPECT_EQ(board->Commands(), std::vector<Bytes>{LedPower(0x10)});
}

TEST_F(FlyCapDeviceTest, DisconnectStopsCaptureStreamingAndCameraAndAReconnectWorks)
{
    ConnectWithSettings();
    device->StartCapture();
    device->SetStreaming(true);
    device->Disconnect();
    EXPECT_FALSE(device->Connected());
    EXPECT_FALSE(camera->Capturing());
    EXPECT_EQ(board->Commands(), (std::vector<Bytes>{kAcquisitionStart, kAcquisitionStop}));
    // Capture has to stop before the camera is disconnected, and the board gets its own stop
    // command as well.
    EXPECT_EQ(CameraLog(), (Lines{"StartCapture", "StopCapture", "Disconnect"}));
    device->Disconnect(); // nothing left to do

    board->ClearCommands();
    device->Connect();
    EXPECT_TRUE(device->Connected());
    EXPECT_EQ(board->Commands(), std::vector<Bytes>{LedPower(0x10)});
    device->StartCapture();
    EXPECT_TRUE(device->RetrieveFrame());
}

TEST_F(FlyCapDeviceTest, ACameraThatVanishesIsForgottenAndCanBeConnectedAgain)
{
    ConnectWithSettings();
    FrameRecorder frames;
    StartDelivering(frames);

    simcam::Bus::Instance().Remove(kSerial);
    EXPECT_FALSE(device->Connected());
    EXPECT_EQ(CodeOf([&] { device->RetrieveFrame(); }), qor::CommunicationError);
    device->Disconnect();
    // Counted after the disconnect, so a higher count later has to come from the returned camera.
    const std::size_t delivered = frames.Count();

    // The camera comes back: connect and capture start afresh.
    camera = AddCamera(Spec());
    // The returned camera is a new object with its own board; the old pointer would show none of
    // the new commands.
    board = camera->Board();
    device->Connect();
    EXPECT_TRUE(device->Connected());
    EXPECT_EQ(board->Commands(), std::vector<Bytes>{LedPower(0x10)});
    device->StartCapture();
    EXPECT_TRUE(Eventually([&] { return frames.Count() > delivered; }));
    // The recorder is local while the device belongs to the fixture and outlives it, so it must be
    // unregistered here.
    device->ClearFrameListener(&frames);
}

TEST_F(FlyCapDeviceTest, AfterADisconnectTheCameraRefusedAConnectStartsTheLinkAgain)
{
    ConnectWithSettings();
    camera->FailNext(simcam::Operation::Disconnect);
    EXPECT_EQ(CodeOf([&] { device->Disconnect(); }), qor::CommunicationError);
    ASSERT_TRUE(device->Connected()) << "the camera stayed, the link stopped";

    // Connect does nothing on a device whose link is running, but here the link has stopped while
    // the camera is still connected. It must therefore restart the link and send the LED power
    // again.
    device->Connect();
    EXPECT_EQ(board->Commands(), std::vector<Bytes>{LedPower(0x10)});
    std::atomic<unsigned> finished{0};
    device->SetOnStackFinished([&](unsigned int number) { finished = number; });
    board->SendWord(9);
    EXPECT_TRUE(Eventually([&] { return finished == 9; }));
}
