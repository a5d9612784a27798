// Page message parsing, admission of shell commands and routing.
#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace tessellane::shell {

using nlohmann::json;

std::string to_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// ASCII-only JSON: safe to place inside script text (no U+2028/U+2029 or
// other characters a script parser could treat differently).
std::string to_ascii_json(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

}  // namespace

// ---------------------------------------------------------------------------
// CommandReply and EventEmitter

struct CommandReply::State {
  State(std::string c, Deliver d) : command(std::move(c)), deliver(std::move(d)) {}
  ~State() {
    if (!done.exchange(true)) deliver(false, fmt::format("command {} ended without an answer", command));
  }
  std::string command;
  Deliver deliver;
  std::atomic<bool> done{false};
};

CommandReply::CommandReply(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

void CommandReply::ok(const json& value) const {
  if (state_->done.exchange(true)) return;
  state_->deliver(true, to_json_text(value));
}

void CommandReply::ok_text(std::string json_text) const {
  if (state_->done.exchange(true)) return;
  state_->deliver(true, std::move(json_text));
}

void CommandReply::fail(std::string message) const {
  if (state_->done.exchange(true)) return;
  state_->deliver(false, std::move(message));
}

bool CommandReply::answered() const { return state_->done.load(); }
const std::string& CommandReply::command() const { return state_->command; }

void EventEmitter::emit(std::string_view event, const json& payload) const {
  if (!post_) return;
  (*post_)(std::string(event), to_json_text(payload));
}

// ---------------------------------------------------------------------------
// Parsing and admission

namespace {

// Whether `text` nests objects and arrays deeper than kMaxMessageDepth. The
// JSON reader itself would take any depth, but a value tree that deep cannot
// be copied, written or compared without one stack frame per level. Only
// brackets outside texts count; in a text, a backslash escapes the next byte.
// Text that is not JSON may be miscounted here, but the reader refuses it.
bool nested_too_deeply(std::string_view text) {
  std::size_t depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxMessageDepth) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::expected<IpcRequest, std::string> parse_request(std::string_view text) {
  if (nested_too_deeply(text)) {
    return std::unexpected(fmt::format("invalid ipc message: nested deeper than {} levels", kMaxMessageDepth));
  }
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("invalid ipc message: not JSON");
  if (!doc.is_object()) return std::unexpected("invalid ipc message: not an object");
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return std::unexpected("invalid ipc message: cmd must be a string");
  IpcRequest req;
  req.cmd = cmd->get<std::string>();
  if (req.cmd.empty() || req.cmd.size() > 256) return std::unexpected("invalid ipc message: bad command name");
  const auto args = doc.find("args");
  if (args == doc.end() || args->is_null()) {
    req.args = json::object();
  } else if (args->is_object()) {
    req.args = std::move(*args);
  } else {
    return std::unexpected(fmt::format("invalid arguments for {}: expected an object", req.cmd));
  }
  return req;
}

bool is_app_origin(std::string_view uri) {
  const std::string_view origin = app::kAppOrigin;
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<PluginCommand, std::string> admit_plugin_command(std::string_view cmd, std::string_view window_label,
                                                               bool own_page, std::span<const app::PageGrant> grants) {
  const auto refuse = [&] {
    return std::unexpected(fmt::format("{} not allowed: the page has no grant for this command", cmd));
  };
  if (!own_page) return refuse();
  bool granted = false;
  for (const auto& g : grants) {
    if (g.command != cmd) continue;
    for (const auto& pattern : g.windows) {
      if (window_pattern_matches(pattern, window_label)) granted = true;
    }
  }
  if (!granted) return refuse();
  if (cmd == "plugin:event|listen") return PluginCommand::EventListen;
  if (cmd == "plugin:event|unlisten") return PluginCommand::EventUnlisten;
  return refuse();  // granted by the table but not a command this shell carries out
}

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ListenerTable

std::uint64_t ListenerTable::add(const std::string& event) {
  const std::uint64_t id = next_id_++;
  by_event_[event].insert(id);
  return id;
}

bool ListenerTable::remove(const std::string& event, std::uint64_t id) {
  const auto it = by_event_.find(event);
  if (it == by_event_.end() || it->second.erase(id) == 0) return false;
  if (it->second.empty()) by_event_.erase(it);
  return true;
}

std::vector<std::uint64_t> ListenerTable::ids(const std::string& event) const {
  const auto it = by_event_.find(event);
  if (it == by_event_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void ListenerTable::clear() { by_event_.clear(); }

std::size_t ListenerTable::size() const {
  std::size_t n = 0;
  for (const auto& [_, ids] : by_event_) n += ids.size();
  return n;
}

// ---------------------------------------------------------------------------
// IpcRouter

void IpcRouter::handle(std::string_view message, const Sender& sender, const ReplyFactory& make_reply) {
  const bool own_page = is_app_origin(sender.page_uri);
  if (sender.window_label != main_label_ || !own_page) {
    make_reply("ipc").fail("ipc message refused: it did not come from the application's own page");
    return;
  }
  auto parsed = parse_request(message);
  if (!parsed) {
    make_reply("ipc").fail(std::move(parsed.error()));
    return;
  }
  IpcRequest& req = *parsed;
  const CommandReply reply = make_reply(req.cmd);

  if (req.cmd.starts_with("plugin:")) {
    auto admitted = admit_plugin_command(req.cmd, sender.window_label, own_page, grants_);
    if (!admitted) {
      reply.fail(std::move(admitted.error()));
      return;
    }
    const auto event = req.args.find("event");
    if (event == req.args.end() || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>())) {
      reply.fail(fmt::format("invalid arguments for {}: event must be an event name", req.cmd));
      return;
    }
    const std::string& name = event->get_ref<const std::string&>();
    if (*admitted == PluginCommand::EventListen) {
      reply.ok(listeners_.add(name));
      return;
    }
    const auto id = req.args.find("id");
    if (id == req.args.end() || !id->is_number_unsigned()) {
      reply.fail(fmt::format("invalid arguments for {}: id must be a listener id", req.cmd));
      return;
    }
    listeners_.remove(name, id->get<std::uint64_t>());  // an unknown id is already unlistened
    reply.ok(nullptr);
    return;
  }

  if (!dispatcher_ || !dispatcher_->dispatch(req.cmd, req.args, reply)) {
    reply.fail(fmt::format("Command {} not found", req.cmd));
  }
}

std::string envelope_ok(std::string value_json) {
  // The value goes in as the command wrote it, neither parsed nor rewritten:
  // its keys keep their order, and a queue of 10,000 transfers is not read
  // a second time. Every answer's text is one JSON value by CommandReply's
  // contract, and the page receives the envelope as a string that it parses
  // itself, never as script.
  static constexpr std::string_view head = R"({"ok":true,"value":)";
  if (value_json.capacity() - value_json.size() > head.size()) {
    value_json.insert(0, head);  // in place: the buffer has the room
    value_json.push_back('}');
    return value_json;
  }
  std::string out;
  out.reserve(head.size() + value_json.size() + 1);
  out.append(head);
  out.append(value_json);
  out.push_back('}');
  return out;
}

std::string envelope_error(std::string_view message) {
  return to_ascii_json(json{{"ok", false}, {"error", std::string(message)}});
}

std::string event_delivery_script(std::string_view event, std::span<const std::uint64_t> ids,
                                  std::string_view payload_json) {
  json payload = json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return {};
  json msg{{"event", std::string(event)},
           {"ids", std::vector<std::uint64_t>(ids.begin(), ids.end())},
           {"payload", std::move(payload)}};
  return "window.__TESSELLANE_IPC_EVENT__(" + to_ascii_json(msg) + ");";
}

}  // namespace tessellane::shell
