#include "support/SimSensorProcess.h"

#include <csignal>

#include <boost/filesystem.hpp>

#include "SimSensorFixture.h"
#include "board/SerialPortSpin.h"
#include "support/TempDir.h"

using namespace simsensortest;
using simcam::Sdk;
using simcam::Status;

namespace {

const std::string kSpinnaker = "spinnaker,serial=" + std::to_string(kSpinnakerSerial) + ",width=96,height=64";
const std::string kFlyCapture = "flycapture,serial=" + std::to_string(kFlyCaptureSerial) + ",width=96,height=64";

class SimSensorProcessTest : public RemoteBusTest {
protected:
    qortest::TempDir dir;
};

TEST_F(SimSensorProcessTest, ReadyLinesNameEachSensorsPortsAndDatabaseAndSigtermStopsIt)
{
    qortest::SimSensorProcess simsensor(
        {"--dir", dir.path().string(), "--sensor", kSpinnaker, "--sensor", kFlyCapture});
    ASSERT_EQ(simsensor.Sensors().size(), 2u);
    const auto& spinnaker = simsensor.Sensors()[0];
    EXPECT_EQ(spinnaker.at("kind"), "spinnaker");
    EXPECT_EQ(spinnaker.at("serial"), std::to_string(kSpinnakerSerial));
    EXPECT_EQ(spinnaker.at("endpoint"), simsensor.Endpoint());
    EXPECT_EQ(spinnaker.at("board").rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(spinnaker.at("discovery"), "0");
    EXPECT_EQ(simsensor.Sensors()[1].at("kind"), "flycapture");
    EXPECT_EQ(simsensor.Sensors()[1].count("board"), 0u);
    for (const auto& sensor : simsensor.Sensors())
        EXPECT_TRUE(boost::filesystem::is_regular_file(sensor.at("database"))) << sensor.at("database");

    UseSimulator(simsensor.Endpoint());
    EXPECT_EQ(simcam::Bus::Instance().Cameras(Sdk::FlyCapture2).size(), 1u);
    EXPECT_EQ(simcam::Bus::Instance().Cameras(Sdk::Spinnaker).size(), 1u);
    EXPECT_EQ(simsensor.Stop(SIGTERM), 0);
}

TEST_F(SimSensorProcessTest, KilledSimulatorEndsBlockedRetrievalsAndARestartIsFoundAgain)
{
    const std::string port = qortest::SimSensorProcess::RestartablePort();
    auto simsensor =
        std::make_unique<qortest::SimSensorProcess>(std::vector<std::string>{"--port", port, "--sensor", kFlyCapture});
    UseSimulator(simsensor->Endpoint());
    const auto camera = CapturingCamera(Sdk::FlyCapture2);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(StatusOfRetrievalBlockedDuring(*camera, [&] { EXPECT_EQ(simsensor->Stop(SIGKILL), 128 + SIGKILL); }),
              Status::NotConnected);

    simsensor =
        std::make_unique<qortest::SimSensorProcess>(std::vector<std::string>{"--port", port, "--sensor", kFlyCapture});
    FrameCollector collector;
    const auto again = CapturingCamera(Sdk::FlyCapture2, &collector);
    ASSERT_NE(again, nullptr);
    SendBoardCommand(*again, {0x10, 0xFF, 0xFE, 0x00});
    EXPECT_EQ(collector.Wait(16).size(), 16u);
}

TEST_F(SimSensorProcessTest, ExitMidStackFromTheCommandLineEndsTheProgramAndTheRetrievals)
{
    qortest::SimSensorProcess simsensor(
        {"--sensor", kSpinnaker, "--fault", std::to_string(kSpinnakerSerial) + ":exit-mid-stack:5"});
    UseSimulator(simsensor.Endpoint());
    FrameCollector collector;
    const auto camera = CapturingCamera(Sdk::Spinnaker, &collector);
    ASSERT_NE(camera, nullptr);
    qor::BoardNetworkConfig config; // everything on loopback
    config.broadcastAddress = "127.0.0.1";
    config.discoveryPort = static_cast<unsigned short>(std::stoul(simsensor.Sensors()[0].at("discovery")));
    config.localDiscoveryPort = 0;
    config.localAddresses = {"127.0.0.1"};
    config.defaultBoardIp = "127.0.0.1";
    config.defaultBoardPort = simsensor.Sensors()[0].at("board").substr(std::string("127.0.0.1:").size());
    config.timeouts.command = 2s;
    config.timeouts.stopPause = 0ms;
    qor::SerialPortSpin link(std::to_string(kSpinnakerSerial), config);
    link.Start();
    link.SendSpecial(qor::SerialPort::Command::SetTriggerSoftware, "");

    // The camera goes once the program exits; the five frames before it came by then.
    simcam::FramePtr frame;
    EXPECT_EQ(camera->Retrieve(10s, frame), Status::NotConnected);
    EXPECT_EQ(collector.Wait(5).size(), 5u);
    EXPECT_EQ(simsensor.Wait(10s), 3);
    link.Stop();
}

} // namespace
