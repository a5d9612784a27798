// The start of a transfer that waits for its slot without a coroutine
// (TransferEngine::start_with_permit): what it needs to start, kept in the
// limiter's queue node, or held aside while the transfer is paused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "engine/engine.hpp"

namespace tessellane::engine::internal {

struct PendingStart {
  TransferEngine engine;
  TransferLimiter limiter;
  std::string id;
  boost::asio::any_io_executor ex;
  TransferEngine::PermitStart start;
  // Woken in the queue (by a pause or cancel of the transfer) since it last
  // looked: the next step checks what a job's action may have stored.
  bool woken = false;
};

}  // namespace tessellane::engine::internal
