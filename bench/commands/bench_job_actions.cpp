// Pause, resume and cancel of one upload job of 10,000 files, driven
// through the command dispatcher the way the page drives it, against the
// development backend with every storage PUT held back 1.5 s (its fault
// injection), so that uploads are sending when each action comes.
//
// Two ways of acting on the job, each in a child process of its own with a
// fresh state file on disk (TL_BENCH_DISK_DIR, /var/tmp by default):
//   per-file  what the drawer's card did: pause_transfer, resume_transfer or
//             cancel_transfer for each unfinished row of the job as the page
//             last polled it, eight calls in flight;
//   job       one pause_job, resume_job or cancel_job.
// Figures, each from the moment the action was sent:
//   pause   when the last upload of the job started (its session request
//           reached the backend), and how many started later than 1 s;
//   resume  when the store first listed no file of the job paused;
//   cancel  when the store first listed every file of the job finished, and
//           how many uploads the backend completed later than 1 s.
//
//   bench_job_actions                    both ways, 10,000 files
//   TL_BENCH_FILES=2000 bench_job_actions
//   bench_job_actions job|per-file       one way only
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_rig.hpp"
#include "dev_backend_rig.hpp"
#include "support/child_run.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace tessellane;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;  // the backend stamps its requests with the same clock

namespace {

using bench::child_figures;
using bench::http;

constexpr int kPutDelayMs = 1500;
constexpr std::size_t kInFlight = 8;  // the page's calls in flight for a job action
constexpr auto kLimit = 300s;         // longest wait for an action to show

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The recorded upload requests after sequence number `since`: (arrival, path, status).
struct Seen {
  Clock::time_point at;
  std::string method;
  std::string path;
  int status = 0;
};
std::vector<Seen> uploads_seen(const std::string& origin, long long since, long long* last) {
  auto answer = json::parse(
      http("GET",
           fmt::format("{}/__control/requests?since={}&pathPrefix=/api/desktop-transfer/v1/uploads", origin, since)),
      nullptr, false);
  std::vector<Seen> out;
  if (!answer.is_object()) return out;
  if (last) *last = answer.value("lastSeq", since);
  for (const auto& r : answer["requests"]) {
    auto t = util::parse_rfc3339(r.value("time", ""));
    if (!t) continue;
    Seen s;
    s.at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(t->time_since_epoch()));
    s.method = r.value("method", "");
    s.path = r.value("path", "");
    s.status = r["status"].is_number() ? r["status"].get<int>() : 0;
    out.push_back(std::move(s));
  }
  return out;
}

bool is_init(const Seen& s) { return s.method == "POST" && s.path.ends_with("/uploads/init"); }
bool is_completion(const Seen& s) { return s.method == "POST" && s.path.ends_with("/complete") && s.status == 200; }

// ---- the program's side (a child process) ----

struct JobCounts {
  std::size_t paused = 0;
  std::size_t unfinished = 0;
  std::size_t completed = 0;
};
JobCounts count_job(bench::AppRig& app, const std::string& job) {
  JobCounts c;
  auto rows = app.store()->list_job_transfers(job);
  if (!rows) return c;
  for (const auto& r : *rows) {
    if (r.state == state::PersistedTransferState::Paused) ++c.paused;
    if (!state::is_terminal(r.state)) ++c.unfinished;
    if (r.state == state::PersistedTransferState::Completed) ++c.completed;
  }
  return c;
}

// The job's unfinished rows as the page last polled them, in its order.
std::vector<std::string> page_rows(bench::AppRig& app, const std::string& job) {
  auto a = app.call("queue_status");
  std::vector<std::string> ids;
  auto status = json::parse(a.text, nullptr, false);
  if (!status.is_object()) return ids;
  for (const auto& t : status["transfers"]) {
    const std::string st = t.value("state", "");
    if (t.value("jobId", "") != job || st == "completed" || st == "failed" || st == "cancelled") continue;
    ids.push_back(t.value("id", ""));
  }
  return ids;
}

// Sends `command` for each row, kInFlight at a time, as the page's
// runWithConcurrency does; returns when all have answered.
void per_row(bench::AppRig& app, const std::string& command, const std::vector<std::string>& ids) {
  std::deque<std::future<bench::Answer>> flying;
  for (const auto& id : ids) {
    if (flying.size() >= kInFlight) {
      flying.front().get();
      flying.pop_front();
    }
    flying.push_back(app.send(command, {{"transferId", id}}));
  }
  for (auto& f : flying) f.get();
}

