#include "board/BoardLinkFixture.h"

using namespace boardtest;
using sim::BoardFault;

namespace {

std::size_t CountOf(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class BoardWatchTest : public BoardLinkTest {
protected:
    void SetUp() override { config.timeouts.idleBeforeQuery = 30ms; }
};

} // namespace

TEST_F(BoardWatchTest, IdleLinkQueriesTheTemperatureAndNoticesOverheating)
{
    auto& port = Connected();
    port.StartTemperatureThread();
    port.StartTemperatureThread(); // a second start while it runs starts nothing
    EXPECT_TRUE(Eventually([&] { return port.GetTemperature() == "41.5"; }));
    board.SetOverheated(true);
    EXPECT_TRUE(Eventually([&] { return port.GetOverheated(); }));
    board.SetOverheated(false);
    board.SetAnswer("GetTemperature", "39.0");
    EXPECT_TRUE(Eventually([&] { return !port.GetOverheated() && port.GetTemperature() == "39.0"; }));
    EXPECT_TRUE(port.Running());
}

TEST_F(BoardWatchTest, BusyLinkIsNotQueried)
{
    config.timeouts.idleBeforeQuery = 150ms;
    auto& port = Connected();
    port.StartTemperatureThread();
    const auto end = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, Status::Ok);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(CountOf(board.Received(), "GetTemperature"), 0u);
}

TEST_F(BoardWatchTest, LostConnectionStopsTheLink)
{
    auto& port = Connected();
    port.StartTemperatureThread();
    EXPECT_TRUE(Eventually([&] { return CountOf(board.Received(), "GetTemperature") > 0; }));
    board.DropClient();
    EXPECT_TRUE(Eventually([&] { return !port.Running(); }));
    port.Stop();
    // A new connection gets a new watch.
    Connected();
    const std::size_t before = CountOf(board.Received(), "GetTemperature");
    port.StartTemperatureThread();
    EXPECT_TRUE(Eventually([&] { return CountOf(board.Received(), "GetTemperature") > before; }));
}

TEST_F(BoardWatchTest, QueryWithoutReplyEndsTheWatchWithoutDeadlock)
{
    board.InjectFault("GetTemperature", BoardFault::NoReply);
    auto& port = Connected();
    port.StartTemperatureThread();
    EXPECT_TRUE(Eventually([&] { return !port.Running(); }));
    port.Stop();
    port.Stop();
}

TEST_F(BoardWatchTest, TemperatureFileGetsTheLastReading)
{
    config.timeouts.idleBeforeQuery = 10s; // one query at the start, then none
    config.temperatureLogPath = dir.file("temperatureLog.txt");
    auto& port = Connected();
    port.setTemperatureLoggingEnabled(true);
    port.StartTemperatureThread();
    EXPECT_TRUE(Eventually([&] { return qortest::ReadFile(config.temperatureLogPath).size() >= 10; }));
    port.Stop();
    const std::string log = qortest::ReadFile(config.temperatureLogPath);
    EXPECT_EQ(log.substr(0, 10), "41.5\n41.5\n");
}

TEST_F(BoardWatchTest, DisabledWatchDoesNotRun)
{
    auto& port = Connected();
    port.SetTemperatureThreadEnabled(false);
    port.StartTemperatureThread();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(CountOf(board.Received(), "GetTemperature"), 0u);
}

// Stop while other threads are inside exchanges that run into their time-outs.
TEST_F(BoardWatchTest, StopWhileRepliesTimeOutNeverDeadlocks)
{
    config.timeouts.command = 200ms;
    auto& port = Connected();
    port.StartTemperatureThread();
    board.InjectFault("SetLED", BoardFault::NoReply);
    board.InjectFault("SetTriggerSoftware", BoardFault::NoReply);
    std::thread trigger([&] { ErrorOf([&] { port.SendSpecial(Command::SetTriggerSoftware, ""); }); });
    std::thread command([&] { ErrorOf([&] { port.SendSpecial(Command::SetLEDOn, ""); }); });
    std::thread stopper([&] { port.Stop(); });
    std::this_thread::sleep_for(50ms);
    port.Stop();
    stopper.join();
    command.join();
    trigger.join();
    EXPECT_FALSE(port.Running());
    port.Stop();
}

TEST_F(BoardWatchTest, StatusReadThatTimesOutClosesTheLinkAndStopJoinsIt)
{
    config.timeouts.command = 100ms;
    auto& port = Connected();
    port.StartTemperatureThread();
    board.InjectFault("SetAcquisitionStart", BoardFault::NoReply);
    EXPECT_EQ(port.SendSpecial(Command::SetAcquisitionStart, "").status, Status::Ok);
    EXPECT_TRUE(Eventually([&] { return !port.Running(); }));
    port.Stop();
}

TEST_F(BoardWatchTest, DestroyingARunningLinkEndsItsThreads)
{
    auto& port = Connected();
    port.StartTemperatureThread();
    EXPECT_EQ(port.SendSpecial(Command::SetTriggerSoftware, "").status, Status::Ok);
    link.reset();
}
