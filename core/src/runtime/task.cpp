// Task spawning: abort switch, outcome texts, logging of detached tasks.
#include "runtime/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "log.hpp"

namespace tessellane::runtime::internal {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tessellane_link_core::runtime";

// Whether `e` is the operation_aborted error a cancelled coroutine throws.
bool is_abort_exception(const std::exception_ptr& e) {
  // An exception_ptr can be examined by type only by rethrowing it, so `e` must not be null.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

void TaskControl::abort() {
  // The exchange lets only the first of several concurrent callers post the signal.
  if (finished_.load() || abort_requested_.exchange(true)) return;
  // The captured `self` keeps the signal alive until the posted handler has run, even if every
  // handle is dropped meanwhile.
  asio::post(strand_, [self = shared_from_this()] {
    // Checked again because the task may have ended between the post and this handler.
    if (!self->finished_.load()) self->signal_.emit(asio::cancellation_type::all);
  });
}

CoreError task_exception_error(const std::exception_ptr& e, bool abort_requested) {
  // Both conditions matter: operation_aborted without a requested abort, such as from a timer the
  // task cancelled itself, is reported as a failure.
  if (is_abort_exception(e) && abort_requested) return CoreError::state("task aborted");
  return CoreError::state("task failed: " + describe(e));
}

void log_task_exception(const std::string& name, const std::exception_ptr& e, bool abort_requested) {
  // Unlike task_exception_error, this goes by the exception alone: spawn passes false for
  // `abort_requested`, as detached tasks have no abort switch.
  if (is_abort_exception(e)) {
    log::debug(kTarget, "task aborted", {{"task", name}});
    return;
  }
  (void)abort_requested;
  log::error(kTarget, "task failed", {{"task", name}, {"error", describe(e)}});
}

void log_task_error(const std::string& name, const CoreError& e) {
  log::warn(kTarget, "task ended with an error", {{"task", name}, {"error", e.display()}});
}

}  // namespace tessellane::runtime::internal
