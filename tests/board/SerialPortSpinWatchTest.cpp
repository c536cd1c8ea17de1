#include "board/BoardLinkFixture.h"

using namespace boardtest;
using sim::BoardFault;

namespace {

std::size_t CountOf(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A watch clock that only the test moves; it counts the reads of other threads (the watch's).
class ManualClock {
public:
    std::chrono::steady_clock::time_point Now()
    {
        if (std::this_thread::get_id() != owner_) {
            ++watchReads_;
        }
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(millis_.load()));
    }
    // Moves the time on, then waits until the watch has read the clock three times since: one of
    // its idle checks saw the new time, and what that check decided has begun.
    bool Advance(std::chrono::milliseconds step)
    {
        millis_ += step.count();
        const int seen = watchReads_;
        return Eventually([&] { return watchReads_ >= seen + 3; });
    }

private:
    const std::thread::id owner_ = std::this_thread::get_id();
    std::atomic<long long> millis_{1000000};
    std::atomic<int> watchReads_{0};
};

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
    const auto clock = std::make_shared<ManualClock>();
    config.watchClock = [clock] { return clock->Now(); };
    config.timeouts.idleBeforeQuery = 100ms;
    auto& port = Connected();
    EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, Status::Ok);
    port.StartTemperatureThread();
    for (int step = 0; step < 5; ++step) { // 300 ms in all, never 100 ms without a command
        ASSERT_TRUE(clock->Advance(60ms));
        // Waits for a query the watch may have begun, so that the board has seen it.
        EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, Status::Ok);
    }
    EXPECT_EQ(CountOf(board.Received(), "GetTemperature"), 0u);
    ASSERT_TRUE(clock->Advance(101ms));
    EXPECT_TRUE(Eventually([&] { return CountOf(board.Received(), "GetTemperature") == 1; }));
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
