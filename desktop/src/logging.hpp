// The program's log: one line per event, written to a daily file in UTC by
// one dedicated writer thread behind a bounded queue.
//
// How it fits together: core's log facade (core/src/log.hpp) filters events
// and hands each one to the sink installed here, on the thread that logs.
// The sink formats the line there and puts it on the writer's queue; when
// the queue holds `capacity` lines, further lines are dropped at once, so a
// logging thread never waits. The writer thread takes lines off the queue
// and appends each to the file of its event's UTC day
// ("tessellane-link.log.2026-12-15"), opening the next day's file with the
// first line after midnight. Files are never pruned.
//
//   auto writer = LogWriter::start(log_directory());   // fatal at start-up if it fails
//   log::install(make_sink(*writer), filter_from_env());
//   ...
//   writer->flush(std::chrono::seconds(1));             // before the process exits
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "error.hpp"
#include "log.hpp"
#include "util/time.hpp"

namespace tessellane::app {

inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr const char* kLogFilterEnv = "TESSELLANE_LINK_LOG";
inline constexpr std::string_view kDefaultLogFilter = "info,tessellane_link_core=debug";
inline constexpr std::string_view kDesktopTarget = "tessellane_link_desktop";

// Appends lines to the daily file of each line's time. Used only by the
// writer thread (and by tests directly).
class DailyFileWriter {
 public:
  explicit DailyFileWriter(std::filesystem::path dir);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Opens (creating) the file for `t`'s day.
  [[nodiscard]] Result<void> open_for(util::UtcTime t);
  // Writes `text` (one or more whole lines, each ending in "\n") to the file
  // of `t`'s day. A failed write loses the text and is otherwise ignored.
  void write(util::UtcTime t, std::string_view text);
  // The open file's descriptor, -1 when none (read by the fatal-signal path).
  int fd() const { return fd_; }
  std::filesystem::path current_path() const;

 private:
  std::filesystem::path dir_;
  std::string current_name_;
  int fd_ = -1;
};

class LogWriter {
 public:
  // Opens today's file and starts the writer thread. Fails when the file
  // cannot be opened or the thread cannot start.
  [[nodiscard]] static Result<std::unique_ptr<LogWriter>> start(std::filesystem::path dir,
                                                                std::size_t capacity = kLogQueueCapacity);
  // Drains the queue, then stops the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one line (without its line feed). False when the queue was full
  // and the line was dropped. Never blocks on the file.
  bool enqueue(util::UtcTime t, std::string line);
  // Waits until every line queued before the call is written, at most
  // `timeout`. True when it got there in time.
  bool flush(std::chrono::milliseconds timeout);
  std::uint64_t dropped() const;
  int current_fd() const;
  std::filesystem::path directory() const;

  // Test hook: while held, the writer thread takes nothing off the queue.
  void pause_for_test(bool paused);

 private:
  LogWriter();
  struct State;
  std::unique_ptr<State> state_;
};

// A sink for log::install that formats on the caller's thread and queues.
log::Sink make_sink(LogWriter& writer);

// The filter from TESSELLANE_LINK_LOG when it is set and parses, else the default.
log::Filter filter_from_env();
log::Filter filter_from(const char* value);

// Writes the ERROR event "panic hook fired" (target "panic") with `payload`
// and `location` ("file:line"). It passes every log filter: when the filter
// would hide it, the line goes straight to the installed writer.
void report_panic(std::string_view payload, std::string_view location);

// Installs the process-wide fatal hook (call it on the main thread): fatal
// signals, and an uncaught exception on the main thread, log "panic hook
// fired" and end the process with 101. An uncaught exception on any other
// thread is logged the same way and ends only that thread.
void install_panic_hook(LogWriter* writer);

// A thread whose body may throw: an exception that escapes `body` is logged
// as a panic (location "thread <name>") and ends only this thread.
std::thread start_worker_thread(std::string name, std::function<void()> body);

// A fatal error: logs it through the panic hook, flushes the log (bounded),
// prints the message on standard error and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());
// The same with a location text of the caller's choosing.
[[noreturn]] void fatal_at(std::string_view message, std::string_view location);

// Flushes the installed writer (at most `timeout`) and ends the process with
// `code` without running destructors of GUI objects.
[[noreturn]] void exit_process(int code, std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace tessellane::app
