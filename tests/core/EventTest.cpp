#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/pevents.h"

using namespace neosmart;

namespace {

struct EventDeleter {
    void operator()(neosmart_event_t_* event) const { destroy_event(event); }
};
using Event = std::unique_ptr<neosmart_event_t_, EventDeleter>;

Event MakeEvent(bool manualReset, bool initialState)
{
    return Event(create_event(manualReset, initialState));
}

// Long enough never to pass in a run that works, short enough that a lost wake-up fails in time.
constexpr std::uint64_t LONG_WAIT = 10000;

// Polls until the condition holds, for at most the deadline.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(LONG_WAIT / 2))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Whether the kernel reports the thread as sleeping: a waiter that reached its wait.
bool Asleep(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name = line.rfind(')');
    return name != std::string::npos && line.compare(name, 3, ") S") == 0;
}

// Threads that each wait once on an event and count the waits that the event released.
class Waiters {
public:
    Waiters(neosmart_event_t event, int count, std::uint64_t timeout) : event_(event), ids_(count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, timeout, i] {
                ids_[i] = static_cast<pid_t>(syscall(SYS_gettid));
                if (wait_for_event(event_, timeout) == 0)
                    ++released_;
                ++finished_;
            });
    }
    // Releases the waiters a failed test left waiting, so that their threads can join.
    ~Waiters()
    {
        while (finished_ < static_cast<int>(threads_.size())) {
            set_event(event_);
            std::this_thread::yield();
        }
        Join();
    }

    // Orders what the test does next after every thread's wait, without sleeping.
    void WaitUntilAsleep()
    {
        for (const std::atomic<pid_t>& id : ids_)
            ASSERT_TRUE(Eventually([&] { return id != 0 && Asleep(id); })) << "a waiter never reached its wait";
    }
    void Join()
    {
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    int Released() const { return released_; }

private:
    neosmart_event_t event_;
    std::vector<std::atomic<pid_t>> ids_;
    std::vector<std::thread> threads_;
    std::atomic<int> released_{0};
    std::atomic<int> finished_{0};
};

} // namespace

TEST(Event, AutoResetReleasesOneWaitPerSet)
{
    Event event = MakeEvent(false, true);
    EXPECT_EQ(wait_for_event(event.get(), 0), 0);
    EXPECT_EQ(wait_for_event(event.get(), 0), WAIT_TIMEOUT);
    set_event(event.get());
    set_event(event.get()); // repeated sets count once
    EXPECT_EQ(wait_for_event(event.get(), 0), 0);
    EXPECT_EQ(wait_for_event(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    Event event = MakeEvent(true, false);
    EXPECT_EQ(wait_for_event(event.get(), 0), WAIT_TIMEOUT);
    set_event(event.get());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(wait_for_event(event.get(), 5), 0);
    reset_event(event.get());
    EXPECT_EQ(wait_for_event(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Event, TimedWaitOnAnUnsetEventTimesOut)
{
    Event event = MakeEvent(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_event(event.get(), 30), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

TEST(Event, SetFromAnotherThreadReleasesExactlyOneAutoResetWaiter)
{
    Event event = MakeEvent(false, false);
    Waiters waiters(event.get(), 2, LONG_WAIT);
    waiters.WaitUntilAsleep();
    set_event(event.get());
    ASSERT_TRUE(Eventually([&] { return waiters.Released() == 1; }));
    EXPECT_EQ(wait_for_event(event.get(), 0), WAIT_TIMEOUT) << "the set was consumed by one waiter";
    EXPECT_EQ(waiters.Released(), 1);
    set_event(event.get());
    waiters.Join();
    EXPECT_EQ(waiters.Released(), 2);
}

// One set releases every waiter of a manual-reset event, and a wait without limit.
TEST(Event, SetReleasesSleepingWaiters)
{
    const struct {
        bool manualReset;
        int waiters;
        std::uint64_t timeout;
    } table[] = {{true, 3, LONG_WAIT}, {false, 1, WAIT_INFINITE}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.manualReset ? "manual reset" : "unlimited wait");
        Event event = MakeEvent(row.manualReset, false);
        Waiters waiters(event.get(), row.waiters, row.timeout);
        waiters.WaitUntilAsleep();
        set_event(event.get());
        waiters.Join();
        EXPECT_EQ(waiters.Released(), row.waiters);
    }
}

TEST(Event, PollAnswersAtOnceWhileAnotherThreadWaits)
{
    Event event = MakeEvent(false, false);
    Waiters waiters(event.get(), 1, LONG_WAIT);
    waiters.WaitUntilAsleep();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_event(event.get(), 0), WAIT_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    set_event(event.get());
    waiters.Join();
    EXPECT_EQ(waiters.Released(), 1);
}
