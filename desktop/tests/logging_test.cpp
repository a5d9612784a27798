// Daily log files, the bounded writer queue, the filter and the panic report.
#include "logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dirs.hpp"
#include "test_dir.hpp"
#include "util/time.hpp"

namespace tessellane::app {
namespace {

using namespace std::chrono;
using tessellane::testing::read_file;
using tessellane::testing::TempDir;

util::UtcTime at(const char* rfc3339) { return *util::parse_rfc3339(rfc3339); }

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DesktopLogFiles, NamedByUtcDay) {
  EXPECT_EQ(daily_log_file_name(at("2026-12-15T03:16:49Z")), "tessellane-link.log.2026-12-15");
  EXPECT_EQ(daily_log_file_name(at("2026-12-15T23:59:59.999999Z")), "tessellane-link.log.2026-12-15");
  // 01:30 at +02:00 is still the previous day in UTC.
  EXPECT_EQ(daily_log_file_name(at("2027-01-01T01:30:00+02:00")), "tessellane-link.log.2026-12-31");
  EXPECT_EQ(daily_log_file_name(at("2028-02-29T12:00:00Z")), "tessellane-link.log.2028-02-29");
}

TEST(DesktopLogFiles, LinesEitherSideOfMidnightLandInTwoFiles) {
  TempDir tmp;
  {
    DailyFileWriter w(tmp.path());
    w.write(at("2026-12-15T23:59:59.900Z"), "before midnight\n");
    w.write(at("2026-12-16T00:00:00.100Z"), "after midnight\n");
    w.write(at("2026-12-16T00:00:01Z"), "second after\n");
  }
  EXPECT_EQ(files_in(tmp.path()),
            (std::vector<std::filesystem::path>{"tessellane-link.log.2026-12-15", "tessellane-link.log.2026-12-16"}));
  EXPECT_EQ(read_file(tmp.path() / "tessellane-link.log.2026-12-15"), "before midnight\n");
  EXPECT_EQ(read_file(tmp.path() / "tessellane-link.log.2026-12-16"), "after midnight\nsecond after\n");

  // Reopening appends, never truncates.
  DailyFileWriter again(tmp.path());
  again.write(at("2026-12-15T10:00:00Z"), "late line\n");
  EXPECT_EQ(read_file(tmp.path() / "tessellane-link.log.2026-12-15"), "before midnight\nlate line\n");
}

TEST(DesktopLogFiles, DailyFilesAreReadableByTheOwnerOnly) {
  TempDir tmp;
  const auto old_umask = ::umask(022);
  const auto earlier = tmp.path() / "tessellane-link.log.2026-12-15";
  std::ofstream(earlier) << "left readable by an earlier build\n";
  std::filesystem::permissions(earlier, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  {
    DailyFileWriter w(tmp.path());
    w.write(at("2026-12-15T10:00:00Z"), "a line\n");
    w.write(at("2026-12-16T10:00:00Z"), "a new day\n");
  }
  ::umask(old_umask);
  for (const char* day : {"2026-12-15", "2026-12-16"}) {
    const auto mode = std::filesystem::status(tmp.path() / (std::string("tessellane-link.log.") + day)).permissions() &
                      std::filesystem::perms::mask;
    EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << day;
  }
}

TEST(DesktopLogFiles, UnopenableDirectoryFailsAtStart) {
  TempDir tmp;
  const auto blocker = tmp.path() / "file";
  std::ofstream(blocker) << "x";
  auto w = LogWriter::start(blocker / "logs");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().error_kind(), "io");
}

TEST(DesktopLogWriter, WritesEveryQueuedLineInOrderAndFlushes) {
  TempDir tmp;
  auto w = LogWriter::start(tmp.path());
  ASSERT_TRUE(w) << w.error().display();
  const auto day = at("2026-12-15T12:00:00Z");
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE((*w)->enqueue(day, "line " + std::to_string(i)));
    expected += "line " + std::to_string(i) + "\n";
  }
  EXPECT_TRUE((*w)->flush(seconds(60)));
  EXPECT_EQ(read_file(tmp.path() / "tessellane-link.log.2026-12-15"), expected);
  EXPECT_EQ((*w)->dropped(), 0u);
}

