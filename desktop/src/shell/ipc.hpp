// The page interface's message handling, free of GTK and WebKit so that it
// can be tested on its own.
//
// A page call arrives as one text: the JSON object {"cmd": name, "args": {...}}.
// IpcRouter checks where it came from (the main window, on the app's own
// origin), parses and type-checks it, answers the two granted shell commands
// ("plugin:event|listen", "plugin:event|unlisten") from its listener table,
// refuses every other "plugin:" name, and hands the rest to the dispatcher.
// The answer goes back through a CommandReply; the shell wraps it into the
// reply envelope the page script unpacks (see envelope_ok / envelope_error).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "shell/command_port.hpp"

namespace tessellane::shell {

struct IpcRequest {
  std::string cmd;
  nlohmann::json args;  // always an object
};

// How deep a page message may nest objects and arrays, the message object
// itself counted as the first level. The argument records need a handful.
inline constexpr std::size_t kMaxMessageDepth = 32;

// Parses one page message. Errors are texts for the page.
std::expected<IpcRequest, std::string> parse_request(std::string_view text);

// True for "tessellane-app://localhost" followed by nothing, "/", "?" or "#":
// the app's own pages, and nothing that merely starts like them.
bool is_app_origin(std::string_view uri);

// Shell-pattern match with "*" (any run) and "?" (one character).
bool window_pattern_matches(std::string_view pattern, std::string_view label);

enum class PluginCommand { EventListen, EventUnlisten };

// Admits a "plugin:" command by the page grants: it must be named by a grant
// whose window patterns match the sender's label, and the sender must be on
// one of the app's own pages. Otherwise the refusal text names the command.
std::expected<PluginCommand, std::string> admit_plugin_command(std::string_view cmd, std::string_view window_label,
                                                               bool own_page, std::span<const app::PageGrant> grants);

// Event names the page may listen to: 1 to 128 of [A-Za-z0-9-_/:].
bool valid_event_name(std::string_view name);

// The page's event subscriptions: listener ids by event name. Ids only grow
// within a process, so an id from a page before a reload never matches again.
class ListenerTable {
 public:
  std::uint64_t add(const std::string& event);
  bool remove(const std::string& event, std::uint64_t id);
  std::vector<std::uint64_t> ids(const std::string& event) const;
  void clear();
  std::size_t size() const;

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> by_event_;
};

struct Sender {
  std::string window_label;
  std::string page_uri;
};

class IpcRouter {
 public:
  // `dispatcher` may be null: every application command is then unknown.
  IpcRouter(std::vector<app::PageGrant> grants, std::string main_window_label, CommandDispatcher* dispatcher)
      : grants_(std::move(grants)), main_label_(std::move(main_window_label)), dispatcher_(dispatcher) {}

  // Makes the reply for a call once its command name is known ("ipc" when
  // the message could not be read).
  using ReplyFactory = std::function<CommandReply(const std::string& command)>;

  // Handles one message; every path answers its reply exactly once (now, or
  // later through the dispatcher). Main thread only.
  void handle(std::string_view message, const Sender& sender, const ReplyFactory& make_reply);

  ListenerTable& listeners() { return listeners_; }
  void set_dispatcher(CommandDispatcher* d) { dispatcher_ = d; }

 private:
  std::vector<app::PageGrant> grants_;
  std::string main_label_;
  CommandDispatcher* dispatcher_;
  ListenerTable listeners_;
};

// The texts the page script receives: {"ok":true,"value":<json>} or
// {"ok":false,"error":"<text>"}. The value's JSON text is placed as it is,
// in its own buffer when that has room for the envelope (a large answer is
// then never held twice).
std::string envelope_ok(std::string value_json);
std::string envelope_error(std::string_view message);

// The script that delivers one event to the page's listeners: a call of the
// page interface's internal entry with one JSON argument (event name,
// listener ids, payload). Only JSON values are spliced into it.
std::string event_delivery_script(std::string_view event, std::span<const std::uint64_t> ids,
                                  std::string_view payload_json);

// JSON text of a value, with invalid UTF-8 replaced instead of throwing.
std::string to_json_text(const nlohmann::json& value);

}  // namespace tessellane::shell