// One action on the job; the time its answer (or last answer) took.
double act(bench::AppRig& app, bool whole_job, const std::string& job, const std::string& file_command,
           const std::string& job_command) {
  const auto start = std::chrono::steady_clock::now();
  if (whole_job) {
    auto a = app.call(job_command, {{"jobId", job}});
    if (!a.ok) std::fprintf(stderr, "%s: %s\n", job_command.c_str(), a.text.c_str());
  } else {
    per_row(app, file_command, page_rows(app, job));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the store every 50 ms, beside the action, until `done` holds or
// kLimit passes: the seconds from `from`, or -1.
template <typename Done>
std::future<double> watch(bench::AppRig& app, const std::string& job, Clock::time_point from, Done done) {
  return std::async(std::launch::async, [&app, job, from, done] {
    const auto give_up = from + kLimit;
    while (Clock::now() < give_up) {
      if (done(count_job(app, job))) return seconds_between(from, Clock::now());
      std::this_thread::sleep_for(50ms);
    }
    return -1.0;
  });
}

int client(const std::string& origin, const fs::path& folder, const fs::path& state_dir, bool whole_job,
           std::size_t files) {
  bench::AppRig app(state_dir, origin);
  app.start_background();
  if (!app.login()) return 2;
  auto q = app.call("enqueue_upload_many", {{"input", {{"roomId", "room-aurora"}, {"paths", {folder.string()}}}}});
  if (!q.ok) {
    std::fprintf(stderr, "enqueue_upload_many: %s\n", q.text.c_str());
    return 3;
  }
  const std::string job = json::parse(q.text).value("jobId", "");
  std::printf("  %zu files queued in %.0f ms\n", files, q.ms);
  // Uploads under way, as when a user acts on a job that is running.
  std::this_thread::sleep_for(4s);
  long long seq = 0;
  (void)uploads_seen(origin, 0, &seq);

  // Pause: from when does nothing of the job start?
  const JobCounts at_pause = count_job(app, job);
  std::printf("  at the pause: %zu uploaded, %zu unfinished\n", at_pause.completed, at_pause.unfinished);
  const auto paused_at = Clock::now();
  auto paused = watch(app, job, paused_at, [](const JobCounts& c) { return c.unfinished == c.paused; });
  const double pause_call = act(app, whole_job, job, "pause_transfer", "pause_job");
  // Watched until 4 s pass with no new start (and at least 6 s).
  Clock::time_point last_start = paused_at;
  std::size_t late_starts = 0;
  for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < 4s || Clock::now() - paused_at < 6s;) {
    std::this_thread::sleep_for(250ms);
    for (const auto& s : uploads_seen(origin, seq, &seq)) {
      if (!is_init(s) || s.at < paused_at) continue;
      last_start = std::max(last_start, s.at);
      if (s.at - paused_at > 1s) ++late_starts;
      quiet_since = Clock::now();
    }
    if (Clock::now() - paused_at > kLimit) break;
  }
  const double pause_quiet = seconds_between(paused_at, last_start);
  const double pause_reach = paused.get();

  // Resume: when does the store list nothing of the job paused?
  const auto resumed_at = Clock::now();
  auto resumed = watch(app, job, resumed_at, [](const JobCounts& c) { return c.paused == 0; });
  const double resume_call = act(app, whole_job, job, "resume_transfer", "resume_job");
  const double resume_reach = resumed.get();
  std::this_thread::sleep_for(4s);
  (void)uploads_seen(origin, seq, &seq);

  // Cancel: when is every file of the job finished, and what completes late?
  const auto cancelled_at = Clock::now();
  const std::size_t completed_before = count_job(app, job).completed;
  auto cancelled = watch(app, job, cancelled_at, [](const JobCounts& c) { return c.unfinished == 0; });
  const double cancel_call = act(app, whole_job, job, "cancel_transfer", "cancel_job");
  const double cancel_reach = cancelled.get();
  std::this_thread::sleep_for(3s);
  std::size_t late_completions = 0;
  for (const auto& s : uploads_seen(origin, seq, &seq)) {
    if (is_completion(s) && s.at - cancelled_at > 1s) ++late_completions;
  }
  const std::size_t completed_after = count_job(app, job).completed - completed_before;

  std::printf(
      "CHILD pause_call_s=%.3f pause_quiet_s=%.3f late_starts=%zu pause_reach_s=%.3f resume_call_s=%.3f "
      "resume_reach_s=%.3f cancel_call_s=%.3f cancel_reach_s=%.3f late_completions=%zu "
      "completed_after_cancel=%zu\n",
      pause_call, pause_quiet, late_starts, pause_reach, resume_call, resume_reach, cancel_call, cancel_reach,
      late_completions, completed_after);
  return 0;
}

// ---- the benchmark's side ----

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool run_way(const fs::path& work, const std::string& self, const bench::Backend& backend, const fs::path& folder,
             const std::string& way, std::size_t files) {
  (void)http("POST", backend.origin + "/__control/reset");
  auto fault = json::parse(http("POST", backend.origin + "/__control/faults",
                                json{{"pathPrefix", "/storage/uploads/"},
                                     {"method", "PUT"},
                                     {"action", "delay"},
                                     {"delayMs", kPutDelayMs},
                                     {"count", -1}}
                                    .dump()),
                           nullptr, false);
  if (!fault.is_object() || !fault.contains("id")) {
    std::fprintf(stderr, "bench_job_actions: the backend took no fault\n");
    return false;
  }
  const fs::path state_dir = work / ("state-" + way);
  fs::create_directories(state_dir);
  std::printf("%s: %zu files, storage PUTs held %d ms, load average %s\n", way.c_str(), files, kPutDelayMs,
              load_average().c_str());
  std::fflush(stdout);
  const bench::Run child = bench::measure(
      {self, "--client", backend.origin, folder.string(), state_dir.string(), way, std::to_string(files)});
  std::fputs(bench::child_text(child.out).c_str(), stdout);
  const json f = child_figures(child.out);
  if (f.empty()) {
    std::fprintf(stderr, "bench_job_actions: the %s run gave no figures\n", way.c_str());
    return false;
  }
  auto v = [&](const char* k) { return f.value(k, -1.0); };
  std::printf("  pause:  answered in %.2f s; last start %.2f s after it, %.0f later than 1 s; all held %.2f s\n",
              v("pause_call_s"), v("pause_quiet_s"), v("late_starts"), v("pause_reach_s"));
  std::printf("  resume: answered in %.2f s; every file reached %.2f s after it\n", v("resume_call_s"),
              v("resume_reach_s"));
  std::printf(
      "  cancel: answered in %.2f s; every file reached %.2f s after it; %.0f uploads completed later than "
      "1 s (%.0f in all after it)\n",
      v("cancel_call_s"), v("cancel_reach_s"), v("late_completions"), v("completed_after_cancel"));
  std::printf(
      "BENCH job_actions tool=tessellane case=%s files=%zu put_delay_ms=%d pause_quiet_s=%.3f late_starts=%.0f "
      "resume_reach_s=%.3f cancel_reach_s=%.3f late_completions=%.0f load1=%s\n",
      way.c_str(), files, kPutDelayMs, v("pause_quiet_s"), v("late_starts"), v("resume_reach_s"), v("cancel_reach_s"),
      v("late_completions"), load_average().substr(0, load_average().find(' ')).c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--client") {
    return client(argv[2], argv[3], argv[4], std::string(argv[5]) == "job", std::stoul(argv[6]));
  }
  const std::string which = argc > 1 ? argv[1] : "both";
  std::size_t files = 10000;
  if (const char* s = std::getenv("TL_BENCH_FILES")) files = std::stoul(s);
  const char* dir = std::getenv("TL_BENCH_DISK_DIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/var/tmp") + "/tl-bench-jobs-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  const fs::path folder = work / "Batch";
  fs::create_directories(folder);
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path p = folder / fmt::format("frame-{:05d}.dpx", i);
    std::ofstream(p) << fmt::format("{:>1024}", i);
  }
  // Every request recorded (the figures are read from the record), without their bodies.
  auto backend = bench::start_backend(
      work, {}, {"--record-limit", "200000", "--record-body-cap", "0", "--record-storage-body-cap", "0"});
  if (backend.origin.empty()) {
    std::fprintf(stderr, "bench_job_actions: the development backend did not start\n");
    fs::remove_all(work);
    return 1;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  bool ok = true;
  if (which == "both" || which == "per-file") ok = run_way(work, self, backend, folder, "per-file", files) && ok;
  if (which == "both" || which == "job") ok = run_way(work, self, backend, folder, "job", files) && ok;
  backend.stop();
  fs::remove_all(work);
  return ok ? 0 : 1;
}