TEST(DesktopLogWriter, FullQueueDropsWithoutWaiting) {
  TempDir tmp;
  auto w = LogWriter::start(tmp.path(), 3);
  ASSERT_TRUE(w);
  (*w)->pause_for_test(true);
  const auto day = at("2026-12-15T12:00:00Z");
  const auto started = steady_clock::now();
  std::vector<bool> accepted;
  for (int i = 0; i < 5; ++i) accepted.push_back((*w)->enqueue(day, "l" + std::to_string(i)));
  EXPECT_LT(steady_clock::now() - started, milliseconds(200));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ((*w)->dropped(), 2u);

  // A flush is bounded even when the writer cannot make progress.
  const auto flush_started = steady_clock::now();
  EXPECT_FALSE((*w)->flush(milliseconds(100)));
  EXPECT_LT(steady_clock::now() - flush_started, seconds(2));

  (*w)->pause_for_test(false);
  EXPECT_TRUE((*w)->flush(seconds(60)));
  EXPECT_EQ(read_file(tmp.path() / "tessellane-link.log.2026-12-15"), "l0\nl1\nl2\n");
}

TEST(DesktopLogWriter, DestroyingTheWriterDrainsTheQueue) {
  TempDir tmp;
  {
    auto w = LogWriter::start(tmp.path());
    ASSERT_TRUE(w);
    (*w)->pause_for_test(true);
    for (int i = 0; i < 3; ++i) (*w)->enqueue(at("2026-12-15T12:00:00Z"), "pending " + std::to_string(i));
  }
  EXPECT_EQ(read_file(tmp.path() / "tessellane-link.log.2026-12-15"), "pending 0\npending 1\npending 2\n");
}

TEST(DesktopLogWriter, SinkFormatsEventsIntoTheDaysFile) {
  TempDir tmp;
  auto w = LogWriter::start(tmp.path());
  ASSERT_TRUE(w);
  log::install(make_sink(**w), filter_from(nullptr));
  log::info(kDesktopTarget, "tessellane-link starting", {{"version", "0.1.7"}});
  log::debug("tessellane_link_core::api::client", "core detail");
  log::debug("tessellane_link_desktop::shell", "desktop detail");
  log::install(nullptr, *log::Filter::parse("off"));
  ASSERT_TRUE((*w)->flush(seconds(60)));

  const std::string text = read_file(tmp.path() / daily_log_file_name(util::now_utc()));
  EXPECT_NE(text.find(" INFO tessellane_link_desktop: tessellane-link starting version="), std::string::npos) << text;
  EXPECT_NE(text.find("DEBUG tessellane_link_core::api::client: core detail"), std::string::npos);
  EXPECT_EQ(text.find("desktop detail"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(DesktopLogFilter, EnvironmentValueWhenValidElseTheDefault) {
  const log::Filter def = filter_from(nullptr);
  EXPECT_TRUE(def.enabled(log::Level::Debug, "tessellane_link_core::transfer"));
  EXPECT_FALSE(def.enabled(log::Level::Debug, "tessellane_link_desktop"));
  EXPECT_TRUE(def.enabled(log::Level::Info, "tessellane_link_desktop"));
  EXPECT_FALSE(def.enabled(log::Level::Trace, "tessellane_link_core"));

  const log::Filter warn = filter_from("warn");
  EXPECT_FALSE(warn.enabled(log::Level::Debug, "tessellane_link_core::transfer"));
  EXPECT_FALSE(warn.enabled(log::Level::Info, "tessellane_link_desktop"));
  EXPECT_TRUE(warn.enabled(log::Level::Warn, "tessellane_link_desktop"));

  // An empty value counts as unset; it must not give an empty log.
  for (const char* invalid : {"=debug", "info,core=loud", "not a filter!", "", "  "}) {
    const log::Filter f = filter_from(invalid);
    EXPECT_TRUE(f.enabled(log::Level::Debug, "tessellane_link_core::x")) << invalid;
    EXPECT_FALSE(f.enabled(log::Level::Debug, "tessellane_link_desktop")) << invalid;
  }
}

TEST(DesktopPanicReport, OneErrorEventWithPayloadThenLocation) {
  log::Capture cap;
  report_panic("index out of range: 7", "desktop/src/main.cpp:42");
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "panic");
  EXPECT_EQ(records[0].message, "panic hook fired");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].key, "payload");
  EXPECT_EQ(records[0].fields[0].value, "index out of range: 7");
  EXPECT_EQ(records[0].fields[1].key, "location");
  EXPECT_EQ(records[0].fields[1].value, "desktop/src/main.cpp:42");
}

