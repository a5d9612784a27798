// Structured log events: a level, a target, a message and named fields.
//
// Every module logs through here; the program decides where events go by
// installing one sink (the desktop app's daily file writer, a test's
// capture). With no sink installed, events are dropped.
//
//   log::info(kTarget, "upload mode selected", {{"transfer_id", id}, {"parts", 12}});
//
// Targets are "::"-separated paths such as "tessellane_link_core::api::client";
// a filter ("info,tessellane_link_core=debug") picks the most specific
// directive whose target is a prefix of the event's target, by whole segments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tessellane::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_name(Level l);

// One named value of an event. Text is "plain text" and written in double
// quotes with escapes; numbers, booleans, errors and paths are written as
// they display. Use log::shown(text) for other text that should appear as
// it displays rather than quoted.
struct Shown {
  std::string text;
};
inline Shown shown(std::string_view text) { return Shown{std::string(text)}; }

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const char* v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, Shown v) : key(k), value(std::move(v.text)), quoted(false) {}
  Field(std::string_view k, const CoreError& e) : key(k), value(e.display()), quoted(false) {}
  Field(std::string_view k, const std::filesystem::path& p) : key(k), value(util::path_to_utf8_lossy(p)), quoted(false) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), quoted(false) {}
  template <typename N>
    requires std::is_arithmetic_v<N>
  Field(std::string_view k, N v) : key(k), value(std::to_string(v)), quoted(false) {}

  std::string key;
  std::string value;
  bool quoted;
};

struct Record {
  util::UtcTime time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// One text line, no colour codes, no trailing newline:
// "2026-12-15T03:16:49.120000Z  INFO tessellane_link_core::auth: message text=\"a b\" attempt=3"
// The time is UTC with microseconds; the level is right-aligned in five.
std::string format_line(const Record& r);

class Filter {
 public:
  // Parses comma-separated directives: a bare level sets the default, and
  // "target=level" sets it for a target and everything below it. Returns
  // none when any directive is malformed, so a caller can fall back.
  static std::optional<Filter> parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;

 private:
  std::optional<Level> default_level_;  // none: nothing passes without a directive
  std::vector<std::pair<std::string, std::optional<Level>>> directives_;  // none: "off"
};

using Sink = std::function<void(Record&&)>;

// Installs the sink and filter every later event goes through. Pass an
// empty sink to drop events again. Safe to call from any thread.
void install(Sink sink, Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }

// Test helper: collects every event while alive, then restores dropping.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Every captured event as its formatted line, joined by newlines.
  std::string text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessellane::log
