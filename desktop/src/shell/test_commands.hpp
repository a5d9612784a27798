// Commands that exist only while the test-automation switch is on, so that
// an end-to-end test can drive the page interface through the real window:
//
//   test_echo {..}              -> the arguments, unchanged
//   test_fail {message}         -> fails with `message`
//   test_emit {event, payload}  -> emits `event` from a worker thread, then
//                                  answers null from that thread
//
// Any other name is handed on to `next` (may be null).
#pragma once

#include "shell/dispatcher.hpp"

namespace tessellane::shell {

class TestCommands : public CommandDispatcher {
 public:
  TestCommands(EventEmitter emitter, CommandDispatcher* next) : emitter_(std::move(emitter)), next_(next) {}
  bool dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply) override;

 private:
  EventEmitter emitter_;
  CommandDispatcher* next_;
};

}  // namespace tessellane::shell
