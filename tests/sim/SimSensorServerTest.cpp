/*
 * Serves two simulated sensors from within the test process and checks what a client sees through
 * the bus, the cameras and the trigger boards. Having the server at hand, the tests act on both
 * ends: they send commands and triggers as a client, or reach into the sensors and the server
 * directly. The frames that arrive are compared byte for byte with a separate rendering from the
 * same options. Faults are armed after the camera captures and before the trigger, so that they
 * strike the stack under test.
 */
#include "sim/SimSensorServer.h"


#include "SimSensorFixture.h"
#include "board/BoardLinkFixture.h"

using namespace simsensortest;
using simcam::Sdk;
using simcam::Status;

namespace {

// Two small sensors, one of each kind, served in this process on OS-chosen loopback ports.
class SimSensorServerTest : public RemoteBusTest {
protected:
    void SetUp() override
    {
        // The order matters: tests use sensors[0] as the Spinnaker sensor.
        sensors = {sim::SimulatedSensor::Create(spinnakerOptions), sim::SimulatedSensor::Create(flyCaptureOptions)};
        server = std::make_unique<sim::SimSensorServer>(sensors);
        // The endpoint carries a port that is known only once the server exists.
        UseSimulator(server->Endpoint());
    }
    // Takes the bus off the endpoint first and destroys the server after that, so the bus is not
    // left pointing at a server that is going away.
    void TearDown() override
    {
        RemoteBusTest::TearDown();
        server.reset();
    }

    // Sends the text through the endpoint as an outside client would and expects success; tests of
    // refused commands call the server's own Command instead.
    std::string Command(const std::string& text)
    {
        std::string reply;
        EXPECT_TRUE(simcam::RemoteBackend::Command(server->Endpoint(), text, reply)) << reply;
        return reply;
    }