TEST(DesktopPanicReport, PassesEveryFilter) {
  for (const char* filter : {"off", "warn,panic=off", "tessellane_link_core=debug"}) {
    TempDir tmp;
    auto writer = LogWriter::start(tmp.path());
    ASSERT_TRUE(writer) << filter;
    install_panic_hook(writer->get());
    log::install(make_sink(**writer), filter_from(filter));
    log::info("tessellane_link_desktop", "an ordinary line");
    report_panic("fatal text", "desktop/src/main.cpp:9");
    ASSERT_TRUE((*writer)->flush(seconds(60)));
    const std::string text = read_file(tmp.path() / daily_log_file_name(util::now_utc()));
    EXPECT_NE(text.find("ERROR panic: panic hook fired payload=fatal text location=desktop/src/main.cpp:9"),
              std::string::npos)
        << filter << "\n"
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << filter << "\n" << text;
    log::install(nullptr, filter_from(nullptr));
  }
}

TEST(DesktopPanicReport, SourceLocationsAreRelativeToTheRepository) {
  const std::string file = std::source_location::current().file_name();
  EXPECT_EQ(file, "desktop/tests/logging_test.cpp");
}

TEST(DesktopPanicReport, WorkerThreadHelperLogsTheExceptionAndEndsOnlyItsThread) {
  log::Capture cap;
  std::thread t = start_worker_thread("probe", [] { throw std::runtime_error("worker failed: disk gone"); });
  t.join();
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "panic");
  EXPECT_EQ(records[0].fields[0].value, "worker failed: disk gone");
  EXPECT_EQ(records[0].fields[1].value, "thread probe");
}

// An exception that escapes a plain std::thread would end the process
// through std::terminate; off the main thread it ends only that thread.
TEST(DesktopPanicHookDeathTest, UncaughtExceptionOnAWorkerEndsOnlyThatThread) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        auto writer = LogWriter::start(tmp.path());
        if (!writer) ::_exit(3);
        install_panic_hook(writer->get());
        log::install(make_sink(**writer), filter_from(nullptr));
        std::thread([] { throw std::runtime_error("worker boom"); }).detach();
        std::this_thread::sleep_for(milliseconds(300));
        log::info("tessellane_link_desktop", "main thread still running");
        exit_process(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_file(tmp.path() / daily_log_file_name(util::now_utc()));
  EXPECT_NE(text.find("ERROR panic: panic hook fired payload=worker boom"), std::string::npos) << text;
  EXPECT_NE(text.find("main thread still running"), std::string::npos) << text;
}

TEST(DesktopPanicHookDeathTest, UncaughtExceptionOnTheMainThreadEndsTheProcessWith101) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        auto writer = LogWriter::start(tmp.path());
        if (!writer) ::_exit(3);
        install_panic_hook(writer->get());
        log::install(make_sink(**writer), filter_from("off"));
        // What an exception escaping the main loop's callbacks comes to.
        try {
          throw std::runtime_error("main boom");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::ExitedWithCode(101), "uncaught exception: main boom");
  const std::string text = read_file(tmp.path() / daily_log_file_name(util::now_utc()));
  EXPECT_NE(text.find("ERROR panic: panic hook fired payload=main boom"), std::string::npos) << text;
}

