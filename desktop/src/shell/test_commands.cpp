// Test-only commands for the automation switch.
#include "shell/test_commands.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "shell/main_thread.hpp"

namespace tessellane::shell {

// Matches the command name against a chain of test commands and answers each match through the
// given reply, either before returning or from a worker thread. A matched name returns true even
// when its arguments are refused, because the failure reply already is the answer. Window actions
// go through optional hooks that are checked first, and an unmatched name goes to the next
// dispatcher, or returns false when there is none.
bool TestCommands::dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply) {
  if (name == "test_echo") {
    reply.ok(args);
    return true;
  }
  if (name == "test_fail") {
    const auto m = args.find("message");
    reply.fail(m != args.end() && m->is_string() ? m->get<std::string>() : std::string("test failure"));
    return true;
  }
  if (name == "test_emit") {
    const auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      reply.fail("invalid arguments for test_emit: event must be a string");
      return true;
    }
    // value() throws on anything but an object, but args is one here, since the lookup above found
    // a key in it. A missing payload becomes JSON null.
    const nlohmann::json payload = args.value("payload", nlohmann::json());
    // Emitting and answering from another thread is the path the run time's
    // tasks take; both must reach the page on the main thread.
    std::thread([emitter = emitter_, name = event->get<std::string>(), payload, reply] {
      // Works on copies, since the detached thread can still run after dispatch has returned and
      // its arguments are gone.
      emitter.emit(name, payload);
      reply.ok(nullptr);
    }).detach();
    return true;
  }
  if (name == "test_drop_files") {
    const auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array() || !hooks_.drop_files) {
      reply.fail("invalid arguments for test_drop_files: paths must be a list of strings");
      return true;
    }
    // The whole list is checked before the hook runs, so one bad entry refuses the drop instead of
    // delivering part of it.
    std::vector<std::string> list;
    for (const auto& p : *paths) {
      if (!p.is_string()) {
        reply.fail("invalid arguments for test_drop_files: paths must be a list of strings");
        return true;
      }
      list.push_back(p.get<std::string>());
    }
    const auto coordinate = [&](const char* key) {
      const auto v = args.find(key);
      // An absent or non-integer coordinate becomes 100: x 40 with y 2.5 drops at 40, 100.
      return v != args.end() && v->is_number_integer() ? v->get<int>() : 100;
    };
    hooks_.drop_files(list, coordinate("x"), coordinate("y"));
    reply.ok(nullptr);
    return true;
  }
  if (name == "test_answer_directory_pick") {
    const auto folder = args.find("folder");
    // An absent folder is refused, while an explicit null is accepted and reaches the hook as
    // nullopt.
    const bool valid = folder != args.end() && (folder->is_string() || folder->is_null());
    if (!valid || !hooks_.answer_directory_pick) {
      reply.fail("invalid arguments for test_answer_directory_pick: folder must be a string or null");
      return true;
    }
    hooks_.answer_directory_pick(folder->is_string() ? std::optional<std::string>(folder->get<std::string>())
                                                     : std::nullopt);
    reply.ok(nullptr);
    return true;
  }
  if (name == "test_panic_in_thread") {
    const std::string message = args.value("message", std::string("test panic"));
    // An exception that leaves a thread's function ends in std::terminate; no caller of dispatch
    // can catch it.
    std::thread([message] { throw std::runtime_error(message); }).detach();
    reply.ok(nullptr);
    return true;
  }
  if (name == "test_restart_after_update") {
    if (!hooks_.restart_after_update) {
      reply.fail("test_restart_after_update is not available");
      return true;
    }
    reply.ok(nullptr);
    // The answer goes out first: the restart replaces the process.
    std::thread([restart = hooks_.restart_after_update] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      post_to_main(restart);
    }).detach();
    return true;
  }
  return next_ && next_->dispatch(name, args, reply);
}

}  // namespace tessellane::shell
