// Filter parsing, line formatting and the process-wide sink slot.
#include "log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "util/ascii.hpp"

namespace tessellane::log {

// Turns filter specs into per-target thresholds, and passes the events that meet them to a single
// process-wide sink. An event first meets a lock-free flag, then the filter under a shared lock,
// and only then is copied into a record and handed to the sink on the caller's thread. Installing
// takes the same lock exclusively, so sink and filter change together. The capture helper is
// itself such a sink, collecting records and formatting them on request.
std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

namespace {

// "off" gives an empty optional inside the outer one.
std::optional<std::optional<Level>> parse_level(std::string_view s) {
  const std::string l = util::ascii_lowered(s);
  if (l == "trace") return std::optional<Level>{Level::Trace};
  if (l == "debug") return std::optional<Level>{Level::Debug};
  if (l == "info") return std::optional<Level>{Level::Info};
  if (l == "warn") return std::optional<Level>{Level::Warn};
  if (l == "error") return std::optional<Level>{Level::Error};
  // The outer optional is set and the inner one empty, which differs from the none below: "off" is
  // a known level, other text is not a level at all.
  if (l == "off") return std::optional<Level>{};
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
          c == '-'))
      return false;
  }
  return true;
}

bool is_prefix_by_segment(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // The prefix must end where a segment ends: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
        // UTF-8 text would be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

struct Slot {
  std::shared_mutex mu;
  Sink sink;
  Filter filter = *Filter::parse("off");
  // Mirrors whether `sink` is set, so that events can be dropped without taking `mu`. The other
  // two members are read and written under the lock.
  std::atomic<bool> active{false};
};

Slot& slot() {
  static Slot* s = new Slot;  // never destroyed: events may come during exit
  return *s;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    const std::size_t comma = spec.find(',', pos);
    const std::string part = trim(spec.substr(pos, comma == std::string_view::npos ? spec.npos : comma - pos));
    // One past the end stops the loop. After a trailing comma `pos` equals the size instead, which
    // gives one more, empty part that is skipped; an empty spec likewise parses to a filter that
    // passes nothing.
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos) {
      // Levels are tried before targets, so a bare "debug" is never a target. Of several bare
      // levels the last one wins.
      if (auto lvl = parse_level(part)) {
        f.default_level_ = *lvl;
      } else if (valid_target(part)) {
        f.directives_.emplace_back(part, Level::Trace);  // a bare target enables all its levels
      } else {
        return std::nullopt;
      }
      continue;
    }
    // Split at the first '=', so "a=b=info" fails: "b=info" is not a level.
    const std::string target = trim(std::string_view(part).substr(0, eq));
    const auto lvl = parse_level(trim(std::string_view(part).substr(eq + 1)));
    if (!lvl || !valid_target(target)) return std::nullopt;
    f.directives_.emplace_back(target, *lvl);
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const std::pair<std::string, std::optional<Level>>* best = nullptr;
  for (const auto& d : directives_) {
    // The longest matching target wins wherever it stands in the spec; of two directives for the
    // same target the first stays, as the comparison is strict. With "info,a=off,a::b=debug",
    // target "a::b::c" gets debug, "a::x" gets nothing and "c" gets info.
    if (is_prefix_by_segment(d.first, target) && (!best || d.first.size() > best->first.size())) best = &d;
  }
  const std::optional<Level> threshold = best ? best->second : default_level_;
  return threshold && level >= *threshold;
}

std::string format_line(const Record& r) {
  using namespace std::chrono;
  // Floor rather than truncation keeps the time of day non-negative before 1970 as well. For
  // 03:16:49.12 `secs` is 11809: 11809 / 3600 = 3, 196 % 60 = 16 and 11809 % 60 = 49.
  const auto day = floor<days>(r.time);
  const year_month_day ymd{day};
  const auto micros = duration_cast<microseconds>(r.time - day).count();
  const auto secs = micros / 1'000'000;
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                 secs / 60 % 60, secs % 60, micros % 1'000'000, level_name(r.level), r.target, r.message);
  for (const Field& f : r.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.quoted ? quote(f.value) : f.value;
  }
  // One event, one line: a message with a line break is escaped too.
  for (char& c : line) {
    // Breaks in quoted values are already the two characters of an escape and stay; those in the
    // message, target, keys and unquoted values become spaces.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

void install(Sink sink, Filter filter) {
  Slot& s = slot();
  // Waits for sink calls in progress, so once this returns the previous sink is neither running
  // nor called again.
  std::unique_lock lock(s.mu);
  s.sink = std::move(sink);
  s.filter = std::move(filter);
  s.active.store(static_cast<bool>(s.sink), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  Slot& s = slot();
  if (!s.active.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(s.mu);
  return s.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Slot& s = slot();
  if (!s.active.load(std::memory_order_acquire)) return;
  std::shared_lock lock(s.mu);
  // The sink is tested again because it may have been removed between the flag check and the lock.
  if (!s.sink || !s.filter.enabled(level, target)) return;
  // The shared lock is held during the call, so several threads may be in the sink at once and it
  // must do its own locking. It must not log or call `install` itself, as both take this mutex
  // again.
  s.sink(Record{util::now_utc(), level, std::string(target), std::string(message), fields});
}

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

Capture::Capture(std::string_view filter) : state_(std::make_shared<State>()) {
  install(
      [st = state_](Record&& r) {
        std::lock_guard lock(st->mu);
        st->records.push_back(std::move(r));
      },
      Filter::parse(filter).value_or(*Filter::parse("trace")));
}

Capture::~Capture() { install(nullptr, *Filter::parse("off")); }

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::string Capture::text() const {
  std::string out;
  // Works on a copy of the records, so formatting does not hold up threads that are logging.
  for (const Record& r : records()) {
    if (!out.empty()) out += '\n';
    out += format_line(r);
  }
  return out;
}

}  // namespace tessellane::log
