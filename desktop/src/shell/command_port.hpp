// What the window shell hands page commands to, and how they are answered.
//
// Every command the page invokes whose name does not begin with "plugin:"
// goes to the one CommandDispatcher the program registers. The dispatcher
// runs on the main thread; it may answer at once or keep a copy of the
// reply and answer later from any thread (a task on the run time):
//
//   bool dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply) override {
//     if (name != "queue_status") return false;       // not ours: the shell rejects the call
//     reply.ok(nlohmann::json{{"jobs", ...}});
//     return true;
//   }
//
// The page receives every answer on the main thread, whichever thread gave it.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tessellane::shell {

// The answer to one command call: a JSON value or an error text. A cheap,
// copyable handle; the first answer wins and later ones are ignored. When
// the last copy goes away unanswered, the call fails with
// "command <name> ended without an answer". Thread-safe.
class CommandReply {
 public:
  // Receives the one answer: ok with the value's JSON text, or an error text.
  using Deliver = std::function<void(bool ok, std::string text)>;

  CommandReply(std::string command, Deliver deliver);

  void ok(const nlohmann::json& value) const;
  // Ok with a JSON text the caller wrote (for results whose keys keep a
  // declared order); the text must be one valid JSON value in valid UTF-8,
  // as it reaches the page without being read again.
  void ok_text(std::string json_text) const;
  void fail(std::string message) const;
  bool answered() const;
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Returns false, without touching `reply`, when `name` is not one of its
  // commands; the shell then rejects the call with "Command <name> not found".
  // `args` is always a JSON object.
  virtual bool dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply) = 0;
};

// Emits events to the page's listeners. A cheap, copyable handle usable
// from any thread; an event nobody listens to, or one emitted after the
// window is gone, is dropped silently.
class EventEmitter {
 public:
  using Post = std::function<void(std::string event, std::string payload_json)>;

  EventEmitter() = default;
  explicit EventEmitter(Post post) : post_(std::make_shared<Post>(std::move(post))) {}

  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  std::shared_ptr<Post> post_;
};

}  // namespace tessellane::shell