// A handler installed after the hook that passes the signal on to it and
// returns, as the web view's JavaScript engine does with SIGSEGV.
struct sigaction g_passed_on_to {};
void pass_on(int sig) {
  if (g_passed_on_to.sa_handler != SIG_DFL && g_passed_on_to.sa_handler != SIG_IGN) g_passed_on_to.sa_handler(sig);
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A fatal signal ends the process by that signal with one log line, sent by
// another process (as `kill -SEGV`) or raised on a thread, and whoever else
// handles the signal after the hook was installed.
TEST(DesktopPanicHookDeathTest, FatalSignalEndsTheProcessWithOneLineWhateverElseHandlesIt) {
  struct Case {
    const char* name;
    int sig;
    const char* sig_name;
    bool passed_on;  // another handler installed over the hook
    bool from_outside;
  };
  for (const Case c : {Case{"segv passed on, sent", SIGSEGV, "SIGSEGV", true, true},
                       Case{"segv passed on, raised", SIGSEGV, "SIGSEGV", true, false},
                       Case{"segv alone, sent", SIGSEGV, "SIGSEGV", false, true},
                       Case{"abort passed on, raised", SIGABRT, "SIGABRT", true, false},
                       Case{"bus alone, raised", SIGBUS, "SIGBUS", false, false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EXPECT_EXIT(
        {
          // A process that goes on past the signal ends by this alarm instead.
          ::alarm(3);
          auto writer = LogWriter::start(tmp.path());
          if (!writer) ::_exit(3);
          install_panic_hook(writer->get());
          if (c.passed_on) {
            struct sigaction sa {};
            sa.sa_handler = pass_on;
            sigemptyset(&sa.sa_mask);
            sigaction(c.sig, &sa, &g_passed_on_to);
          }
          if (c.from_outside) {
            ::kill(::getpid(), c.sig);
            for (;;) ::pause();
          }
          std::thread([&] { ::raise(c.sig); }).join();
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(c.sig), "");
    const std::string text = read_file(tmp.path() / daily_log_file_name(util::now_utc()));
    EXPECT_EQ(count_of(text, "panic hook fired"), 1u) << text.substr(0, 400);
    EXPECT_NE(text.find(std::string("ERROR panic: panic hook fired payload=fatal signal ") + c.sig_name),
              std::string::npos)
        << text.substr(0, 400);
  }
}

// Whether thread `tid` of this process is inside the handler of `sig` and
// waiting there: asleep, with the signal blocked (as it is while its handler
// runs). Waits for it, at most 20 s.
bool wait_in_handler(pid_t tid, int sig) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  for (int i = 0; i < 20'000; ++i) {
    std::ifstream in(path);
    std::string line;
    bool asleep = false, blocked = false;
    while (std::getline(in, line)) {
      if (line.starts_with("State:")) asleep = line.find("S (sleeping)") != std::string::npos;
      if (line.starts_with("SigBlk:")) blocked = (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    if (asleep && blocked) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// The child of the test below: its log is the FIFO `log`, filled; one
// thread faults with SIGSEGV and, once it is in the handler, another with
// SIGBUS; once both are there, the word goes to the reader on `go`.
[[noreturn]] void fault_two_threads(const std::filesystem::path& dir, const std::filesystem::path& log, int go) {
  ::alarm(30);
  auto writer = LogWriter::start(dir);
  if (!writer) ::_exit(3);
  install_panic_hook(writer->get());
  // Fill the FIFO: the handler's line then waits for the reader.
  const int filler = ::open(log.c_str(), O_WRONLY | O_NONBLOCK);
  const std::string block(4096, '.');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  while (::write(filler, ".", 1) > 0) {
  }
  std::atomic<pid_t> first{0}, second{0};
  std::thread([&] {
    first = static_cast<pid_t>(::syscall(SYS_gettid));
    ::syscall(SYS_tgkill, ::getpid(), first.load(), SIGSEGV);
  }).detach();
  while (first.load() == 0) std::this_thread::yield();
  if (!wait_in_handler(first, SIGSEGV)) ::_exit(4);
  std::thread([&] {
    second = static_cast<pid_t>(::syscall(SYS_gettid));
    ::syscall(SYS_tgkill, ::getpid(), second.load(), SIGBUS);
  }).detach();
  while (second.load() == 0) std::this_thread::yield();
  if (!wait_in_handler(second, SIGBUS)) ::_exit(5);
  if (::write(go, "g", 1) != 1) ::_exit(6);
  for (;;) ::pause();
}

bool killed_by_either(int status) {
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS);
}

// Two threads that fault at once write one line between them: the second
// waits while the first one's line is still being written. The log is a
// FIFO, full, read only once both threads are in the handler, so the first
// write is held until then.
TEST(DesktopPanicHookDeathTest, TwoThreadsFaultingAtOnceWriteOneLine) {
  TempDir tmp;
  const std::filesystem::path log = tmp.path() / daily_log_file_name(util::now_utc());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  int go[2], result[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  // The late reader: opens the log, waits for the word, then reads it all.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(go[1]);
    ::close(result[0]);
    const int fd = ::open(log.c_str(), O_RDONLY);
    char word = 0;
    [[maybe_unused]] const ssize_t got = ::read(go[0], &word, 1);
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
      if (::write(result[1], buf, static_cast<std::size_t>(n)) != n) break;
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(result[1]);
  EXPECT_EXIT(fault_two_threads(tmp.path(), log, go[1]), killed_by_either, "");
  // A child that ended before the reader got its log or its word lets it go.
  ::close(go[1]);
  if (const int fd = ::open(log.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  int reader_status = 0;
  ::waitpid(reader, &reader_status, 0);
  const std::string lines = text.substr(std::min(text.find_first_not_of('.'), text.size()));
  EXPECT_EQ(count_of(lines, "panic hook fired"), 1u) << lines;
  EXPECT_NE(lines.find("payload=fatal signal SIGSEGV"), std::string::npos) << lines;
}

}  // namespace
}  // namespace tessellane::app
