#pragma once

#include <cstdint>

#include "qor/Export.h"

// A settable flag that threads wait for with a time-out in milliseconds: auto-reset (one
// waiter is released and the flag clears) or manual-reset (the flag stays set).
namespace neosmart {

struct neosmart_event_t_;
using neosmart_event_t = neosmart_event_t_*;

// Waits without limit.
constexpr std::uint64_t WAIT_INFINITE = ~std::uint64_t(0);
// The answer of a wait whose time-out passed first (the POSIX time-out code).
constexpr int WAIT_TIMEOUT = 110;

QOR_API neosmart_event_t create_event(bool manualReset = false, bool initialState = false);
QOR_API int destroy_event(neosmart_event_t event);
QOR_API int set_event(neosmart_event_t event);
QOR_API int reset_event(neosmart_event_t event);
// 0 when the event was set, WAIT_TIMEOUT when the time-out passed, another POSIX code on failure.
QOR_API int wait_for_event(neosmart_event_t event, std::uint64_t milliseconds);

} // namespace neosmart
