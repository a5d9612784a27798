// Test-only commands for the automation switch.
#include "shell/test_commands.hpp"

#include <nlohmann/json.hpp>
#include <thread>

namespace tessellane::shell {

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
    const nlohmann::json payload = args.value("payload", nlohmann::json());
    // Emitting and answering from another thread is the path the run time's
    // tasks take; both must reach the page on the main thread.
    std::thread([emitter = emitter_, name = event->get<std::string>(), payload, reply] {
      emitter.emit(name, payload);
      reply.ok(nullptr);
    }).detach();
    return true;
  }
  return next_ && next_->dispatch(name, args, reply);
}

}  // namespace tessellane::shell
