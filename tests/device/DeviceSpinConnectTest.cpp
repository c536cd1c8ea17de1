/*
 * Takes a device through construction, board check, connect and disconnect, with a simulated
 * camera on one side and a fake network board on the other. The board check comes first: it starts
 * the serial link and loads the board's settings, and the connect then initialises the camera and
 * configures both sides from those settings. Results are read back from the camera's nodes, from
 * the lines the board received and from the device's settings. The parameterised test at the end
 * breaks the connect at different points and expects camera and link to be released again.
 */
#include "DeviceSpinFixture.h"

#include "core/ExceptionImpl.h"

namespace spintest {
namespace {

TEST_F(DeviceSpinTest, TakesModelAndSerialFromTheTransportLayer)
{
    EXPECT_EQ(device->GetModelName(), "Oryx ORX-10G-51S5M");
    EXPECT_EQ(device->Serial(), kSerial);
    EXPECT_FALSE(device->Connected());
    EXPECT_FALSE(device->GetSerialPort()->Running());
}

// The model check sits in the constructor, so a refused camera yields an error text and no device.
// An empty model name is refused like an unknown one.
TEST_F(DeviceSpinTest, RefusesCamerasThatAreNoSpinnakerSensor)
{
    for (const std::string model : {"Grasshopper3 GS3-U3-23S6M", "Unknown camera", ""}) {
        simcam::CameraSpec spec;
        spec.serial = 900;
        spec.model = model;
        spec.sdk = simcam::Sdk::Spinnaker;
        simcam::Bus::Instance().Add(spec);
        const auto other = Spinnaker::System::GetInstance()->GetCameras().GetBySerial("900");
        EXPECT_EQ(boardtest::ErrorOf([&] { qor::DeviceSpinImpl(other, other->GetTLDeviceNodeMap(), config); }),
                  "Unsupported device")
            << model;
        // The serial is reused in the next round, so this camera has to leave the bus before one
        // with another model takes its place.
        simcam::Bus::Instance().Remove(900);
    }
}

TEST_F(DeviceSpinTest, BoardCheckReadsTheBoardSettingsAndConnectSetsUpCameraAndBoard)
{
    // Both nodes start at non-zero values, so the zeros read after the connect show that the
    // connect wrote them.
    simulated->Nodes().Put(simcam::feature::TestPattern, std::int64_t{1});
    simulated->Nodes().Put(simcam::feature::ExposureAuto, std::int64_t{2});
    int serial = 0;
    ASSERT_TRUE(CheckBoard(serial));
    EXPECT_EQ(serial, static_cast<int>(kSerial));
    EXPECT_TRUE(device->GetSerialPort()->Running());
    EXPECT_EQ(Factory("general", "ordernumber"), "QX1");
    // The list is taken before the connect, so it shows what the check alone sent. Its first two
    // lines are pinned; further lines may follow them.
    const auto order = board.Received();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "ReadUserSettings");
    EXPECT_EQ(order[1], "ReadFactorySettings");
    // A passed check leaves the link running but does not count as connected; that takes the
    // camera too.
    EXPECT_FALSE(device->Connected());

