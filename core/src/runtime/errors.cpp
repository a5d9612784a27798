// The errors the run time's waits end with.
#include "runtime/errors.hpp"

#include <string>

namespace tessellane::runtime {

// Builds the run time's wait errors and recognises them again. Each factory and its predicate
// share one message constant, and the predicate checks both the State kind and the exact text, so
// adding detail to a message would stop it matching.
CoreError cancelled_error() { return CoreError::state(std::string(kCancelledMessage)); }
CoreError channel_closed_error() { return CoreError::state(std::string(kChannelClosedMessage)); }
CoreError semaphore_closed_error() { return CoreError::state(std::string(kSemaphoreClosedMessage)); }

bool is_cancelled(const CoreError& e) { return e.kind() == ErrorKind::State && e.message() == kCancelledMessage; }
bool is_channel_closed(const CoreError& e) {
  return e.kind() == ErrorKind::State && e.message() == kChannelClosedMessage;
}
bool is_semaphore_closed(const CoreError& e) {
  return e.kind() == ErrorKind::State && e.message() == kSemaphoreClosedMessage;
}

}  // namespace tessellane::runtime