    // Kept beside the sensors because RendererFrames needs the same options to produce the
    // expected images.
    sim::SimulatedSensorOptions spinnakerOptions = SmallSensor(sim::SensorKind::Spinnaker, kSpinnakerSerial);
    sim::SimulatedSensorOptions flyCaptureOptions = SmallSensor(sim::SensorKind::FlyCapture, kFlyCaptureSerial);
    std::vector<std::shared_ptr<sim::SimulatedSensor>> sensors;
    std::unique_ptr<sim::SimSensorServer> server;
};

TEST_F(SimSensorServerTest, EachSdkListsTheSimulatorsCameraOfItsKind)
{
    const auto flyCapture = simcam::Bus::Instance().Cameras(Sdk::FlyCapture2);
    const auto spinnaker = simcam::Bus::Instance().Cameras(Sdk::Spinnaker);
    ASSERT_EQ(flyCapture.size(), 1u);
    ASSERT_EQ(spinnaker.size(), 1u);
    EXPECT_EQ(flyCapture[0]->Spec().serial, kFlyCaptureSerial);
    EXPECT_EQ(flyCapture[0]->Spec().model, "Grasshopper3 GS3-U3-51S5M");
    EXPECT_EQ(spinnaker[0]->Spec().serial, kSpinnakerSerial);
    EXPECT_EQ(spinnaker[0]->Spec().interfaceType, simcam::InterfaceType::GigE);
    EXPECT_EQ(spinnaker[0]->Spec().sensorWidth, static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(spinnaker[0]->Spec().sensorHeight, static_cast<std::uint32_t>(kHeight));
    // A second listing keeps the same cameras.
    EXPECT_EQ(simcam::Bus::Instance().Cameras(Sdk::Spinnaker)[0], spinnaker[0]);
}

TEST_F(SimSensorServerTest, RegisterBoardTriggerStreamsTheRenderersStackAndReportsItsNumber)
{
    FrameCollector collector;
    const auto camera = CapturingCamera(Sdk::FlyCapture2, &collector);
    ASSERT_NE(camera, nullptr);
    SendBoardCommand(*camera, {0x10, 0xFF, 0xFE, 0x00});   // software trigger
    // Taking the four acknowledge bytes here leaves the stack number as the next thing to read.
    EXPECT_EQ(ReadBoardBytes(*camera, 4), Bytes(4, 0xFF)); // acknowledge

    EXPECT_EQ(collector.Wait(16), RendererFrames(flyCaptureOptions));
    EXPECT_EQ(ReadBoardBytes(*camera, 4), (Bytes{1, 0, 0, 0})); // stack 1 finished
    // Four bytes were sent, but the command list shows three, without the closing 0x00.
    EXPECT_EQ(Command("commands " + std::to_string(kFlyCaptureSerial)), "10 FF FE\n");
    EXPECT_NE(Command("log " + std::to_string(kFlyCaptureSerial)).find("StartCapture"), std::string::npos);
}

TEST_F(SimSensorServerTest, NetworkBoardReachedBySerialPortSpinTriggersTheStack)
{
    FrameCollector collector;
    const auto camera = CapturingCamera(Sdk::Spinnaker, &collector);
    ASSERT_NE(camera, nullptr);
    // The link is configured from the board of sensors[0], so its serial has to be the Spinnaker
    // one.
    qor::SerialPortSpin link(std::to_string(kSpinnakerSerial), boardtest::LoopbackConfig(*sensors[0]->NetworkBoard()));
    link.Start();
    // The bytes spell SdbGetChecksum; the reply must match the checksum computed here from the
    // sensor's own database.
    std::vector<std::uint8_t> query{'S', 'd', 'b', 'G', 'e', 't', 'C', 'h', 'e', 'c', 'k', 's', 'u', 'm'};
    std::string checksum;
    link.ReadSerialPort(query, checksum);
    EXPECT_EQ(checksum, sim::ChecksumText(sim::SensorDatabaseChecksum(sensors[0]->Database())));
    link.SendSpecial(qor::SerialPort::Command::SetTriggerSoftware, "");

    EXPECT_EQ(collector.Wait(16), RendererFrames(spinnakerOptions));
    link.Stop();
}

TEST_F(SimSensorServerTest, DroppedFramesAreLostAndTheStackGoesOnAfterThem)
{
    FrameCollector collector;
    const auto camera = CapturingCamera(Sdk::FlyCapture2, &collector);
    ASSERT_NE(camera, nullptr);
    Command("fault " + std::to_string(kFlyCaptureSerial) + " drop-frames 2");
    SendBoardCommand(*camera, {0x10, 0xFF, 0xFE, 0x00});

    // The stack-finished number comes after the last frame was delivered.
    EXPECT_EQ(ReadBoardBytes(*camera, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}));
    const auto expected = RendererFrames(flyCaptureOptions);
    // Of 16 frames the first two are lost, so 14 come and must equal the rendered frames from
    // index 2 on.
    EXPECT_EQ(collector.Wait(14), std::vector<Bytes>(expected.begin() + 2, expected.end()));
}

TEST_F(SimSensorServerTest, ConnectionClosedMidFrameUnplugsTheCameraAndTheNextListingReconnects)
{
    // Without a collector the frames are kept for Retrieve, which also reports incomplete ones;
    // the collector would skip those silently.
    auto camera = CapturingCamera(Sdk::Spinnaker);
    ASSERT_NE(camera, nullptr);
    Command("fault " + std::to_string(kSpinnakerSerial) + " close-mid-frame");
    // Triggers the sensor directly, so no board command takes part in this test.
    sensors[0]->TriggerFrames(16, {});

    // The frame cut off may still arrive, marked incomplete, before the camera goes away.
    Status last;
    std::vector<Bytes> frames;
    // Retrieve stops at the first status other than Ok. An incomplete frame with nothing before it
    // leads to another round, which should then end in NotConnected; a complete frame would end
    // the loop and fail the check below.
    do {
        frames = Retrieve(*camera, 16, last, 10s);
    } while (last == Status::Incomplete && frames.empty());
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(last, Status::NotConnected);
    EXPECT_FALSE(camera->Present());

    FrameCollector collector;
    // CapturingCamera lists the cameras anew, and that listing brings the connection back. All 16
    // frames arriving also shows that the fault struck only once.
    camera = CapturingCamera(Sdk::Spinnaker, &collector);
    ASSERT_NE(camera, nullptr);
    sensors[0]->TriggerFrames(16, {});
    EXPECT_EQ(collector.Wait(16), RendererFrames(spinnakerOptions));
}

TEST_F(SimSensorServerTest, LateAndMissingAcknowledgesOfTheRegisterBoard)
{
    const auto camera = CapturingCamera(Sdk::FlyCapture2);
    ASSERT_NE(camera, nullptr);
    const std::string serial = std::to_string(kFlyCaptureSerial);
    // The first command sets the delay in milliseconds, the second arms the late reply.
    Command("fault " + serial + " late-delay 100");
    Command("fault " + serial + " late-reply");
    // Taken before the command goes out, so the measured time cannot fall short of the delay.
    const auto sent = std::chrono::steady_clock::now();
    SendBoardCommand(*camera, {0x10, 0xFF, 0x01, 0x00}); // LED on
    EXPECT_EQ(ReadBoardBytes(*camera, 4), Bytes(4, 0xFF));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms);