    device->Connect();
    EXPECT_TRUE(device->Connected());
    EXPECT_EQ(Settings().Get("CommandAddress:Ip"), "127.0.0.1");
    EXPECT_EQ(Settings().Get("CommandAddress:Port"), Port());
    EXPECT_EQ(device->SensorSerial(), 1234u);
    EXPECT_TRUE(BoardReceived("SetAcquisitionMode=1"));
    EXPECT_TRUE(BoardReceived("SetLEDPower=16"));
    EXPECT_EQ(NodeValue<std::int64_t>(simcam::feature::TestPattern), 0);
    EXPECT_EQ(NodeValue<std::int64_t>(simcam::feature::ExposureAuto), 0);
    EXPECT_EQ(NodeValue<std::int64_t>(simcam::feature::GainAuto), 0);
}

// The fixture stores a range of 100.0, so one doubling gives 200.000000. A second doubling of the
// same loaded settings would give 400.000000, which is what the repeated connects here would
// reveal.
TEST_F(DeviceSpinTest, MeasuringRangeIsDoubledOncePerLoadOfTheBoardSettings)
{
    ConnectDevice();
    device->Connect();
    EXPECT_EQ(Factory("general", "measuringrange_x"), "200.000000");
    EXPECT_EQ(Factory("general", "measuringrange_y"), "200.000000");

    // The camera dropped out while the board stayed: connecting again without a new load of the
    // board's settings keeps the range.
    camera->DeInit();
    ASSERT_FALSE(device->Connected());
    device->Connect();
    ASSERT_TRUE(device->Connected());
    EXPECT_EQ(Factory("general", "measuringrange_x"), "200.000000");

    // A new board check loads the board's range again.
    device->Disconnect();
    ConnectDevice();
    EXPECT_EQ(Factory("general", "measuringrange_x"), "200.000000");
}

TEST_F(DeviceSpinTest, DisconnectReleasesCameraAndBoardAndReconnectWorks)
{
    ConnectDevice();
    device->SetStreaming(true);
    const auto settings = device->GetSettings();
    device->Disconnect();
    EXPECT_FALSE(device->Connected());
    EXPECT_FALSE(camera->IsInitialized());
    EXPECT_FALSE(device->GetSerialPort()->Running());
    EXPECT_TRUE(BoardReceived("SetAcquisitionStop"));
    EXPECT_NE(device->GetSettings(), settings); // the reference was dropped

    ConnectDevice();
    EXPECT_TRUE(camera->IsInitialized());
}

// Without a connect there is no acquisition to stop, so the board must not get a stop command, and
// the settings object loaded by the check stays, unlike after the disconnect of a connected
// device.
TEST_F(DeviceSpinTest, DisconnectOfADeviceThatNeverConnectedStopsTheLinkAndKeepsTheSettings)
{
    int serial = 0;
    ASSERT_TRUE(CheckBoard(serial));
    const auto settings = device->GetSettings();
    device->Disconnect();
    EXPECT_FALSE(device->GetSerialPort()->Running());
    EXPECT_EQ(device->GetSettings(), settings);
    EXPECT_FALSE(BoardReceived("SetAcquisitionStop"));
}

// No board check ran, so the link is down. The connect must report this as an error code and leave
// the camera uninitialised, even though the address it is given is the right one.
TEST_F(DeviceSpinTest, ConnectWithoutARunningBoardLinkConnectsNothing)
{
    EXPECT_EQ(CodeOf([&] { device->Connect("127.0.0.1", Port().c_str()); }), qor::CannotConnect);
    EXPECT_FALSE(camera->IsInitialized());
}

TEST_F(DeviceSpinTest, UnreachableBoardFailsTheCheckWithoutOtherEffect)
{
    // The serial is an output argument. Starting it at 7 shows that a failed check leaves the
    // caller's value alone.
    int serial = 7;
    EXPECT_FALSE(device->CheckBoardAddress("127.0.0.1", boardtest::ClosedPort(), serial, 200));
    EXPECT_EQ(serial, 7);
    EXPECT_FALSE(device->GetSerialPort()->Running());
    EXPECT_TRUE(board.Received().empty());
}

// A new board names no camera; a board whose sensor got a new camera names the old one. Either
// passes its check naming what it holds, and the connect pairs it with this camera: its serial and
// its sensor size in modes 1 to 4.
TEST_F(DeviceSpinTest, BoardOfNoOrAnotherCameraIsPairedWithThisCamera)
{
    // The board's modes are sized 8 x 6 while the sensor is 64 x 48, so a mode that was not
    // rewritten by the pairing would still read 8 or 6.
    for (const char* named : {"0", "17300999"}) {
        identity.cameraSerial = named;
        identity.modeWidth = 8;
        identity.modeHeight = 6;
        SetBoardSettings(identity);
        // One round expects the serial 0, so the start value has to be something else to show that
        // the check wrote it.
        int serial = -1;
        ASSERT_TRUE(CheckBoard(serial)) << named;
        EXPECT_EQ(serial, std::stoi(named));
        EXPECT_EQ(Factory("general", "ordernumber"), "QX1"); // the board's settings were taken
        device->Connect();
        ASSERT_TRUE(device->Connected()) << named;
        EXPECT_EQ(Factory("factory:camera", "serialnumber"), std::to_string(kSerial));
        for (int mode = 1; mode <= 4; ++mode) {
            const std::string path = "factory:stackacquisitionmode:mode" + std::to_string(mode);
            EXPECT_EQ(Factory(path, "width"), std::to_string(kWidth)) << named << " mode " << mode;
            EXPECT_EQ(Factory(path, "height"), std::to_string(kHeight)) << named << " mode " << mode;
        }
        // The camera region must follow the paired sizes as well, not the 8 x 6 that the board
        // delivered.
        const qor::CamSettings region = device->GetCamSettings();
        EXPECT_EQ(region.width, kWidth) << named;
        EXPECT_EQ(region.height, kHeight) << named;
        // The next round stores other settings on the board, and they are loaded by a new check on
        // a fresh link.
        device->Disconnect();
    }
}

// The identity still names this camera from the set-up, so no pairing takes place and 8 x 6
// survives although the sensor is 64 x 48.
TEST_F(DeviceSpinTest, BoardOfThisCameraKeepsItsModeSizes)
{
    identity.modeWidth = 8;
    identity.modeHeight = 6;
    SetBoardSettings(identity);
    ConnectDevice();
    EXPECT_EQ(Factory("factory:stackacquisitionmode:mode1", "width"), "8");
    EXPECT_EQ(Factory("factory:stackacquisitionmode:mode4", "height"), "6");
}

// The two versions lie on either side of the limit. The older one runs first, so its expected
// count of 0 cannot be spoilt by a command sent for the newer one.
TEST_F(DeviceSpinTest, ProjectorExposureIsSentFromHardwareVersion353On)
{
    const struct {
        const char* version;
        bool sent;
    } cases[] = {{"3.5.2", false}, {"3.5.3", true}};
    for (const auto& row : cases) {
        identity.hardwareVersion = row.version;
        SetBoardSettings(identity, "1500");
        ConnectDevice();
        // Counting the lines, not just looking for one, also catches an exposure sent twice within
        // a connect.
        EXPECT_EQ(BoardReceivedCount("SetDLPCExposureTime=1500"), row.sent ? 1u : 0u) << row.version;
        device->Disconnect();
        ConnectDevice();
        EXPECT_EQ(BoardReceivedCount("SetDLPCExposureTime=1500"), row.sent ? 1u : 0u) << row.version;
        device->Disconnect();
    }
}

// One way to make a connect fail: the action is applied to the fixture between board check and
// connect, and the code is the one the connect must throw.
struct ConnectFault {
    const char* name;
    std::function<void(DeviceSpinTest&)> inject;
    int code;
};

// The parameter is an index into the fault table, which keeps the printed test names short.
class DeviceSpinConnectFaultTest : public DeviceSpinTest, public ::testing::WithParamInterface<int> {};

// Each fault strikes after the board check and at or after the camera's initialisation.
const ConnectFault kConnectFaults[] = {
    {"camera initialisation", [](DeviceSpinTest& t) { t.simulated->FailNext(simcam::Operation::Connect); },
     qor::CannotConnect},
    {"hardware version no number",
     [](DeviceSpinTest& t) { t.Settings().SetUserSetting("general:hardwareversion", "general", "x", true); },
     qor::CannotConnect},
    {"mode without a board command", [](DeviceSpinTest& t) { t.Settings().Set("StackAcquisition:Mode", "HS2"); },
     qor::Generic},
};

TEST_P(DeviceSpinConnectFaultTest, FailureAfterTheCameraConnectedLeavesNothingConnected)
{
    const ConnectFault& fault = kConnectFaults[GetParam()];
    int serial = 0;
    ASSERT_TRUE(CheckBoard(serial));
    // The fault has to follow the check, because the check loads the board's settings and would
    // replace a hardware version changed earlier.
    fault.inject(*this);
    EXPECT_EQ(CodeOf([&] { device->Connect(); }), fault.code) << fault.name;
    EXPECT_FALSE(device->Connected());
    EXPECT_FALSE(camera->IsInitialized()) << fault.name;
    EXPECT_FALSE(device->GetSerialPort()->Running()) << fault.name;

    // The next board check and connect start from scratch.
    Settings().Set("StackAcquisition:Mode", "Regular_28");
    // The faults changed the device's settings, not the texts stored on the board. Mode and
    // version are put back for all faults alike, which is harmless where they were not touched.
    Settings().SetUserSetting("general:hardwareversion", "general", "1.0.1", true);
    ConnectDevice();
}

// The range excludes its end, so it yields 0, 1 and 2. It has to grow with the fault table, or a
// new row is not run.
INSTANTIATE_TEST_SUITE_P(Faults, DeviceSpinConnectFaultTest, ::testing::Range(0, 3));

} // namespace
} // namespace spintest
