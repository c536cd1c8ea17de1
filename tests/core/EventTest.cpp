#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/pevents.h"

using namespace neosmart;

namespace {

struct EventDeleter {
    void operator()(neosmart_event_t_* event) const { destroy_event(event); }
};
using Event = std::unique_ptr<neosmart_event_t_, EventDeleter>;

Event MakeEvent(bool manualReset, bool initialState) { return Event(create_event(manualReset, initialState)); }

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
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (wait_for_event(event.get(), 2000) == 0)
            ++released;
    };
    std::thread first(waiter), second(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    set_event(event.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released.load(), 1);
    set_event(event.get());
    first.join();
    second.join();
    EXPECT_EQ(released.load(), 2);
}

TEST(Event, UnlimitedWaitReturnsWhenSet)
{
    Event event = MakeEvent(true, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        set_event(event.get());
    });
    EXPECT_EQ(wait_for_event(event.get(), WAIT_INFINITE), 0);
    setter.join();
}

TEST(Event, PollAnswersAtOnceWhileAnotherThreadWaits)
{
    // A poll answers at once while another thread is waiting on the same event.
    Event event = MakeEvent(false, false);
    std::thread waiter([&] { wait_for_event(event.get(), 1000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_event(event.get(), 0), WAIT_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    set_event(event.get());
    waiter.join();
}
