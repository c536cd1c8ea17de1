/*
 * Checks how Guarded turns the outcome of a callable into an integer answer, with a text beside it
 * in LastError. A table of bodies runs through one parameterized test that stores a known text
 * first, so each row shows whether the text was replaced or kept. Two more tests cover a body's
 * own return value and the lock held around it.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "kernel/CApiBoundary.h"

namespace {

using qor::capi::Guarded;
using qor::capi::LastError;

struct Thrown {
    const char* name;
    std::function<void()> body;
    int code;
    std::string text;
};

class Boundary : public testing::TestWithParam<Thrown> {};

// Whatever a body throws becomes one code and its text; nothing leaves the boundary.
TEST_P(Boundary, MapsTheExceptionToCodeAndText)
{
    {
        // The block ends before the call below: Guarded takes this mutex too, and a lock still
        // held here would block the test on itself.
        std::lock_guard<std::mutex> api(qor::capi::ApiMutex());
        LastError() = "before";
    }
    EXPECT_EQ(Guarded(GetParam().body), GetParam().code);
    std::lock_guard<std::mutex> api(qor::capi::ApiMutex());
    EXPECT_EQ(LastError(), GetParam().text);
}

// Rows that expect "before" show that the text was left alone: a success does not clear it, and
// neither does Fail without a text.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, Boundary,
    testing::Values(Thrown{"Success", [] {}, -1, "before"},
                    Thrown{"LibraryCode", [] { throw qor::ExceptionImpl(qor::SettingNotFound, "x"); }, 17,
                           "The setting requested has not been found: x"},
                    Thrown{"LibraryText", [] { throw qor::ExceptionImpl("free text"); }, 3, "free text"},
                    Thrown{"Standard", [] { throw std::out_of_range("index"); }, 3, "index"},
                    Thrown{"Other", [] { throw 42; }, 3, "Unspecified exception"},
                    Thrown{"OwnCheckWithText", [] { qor::capi::Fail(102, "Object with specified id not found"); }, 102,
                           "Object with specified id not found"},
                    Thrown{"OwnCheckKeepsText", [] { qor::capi::Fail(103); }, 103, "before"}),
    [](const testing::TestParamInfo<Thrown>& info) { return info.param.name; });

TEST(BoundaryAnswer, BodyAnswerPassesThrough)
{
    EXPECT_EQ(Guarded([] { return 7; }), 7);
}

// The boundary holds the API lock while the body runs.
TEST(BoundaryAnswer, BodyRunsUnderTheApiLock)
{
    bool lockedElsewhere = true;
    Guarded([&] {
        std::thread other([&] {
            // Tried from a second thread, because try_lock on a std::mutex that the calling thread
            // already owns is undefined. If it does succeed, the thread must unlock before it
            // ends.
            lockedElsewhere = !qor::capi::ApiMutex().try_lock();
            if (!lockedElsewhere)
                qor::capi::ApiMutex().unlock();
        });
        other.join();
    });
    EXPECT_TRUE(lockedElsewhere);
    // Succeeds only if Guarded released the lock on its way out.
    ASSERT_TRUE(qor::capi::ApiMutex().try_lock());
    qor::capi::ApiMutex().unlock();
}

} // namespace
