/*
 * Runs the simulator as a separate program and checks how it starts, reports itself, fails and
 * stops. The bus tests start a process, point the process-wide bus at the endpoint it reports and
 * then look up cameras; the fixture puts the in-process backend back afterwards. Frames travel
 * from the child process through the camera's callback into a FrameCollector, while blocked
 * retrievals show how the loss of the process reaches a caller. The last test leaves the bus alone
 * and watches a pipe to see whether the simulator outlives its parent.
 */
#include "support/SimSensorProcess.h"

#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "SimSensorFixture.h"
#include "board/SerialPortSpin.h"
#include "support/TempDir.h"

using namespace simsensortest;
using simcam::Sdk;
using simcam::Status;

namespace {

// The size written here has to agree with kWidth and kHeight, because CapturingCamera asks for a
// region of exactly that size.
const std::string kSpinnaker = "spinnaker,serial=" + std::to_string(kSpinnakerSerial) + ",width=96,height=64";
const std::string kFlyCapture = "flycapture,serial=" + std::to_string(kFlyCaptureSerial) + ",width=96,height=64";

class SimSensorProcessTest : public RemoteBusTest {
protected:
    // As a member it outlives the test body, so a simulator that is local to the body is destroyed
    // before this object.
    qortest::TempDir dir;
};

TEST_F(SimSensorProcessTest, ReadyLinesNameEachSensorsPortsAndDatabaseAndSigtermStopsIt)
{
    qortest::SimSensorProcess simsensor(
        {"--dir", dir.path().string(), "--sensor", kSpinnaker, "--sensor", kFlyCapture});
    ASSERT_EQ(simsensor.Sensors().size(), 2u);
    // Entries are expected in the order of the --sensor arguments.
    const auto& spinnaker = simsensor.Sensors()[0];
    EXPECT_EQ(spinnaker.at("kind"), "spinnaker");
    EXPECT_EQ(spinnaker.at("serial"), std::to_string(kSpinnakerSerial));
    EXPECT_EQ(spinnaker.at("endpoint"), simsensor.Endpoint());
    // A result of 0 from rfind with start 0 means the text begins with the address; the port
    // differs from run to run and is not compared.
    EXPECT_EQ(spinnaker.at("board").rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(spinnaker.at("discovery"), "0");
    EXPECT_EQ(simsensor.Sensors()[1].at("kind"), "flycapture");
    EXPECT_EQ(simsensor.Sensors()[1].count("board"), 0u);
    for (const auto& sensor : simsensor.Sensors())
        EXPECT_TRUE(boost::filesystem::is_regular_file(sensor.at("database"))) << sensor.at("database");

    UseSimulator(simsensor.Endpoint());
    EXPECT_EQ(simcam::Bus::Instance().Cameras(Sdk::FlyCapture2).size(), 1u);
    EXPECT_EQ(simcam::Bus::Instance().Cameras(Sdk::Spinnaker).size(), 1u);
    // Stop gives the exit status: 0 here for an orderly end, against 128 + 9 = 137 for the SIGKILL
    // in the next test.
    EXPECT_EQ(simsensor.Stop(SIGTERM), 0);
}

TEST_F(SimSensorProcessTest, KilledSimulatorEndsBlockedRetrievalsAndARestartIsFoundAgain)
{
    // Both processes need the same port, since the bus is given its endpoint once and not again
    // after the restart.
    const std::string port = qortest::SimSensorProcess::RestartablePort();
    auto simsensor =
        std::make_unique<qortest::SimSensorProcess>(std::vector<std::string>{"--port", port, "--sensor", kFlyCapture});
    UseSimulator(simsensor->Endpoint());
    const auto camera = CapturingCamera(Sdk::FlyCapture2);
    ASSERT_NE(camera, nullptr);
    // The kill comes only after the camera reports a waiting retrieval, so the test covers a call
    // that is already blocked and not one that starts on a dead connection.
    EXPECT_EQ(StatusOfRetrievalBlockedDuring(*camera, [&] { EXPECT_EQ(simsensor->Stop(SIGKILL), 128 + SIGKILL); }),
              Status::NotConnected);

    // The new process is constructed before the assignment destroys the old object, so the old one
    // must already have been stopped to free the port.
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
    // The fault's last field is the number of frames delivered before the exit, which the
    // collector check below repeats.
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
    // Frames go to the collector, so this call only waits for the connection to go.
    EXPECT_EQ(camera->Retrieve(10s, frame), Status::NotConnected);
    EXPECT_EQ(collector.Wait(5).size(), 5u);
    EXPECT_EQ(simsensor.Wait(10s), 3);
    link.Stop();
}

// A test that aborts takes its simulator with it: the test's output, which the simulator shares,
// closes, and no simulator is left running.
TEST(SimSensorProcessLifetime, TheSimulatorDiesWithTheTestThatStartedIt)
{
    // End of file on the pipe comes once no process holds its write end. The simulator inherits
    // that end, so end of file shows that it is gone too.
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // The abort is intended, so it should leave no core file.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        try {
            const qortest::SimSensorProcess simsensor({"--sensor", kFlyCapture});
            const std::string pid = std::to_string(simsensor.Pid()) + "\n";
            // Abort runs no destructors, so the SimSensorProcess object gets no chance to stop its
            // child. A failed start or a short write ends in exit code 2 instead, which the parent
            // tells apart from SIGABRT.
            if (::write(STDOUT_FILENO, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()))
                std::abort();
        } catch (...) {
        }
        ::_exit(2);
    }
    ::close(output[1]);
    // Everything the test and the simulator write, until both have closed it (bounded).
    std::string written;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{output[0], POLLIN, 0};
        char chunk[256];
        // The 100 ms limit lets the loop look at the deadline again when nothing is written. A
        // hang-up also wakes poll, and read then returns 0.
        if (::poll(&entry, 1, 100) > 0) {
            const ssize_t got = ::read(output[0], chunk, sizeof(chunk));
            closed = got <= 0;
            written.append(chunk, got > 0 ? static_cast<std::size_t>(got) : 0u);
        }
    }
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(test, &status, 0), test);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << written;
    EXPECT_TRUE(closed) << "the simulator still holds the test's output";
    // The text must start with the pid line. Other text makes atol return 0, and the check for a
    // positive value matters because kill with 0 would signal the test's whole process group.
    const pid_t simulator = static_cast<pid_t>(std::atol(written.c_str()));
    if (!closed && simulator > 0)
        ::kill(simulator, SIGKILL);
}

} // namespace
