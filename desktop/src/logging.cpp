// The daily UTC log files, the writer thread and the fatal-error hook.
#include "logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dirs.hpp"

namespace tessellane::app {
namespace {

// The writer the fatal paths flush, and the descriptor the signal path
// writes to directly (the queue cannot be used from a signal handler).
std::atomic<LogWriter*> g_writer{nullptr};
std::atomic<int> g_signal_fd{-1};

std::string day_of(util::UtcTime t) { return daily_log_file_name(t); }

}  // namespace

// ---------------------------------------------------------------------------
// DailyFileWriter

DailyFileWriter::DailyFileWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> DailyFileWriter::open_for(util::UtcTime t) {
  std::string name = day_of(t);
  if (fd_ >= 0 && name == current_name_) return {};
  const auto path = dir_ / name;
  const int fd = open_log_file(path);
  if (fd < 0) return fail(CoreError::from_errno(fmt::format("open {}", path.string()), errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_name_ = std::move(name);
  return {};
}

void DailyFileWriter::write(util::UtcTime t, std::string_view text) {
  if (!open_for(t)) return;  // the line is lost; nothing else happens
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::filesystem::path DailyFileWriter::current_path() const {
  return current_name_.empty() ? std::filesystem::path() : dir_ / current_name_;
}

// ---------------------------------------------------------------------------
// LogWriter

struct LogWriter::State {
  explicit State(std::filesystem::path dir, std::size_t cap) : directory(dir), capacity(cap), file(std::move(dir)) {}

  std::filesystem::path directory;
  std::size_t capacity;
  DailyFileWriter file;  // touched only by the writer thread after start

  std::mutex mu;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<std::pair<util::UtcTime, std::string>> queue;
  std::uint64_t queued = 0;   // lines accepted so far
  std::uint64_t written = 0;  // lines taken off the queue and written
  bool stop = false;
  bool paused = false;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<int> fd{-1};
  std::thread thread;

  void run() {
    std::vector<std::pair<util::UtcTime, std::string>> batch;
    std::string buffer;
    for (;;) {
      {
        std::unique_lock lock(mu);
        work.wait(lock, [&] { return stop || (!paused && !queue.empty()); });
        if (queue.empty()) return;  // stop requested and everything written
        batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
      }
      // Consecutive lines of one day go out in one write.
      std::size_t i = 0;
      while (i < batch.size()) {
        const std::string day = day_of(batch[i].first);
        buffer.clear();
        std::size_t j = i;
        while (j < batch.size() && (j == i || day_of(batch[j].first) == day)) {
          buffer += batch[j].second;
          buffer += '\n';
          ++j;
        }
        file.write(batch[i].first, buffer);
        fd.store(file.fd(), std::memory_order_release);
        g_signal_fd.store(file.fd(), std::memory_order_release);
        i = j;
      }
      {
        std::lock_guard lock(mu);
        written += batch.size();
      }
      done.notify_all();
      batch.clear();
    }
  }
};

LogWriter::LogWriter() = default;

Result<std::unique_ptr<LogWriter>> LogWriter::start(std::filesystem::path dir, std::size_t capacity) {
  std::unique_ptr<LogWriter> w(new LogWriter);
  w->state_ = std::make_unique<State>(dir, capacity);
  if (auto opened = w->state_->file.open_for(util::now_utc()); !opened) return fail(opened.error());
  w->state_->fd.store(w->state_->file.fd());
  try {
    w->state_->thread = std::thread([s = w->state_.get()] { s->run(); });
  } catch (const std::system_error& e) {
    return fail(CoreError::state(fmt::format("the non-blocking log writer thread failed to start: {}", e.what())));
  }
  return w;
}

LogWriter::~LogWriter() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->paused = false;
  }
  state_->work.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  LogWriter* self = this;
  if (g_writer.compare_exchange_strong(self, nullptr)) g_signal_fd.store(-1);
}

bool LogWriter::enqueue(util::UtcTime t, std::string line) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.size() >= state_->capacity) {
      state_->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    state_->queue.emplace_back(t, std::move(line));
    ++state_->queued;
  }
  state_->work.notify_one();
  return true;
}

bool LogWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  const std::uint64_t target = state_->queued;
  return state_->done.wait_for(lock, timeout, [&] { return state_->written >= target; });
}

std::uint64_t LogWriter::dropped() const { return state_->dropped.load(std::memory_order_relaxed); }
int LogWriter::current_fd() const { return state_->fd.load(std::memory_order_acquire); }
std::filesystem::path LogWriter::directory() const { return state_->directory; }

void LogWriter::pause_for_test(bool paused) {
  {
    std::lock_guard lock(state_->mu);
    state_->paused = paused;
  }
  state_->work.notify_all();
}

log::Sink make_sink(LogWriter& writer) {
  return [w = &writer](log::Record&& r) { w->enqueue(r.time, log::format_line(r)); };
}

// ---------------------------------------------------------------------------
// Filter

log::Filter filter_from(const char* value) {
  // An empty (or blank) value counts as unset: it would otherwise parse as a
  // filter with no directives and silence the whole log.
  if (value && std::string_view(value).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    if (auto f = log::Filter::parse(value)) return *f;
  }
  return *log::Filter::parse(kDefaultLogFilter);
}

log::Filter filter_from_env() { return filter_from(std::getenv(kLogFilterEnv)); }

