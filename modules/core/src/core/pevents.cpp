/*
 * Builds events from a mutex, a condition variable and a flag. Setters change the flag under the
 * mutex and then wake waiters; waiters test the flag under the same mutex, so a set that comes
 * before the wait is not lost. For an auto-reset event the waiter that sees the flag also clears
 * it before unlocking, which lets one waiter through for each time the flag is found set.
 */
#include "core/pevents.h"

#include <pthread.h>
#include <sys/time.h>

#include <cerrno>

// WaitLocked returns the result of pthread_cond_timedwait unchanged, so callers comparing with
// WAIT_TIMEOUT depend on this equality.
static_assert(neosmart::WAIT_TIMEOUT == ETIMEDOUT, "the time-out answer is the POSIX code");

namespace neosmart {

struct neosmart_event_t_ {
    pthread_cond_t condition;
    pthread_mutex_t mutex;
    // Fixed at creation, which lets set_event read it after unlocking.
    bool autoReset;
    bool state;
};

namespace {

timespec DeadlineAfter(std::uint64_t milliseconds)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // pthread_cond_timedwait takes an absolute time, by default on the realtime clock that
    // gettimeofday reads. The nanosecond sum may exceed one second and is carried over: at 0.9 s
    // past a second, 1500 ms gives 1400000000 ns, so the deadline is 2 seconds on with 400000000
    // ns.
    const std::uint64_t nanoseconds =
        static_cast<std::uint64_t>(now.tv_usec) * 1000u + (milliseconds % 1000u) * 1000000u;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000u + nanoseconds / 1000000000u);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
    return deadline;
}

// Called with the mutex held; consumes the flag of an auto-reset event.
int WaitLocked(neosmart_event_t event, std::uint64_t milliseconds)
{
    if (!event->state && milliseconds == 0)
        return WAIT_TIMEOUT;
    if (!event->state) {
        const bool unlimited = milliseconds == WAIT_INFINITE;
        const timespec deadline = unlimited ? timespec{} : DeadlineAfter(milliseconds);
        // A wake-up proves nothing by itself: it may be spurious, or another thread may have
        // consumed the flag first. Therefore the flag is tested again, against the same absolute
        // deadline.
        while (!event->state) {
            const int result = unlimited ? pthread_cond_wait(&event->condition, &event->mutex)
                                         : pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
            if (result != 0)
                return result;
        }
    }
    if (event->autoReset)
        event->state = false;
    return 0;
}

} // namespace

neosmart_event_t create_event(bool manualReset, bool initialState)
{
    auto* event = new neosmart_event_t_;
    pthread_cond_init(&event->condition, nullptr);
    pthread_mutex_init(&event->mutex, nullptr);
    event->state = false;
    event->autoReset = !manualReset;
    if (initialState)
        set_event(event);
    return event;
}

int destroy_event(neosmart_event_t event)
{
    // No thread may still wait on the event or use it later: destroying a condition variable with
    // waiters is undefined, and the memory is freed here.
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return 0;
}

int set_event(neosmart_event_t event)
{
    pthread_mutex_lock(&event->mutex);
    event->state = true;
    pthread_mutex_unlock(&event->mutex);
    if (event->autoReset)
        pthread_cond_signal(&event->condition);
    else
        pthread_cond_broadcast(&event->condition);
    return 0;
}

int reset_event(neosmart_event_t event)
{
    pthread_mutex_lock(&event->mutex);
    event->state = false;
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

int wait_for_event(neosmart_event_t event, std::uint64_t milliseconds)
{
    // A zero time-out is a poll that must not block, so a mutex held by another thread is answered
    // like an event that is not set.
    if (milliseconds == 0) {
        if (pthread_mutex_trylock(&event->mutex) != 0)
            return WAIT_TIMEOUT;
    } else {
        pthread_mutex_lock(&event->mutex);
    }
    const int result = WaitLocked(event, milliseconds);
    pthread_mutex_unlock(&event->mutex);
    return result;
}

} // namespace neosmart
