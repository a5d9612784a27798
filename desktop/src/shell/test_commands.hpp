// Commands that exist only while the test-automation switch is on, so that
// an end-to-end test can drive the page interface through the real window:
//
//   test_echo {..}                 -> the arguments, unchanged
//   test_fail {message}            -> fails with `message`
//   test_emit {event, payload}     -> emits `event` from a worker thread, then
//                                     answers null from that thread
//   test_drop_files {paths, x?, y?} -> runs the window's file-drop handling as
//                                     a real drop of `paths` would (the page
//                                     gets drag-enter, drag-over, drag-drop)
//   test_answer_directory_pick {folder} -> the next native folder pick answers
//                                     `folder` (a string, or null for a
//                                     cancelled pick) without a dialog
//   test_panic_in_thread {message} -> a plain worker thread throws `message`
//                                     and nobody catches it; answers null
//   test_restart_after_update {}   -> answers null, then restarts the program
//                                     as a successful update does
//
// Any other name is handed on to `next` (may be null).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/command_port.hpp"

namespace tessellane::shell {

// What the test commands reach in the window shell.
struct TestHooks {
  std::function<void(const std::vector<std::string>& paths, int x, int y)> drop_files;
  std::function<void(std::optional<std::string> folder)> answer_directory_pick;
  std::function<void()> restart_after_update;
};

class TestCommands : public CommandDispatcher {
 public:
  TestCommands(EventEmitter emitter, CommandDispatcher* next, TestHooks hooks = {})
      : emitter_(std::move(emitter)), next_(next), hooks_(std::move(hooks)) {}
  bool dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply) override;

 private:
  EventEmitter emitter_;
  CommandDispatcher* next_;
  TestHooks hooks_;
};

}  // namespace tessellane::shell