// ---------------------------------------------------------------------------
// Fatal paths

namespace {
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

void report_panic(std::string_view payload, std::string_view location) {
  constexpr std::string_view kPanicTarget = "panic";
  if (log::enabled(log::Level::Error, kPanicTarget)) {
    log::error(kPanicTarget, "panic hook fired",
               {{"payload", log::shown(payload)}, {"location", log::shown(location)}});
    return;
  }
  // The filter would hide it: a fatal line is written whatever the filter says.
  if (LogWriter* w = g_writer.load(std::memory_order_acquire)) {
    log::Record r{util::now_utc(),
                  log::Level::Error,
                  std::string(kPanicTarget),
                  "panic hook fired",
                  {{"payload", log::shown(payload)}, {"location", log::shown(location)}}};
    w->enqueue(r.time, log::format_line(r));
  }
}

std::thread start_worker_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      report_panic(e.what(), "thread " + name);
    } catch (...) {
      report_panic("panic", "thread " + name);
    }
  });
}

namespace {

void flush_installed(std::chrono::milliseconds timeout) {
  if (LogWriter* w = g_writer.load(std::memory_order_acquire)) w->flush(timeout);
}

[[noreturn]] void on_terminate() {
  std::string payload = "panic";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      payload = ex.what();
    } catch (const std::string& s) {
      payload = s;
    } catch (const char* s) {
      payload = s ? s : "panic";
    } catch (...) {
    }
  }
  report_panic(payload, "unknown:0");
  if (std::this_thread::get_id() != g_main_thread.load()) {
    // Off the main thread an uncaught exception ends only its own thread:
    // the rest of the program (and every other transfer) carries on. The
    // thread cannot be unwound from here, so it is parked for good.
    log::error(kDesktopTarget, "a worker thread ended by an uncaught exception; the program continues");
    for (;;) ::pause();
  }
  flush_installed(std::chrono::seconds(1));
  std::fprintf(stderr, "fatal: uncaught exception: %s\n", payload.c_str());
  std::fflush(nullptr);
  ::_exit(101);
}

// Async-signal-safe pieces: no allocation, no locks.
char* put_str(char* p, const char* end, const char* s) {
  while (*s && p < end) *p++ = *s++;
  return p;
}
char* put_num(char* p, const char* end, long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  while (n < width && n < 20) tmp[n++] = '0';
  while (n > 0 && p < end) *p++ = tmp[--n];
  return p;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Set by the first fatal signal, and once its line is written.
std::atomic<bool> g_fatal_signal_seen{false};
std::atomic<bool> g_fatal_signal_written{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

void write_signal_line(int sig) {
  const int fd = g_signal_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    long z = ts.tv_sec / 86400 + 719468;
    const long secs = ts.tv_sec % 86400;
    const long era = z / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    const long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[256];
    char* p = buf;
    const char* end = buf + sizeof buf - 1;
    p = put_num(p, end, y, 4);
    p = put_str(p, end, "-");
    p = put_num(p, end, m, 2);
    p = put_str(p, end, "-");
    p = put_num(p, end, d, 2);
    p = put_str(p, end, "T");
    p = put_num(p, end, secs / 3600, 2);
    p = put_str(p, end, ":");
    p = put_num(p, end, secs / 60 % 60, 2);
    p = put_str(p, end, ":");
    p = put_num(p, end, secs % 60, 2);
    p = put_str(p, end, ".");
    p = put_num(p, end, ts.tv_nsec / 1000, 6);
    p = put_str(p, end, "Z ERROR panic: panic hook fired payload=fatal signal ");
    p = put_str(p, end, signal_name(sig));
    p = put_str(p, end, " location=unknown:0\n");
    [[maybe_unused]] const ssize_t n = ::write(fd, buf, static_cast<std::size_t>(p - buf));
  }
}

// Ends the process by `sig` now. Another handler of the signal (the web
// view's JavaScript engine installs its own, and passes on to this one) would
// otherwise take it again each time it is raised: the default action goes
// back in its place, and the signal, blocked while its handler runs, is let
// through.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void on_fatal_signal(int sig) {
  // One line, whoever raises the signal again or on another thread meanwhile.
  if (!g_fatal_signal_seen.exchange(true)) {
    write_signal_line(sig);
    g_fatal_signal_written.store(true);
  } else {
    // Another thread's first signal is being written: give it its time.
    const timespec step{0, 1'000'000};
    for (int i = 0; i < 1000 && !g_fatal_signal_written.load(); ++i) nanosleep(&step, nullptr);
  }
  end_by_signal(sig);
}

}  // namespace

void install_panic_hook(LogWriter* writer) {
  g_main_thread.store(std::this_thread::get_id());
  g_writer.store(writer, std::memory_order_release);
  if (writer) g_signal_fd.store(writer->current_fd(), std::memory_order_release);
  std::set_terminate(on_terminate);

  // A small alternate stack so that a stack overflow can still be reported.
  static std::vector<char> alt_stack(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void fatal(std::string_view message, std::source_location where) {
  fatal_at(message, fmt::format("{}:{}", where.file_name(), where.line()));
}

void fatal_at(std::string_view message, std::string_view location) {
  report_panic(message, location);
  flush_installed(std::chrono::seconds(1));
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  ::_exit(101);
}

void exit_process(int code, std::chrono::milliseconds timeout) {
  flush_installed(timeout);
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tessellane::app
