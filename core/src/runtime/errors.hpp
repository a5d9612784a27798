// The errors the run time's waits end with.
//
// Every wait of the run time is cancellable: when the waiting coroutine is
// cancelled (it lost a race, its time-out fired, its task was aborted) the
// wait ends with `cancelled_error()`. Closed channels and semaphores end
// waits with their own state errors. Test with the predicates, not by text.
#pragma once

#include <string_view>

#include "error.hpp"

namespace tessellane::runtime {

inline constexpr std::string_view kCancelledMessage = "operation cancelled";
inline constexpr std::string_view kChannelClosedMessage = "channel closed";
inline constexpr std::string_view kSemaphoreClosedMessage = "semaphore closed";

// State "operation cancelled".
CoreError cancelled_error();
// State "channel closed": every sender of a watch or broadcast channel is gone.
CoreError channel_closed_error();
// State "semaphore closed".
CoreError semaphore_closed_error();

bool is_cancelled(const CoreError& e);
bool is_channel_closed(const CoreError& e);
bool is_semaphore_closed(const CoreError& e);

}  // namespace tessellane::runtime