    Command("fault " + serial + " no-reply");
    SendBoardCommand(*camera, {0x10, 0xFF, 0x02, 0x00});
    std::uint32_t status = 0;
    EXPECT_EQ(
        camera->ReadRegister(simcam::Camera::kSerialBlockOffset + simcam::SerialRegisterBoard::ReceiveControl, status),
        Status::Ok);
    // The top byte of the register counts the bytes waiting, so 0x04000000 would mean four. The
    // late acknowledge was already read, so zero means that nothing came for this command.
    EXPECT_EQ(status >> 24, 0u);
}

TEST_F(SimSensorServerTest, StoppedSimulatorEndsBlockedRetrievalsAndListsNoCameras)
{
    const auto camera = CapturingCamera(Sdk::Spinnaker);
    ASSERT_NE(camera, nullptr);
    // The server is stopped from this thread once the retrieval on the other thread is waiting.
    EXPECT_EQ(StatusOfRetrievalBlockedDuring(*camera, [&] { server->Stop(); }), Status::NotConnected);
    EXPECT_TRUE(simcam::Bus::Instance().Cameras(Sdk::Spinnaker).empty());
}

TEST_F(SimSensorServerTest, UnknownFaultsAndSensorsAreRefused)
{
    // Each refusal has its own cause: a fault name that is not known, a fault the FlyCapture
    // sensor does not take, a serial that neither sensor has, and a count that is not a number.
    // The accepted overheat at the end shows that the name itself is valid for the Spinnaker
    // sensor.
    std::string reply;
    EXPECT_FALSE(server->Command("fault " + std::to_string(kSpinnakerSerial) + " melt", reply));
    EXPECT_FALSE(server->Command("fault " + std::to_string(kFlyCaptureSerial) + " overheat", reply));
    EXPECT_FALSE(server->Command("fault 42 garbage", reply));
    EXPECT_FALSE(server->Command("fault " + std::to_string(kSpinnakerSerial) + " drop-frames x", reply));
    EXPECT_TRUE(server->Command("fault " + std::to_string(kSpinnakerSerial) + " overheat on", reply));
}

TEST(SimcamRemoteEndpoint, OnlyLoopbackEndpointsWithAPortAreTaken)
{
    for (const char* endpoint : {"127.0.0.1:5000", "127.1.2.3:1"})
        EXPECT_NO_THROW(simcam::RemoteBackend{endpoint}) << endpoint;
    // Host names and IPv6 are refused even where they mean loopback, and the port must be a number
    // from 1 to 65535.
    for (const char* endpoint : {"0.0.0.0:5000", "0.1.2.3:5000", "localhost:5000", "127.0.0.1", "127.0.0.1:0",
                                 "127.0.0.1:65536", "127.0.0.1:x", "[::1]:5000", ""})
        EXPECT_THROW(simcam::RemoteBackend{endpoint}, std::invalid_argument) << endpoint;
}

} // namespace
