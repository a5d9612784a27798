// Pause, resume and cancel of one upload job of 10,000 files, and the
// tray's "Pause all" / "Resume all" with the drawer's "Cancel all" over the
// same queue, driven the way the page and the tray drive them, against the
// development backend with every storage PUT held back 1.5 s (its fault
// injection), so that uploads are sending when each action comes.
//
// Four ways of acting, each in a child process of its own with a fresh
// state file on disk (TL_BENCH_DISK_DIR, /var/tmp by default):
//   per-file  what the drawer's card did: pause_transfer, resume_transfer or
//             cancel_transfer for each unfinished row of the job as the page
//             last polled it, eight calls in flight;
//   job       one pause_job, resume_job or cancel_job;
//   loop      what the tray and the drawer's "Cancel all" did: the tray's
//             pause or resume of each unfinished transfer of a queue
//             snapshot, one after another on the thread that took the click
//             (the window's main thread), and cancel_transfer for each
//             unfinished row, eight calls in flight;
//   all       the engine's pause_all or resume_all, handed to a strand of
//             the blocking pool as the tray hands them, and one
//             cancel_all_transfers.
// Figures, each from the moment the action was sent:
//   pause   when the last upload of the job started (its session request
//           reached the backend), and how many started later than 1 s;
//   resume  when the store first listed no file of the job paused;
//   cancel  when the store first listed every file of the job finished, and
//           how many uploads the backend completed later than 1 s; the
//           count the page's toast reports against what the store holds
//           cancelled;
//   held    (loop, all) how long the thread that took the click was held.
//
//   bench_job_actions                    every way, 10,000 files
//   TL_BENCH_FILES=2000 bench_job_actions
//   bench_job_actions job|per-file|loop|all   one way only
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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
  std::size_t cancelled = 0;
};
JobCounts count_job(bench::AppRig& app, const std::string& job) {
  JobCounts c;
  auto rows = app.store()->list_job_transfers(job);
  if (!rows) return c;
  for (const auto& r : *rows) {
    if (r.state == state::PersistedTransferState::Paused) ++c.paused;
    if (!state::is_terminal(r.state)) ++c.unfinished;
    if (r.state == state::PersistedTransferState::Completed) ++c.completed;
    if (r.state == state::PersistedTransferState::Cancelled) ++c.cancelled;
  }
  return c;
}

// The unfinished rows as the page last polled them, in its order: those of
// `job`, or every one when `job` is empty.
std::vector<std::string> page_rows(bench::AppRig& app, const std::string& job) {
  auto a = app.call("queue_status");
  std::vector<std::string> ids;
  auto status = json::parse(a.text, nullptr, false);
  if (!status.is_object()) return ids;
  for (const auto& t : status["transfers"]) {
    const std::string st = t.value("state", "");
    if ((!job.empty() && t.value("jobId", "") != job) || st == "completed" || st == "failed" || st == "cancelled")
      continue;
    ids.push_back(t.value("id", ""));
  }
  return ids;
}

// Sends `command` for each row, kInFlight at a time, as the page's
// runWithConcurrency does; returns when all have answered, with how many
// answered ok.
std::size_t per_row(bench::AppRig& app, const std::string& command, const std::vector<std::string>& ids) {
  std::deque<std::future<bench::Answer>> flying;
  std::size_t ok = 0;
  for (const auto& id : ids) {
    if (flying.size() >= kInFlight) {
      ok += flying.front().get().ok ? 1 : 0;
      flying.pop_front();
    }
    flying.push_back(app.send(command, {{"transferId", id}}));
  }
  for (auto& f : flying) ok += f.get().ok ? 1 : 0;
  return ok;
}

enum class Way { PerFile, Job, Loop, All };
enum class Action { Pause, Resume, Cancel };

struct Acted {
  double call_s = 0;      // until the action's (last) answer
  double held_s = 0;      // the clicking thread held (the tray's ways)
  std::size_t shown = 0;  // Cancel: what the page's toast reports
};

// The tray's loop: a queue snapshot, then the engine's pause or resume of
// each unfinished transfer, on the calling thread.
void tray_loop(bench::AppRig& app, Action action) {
  auto status = app.engine().queue_status();
  if (!status) return;
  for (const auto& r : status->transfers) {
    if (state::is_terminal(r.state)) continue;
    auto done = action == Action::Pause ? app.engine().pause(r.id) : app.engine().resume(r.id);
    (void)done;
  }
}

// One action; what it took.
Acted act(bench::AppRig& app, Way way, const std::string& job, Action action) {
  static const char* const kFile[] = {"pause_transfer", "resume_transfer", "cancel_transfer"};
  static const char* const kJob[] = {"pause_job", "resume_job", "cancel_job"};
  const auto start = std::chrono::steady_clock::now();
  auto since = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  Acted out;
  const auto which = static_cast<std::size_t>(action);
  if (way == Way::Job) {
    auto a = app.call(kJob[which], {{"jobId", job}});
    if (!a.ok) std::fprintf(stderr, "%s: %s\n", kJob[which], a.text.c_str());
    const auto answer = json::parse(a.text, nullptr, false);
    out.shown = answer.is_object() ? answer.value("transfers", std::size_t{0}) : 0;
  } else if (way == Way::PerFile || (way == Way::Loop && action == Action::Cancel)) {
    out.shown = per_row(app, kFile[which], page_rows(app, way == Way::Loop ? std::string() : job));
  } else if (way == Way::Loop) {
    tray_loop(app, action);
    out.held_s = since();
  } else if (action == Action::Cancel) {
    auto a = app.call("cancel_all_transfers");
    if (!a.ok) std::fprintf(stderr, "cancel_all_transfers: %s\n", a.text.c_str());
    const auto answer = json::parse(a.text, nullptr, false);
    out.shown = answer.is_object() ? answer.value("transfers", std::size_t{0}) : 0;
  } else {
    // As the tray hands it over: posted to a strand of the blocking pool.
    static auto bulk = boost::asio::make_strand(app.runtime().blocking_executor());
    auto done = std::make_shared<std::promise<void>>();
    boost::asio::post(bulk, [&app, action, done] {
      auto r = action == Action::Pause ? app.engine().pause_all() : app.engine().resume_all();
      if (!r) std::fprintf(stderr, "bulk action: %s\n", r.error().display().c_str());
      done->set_value();
    });
    out.held_s = since();
    done->get_future().wait();
  }
  out.call_s = since();
  return out;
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

int client(const std::string& origin, const fs::path& folder, const fs::path& state_dir, Way way, std::size_t files) {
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
  const Acted pause_call = act(app, way, job, Action::Pause);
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
  const Acted resume_call = act(app, way, job, Action::Resume);
  const double resume_reach = resumed.get();
  std::this_thread::sleep_for(4s);
  (void)uploads_seen(origin, seq, &seq);

  // Cancel: when is every file of the job finished, and what completes late?
  const auto cancelled_at = Clock::now();
  const JobCounts before_cancel = count_job(app, job);
  auto cancelled = watch(app, job, cancelled_at, [](const JobCounts& c) { return c.unfinished == 0; });
  const Acted cancel_call = act(app, way, job, Action::Cancel);
  const double cancel_reach = cancelled.get();
  std::this_thread::sleep_for(3s);
  std::size_t late_completions = 0;
  for (const auto& s : uploads_seen(origin, seq, &seq)) {
    if (is_completion(s) && s.at - cancelled_at > 1s) ++late_completions;
  }
  const JobCounts after_cancel = count_job(app, job);
  const std::size_t completed_after = after_cancel.completed - before_cancel.completed;

  std::printf(
      "CHILD pause_call_s=%.3f pause_held_s=%.3f pause_quiet_s=%.3f late_starts=%zu pause_reach_s=%.3f "
      "resume_call_s=%.3f resume_held_s=%.3f resume_reach_s=%.3f cancel_call_s=%.3f cancel_reach_s=%.3f "
      "late_completions=%zu completed_after_cancel=%zu cancel_shown=%zu cancel_stored=%zu\n",
      pause_call.call_s, pause_call.held_s, pause_quiet, late_starts, pause_reach, resume_call.call_s,
      resume_call.held_s, resume_reach, cancel_call.call_s, cancel_reach, late_completions, completed_after,
      cancel_call.shown, after_cancel.cancelled - before_cancel.cancelled);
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
  const bool tray = way == "loop" || way == "all";
  std::printf("  pause:  answered in %.2f s; last start %.2f s after it, %.0f later than 1 s; all held %.2f s\n",
              v("pause_call_s"), v("pause_quiet_s"), v("late_starts"), v("pause_reach_s"));
  std::printf("  resume: answered in %.2f s; every file reached %.2f s after it\n", v("resume_call_s"),
              v("resume_reach_s"));
  if (tray) {
    std::printf("  tray:   the clicking thread held %.3f s by Pause all, %.3f s by Resume all\n", v("pause_held_s"),
                v("resume_held_s"));
  }
  std::printf(
      "  cancel: answered in %.2f s; every file reached %.2f s after it; %.0f uploads completed later than "
      "1 s (%.0f in all after it); the toast counts %.0f, the store holds %.0f cancelled by it\n",
      v("cancel_call_s"), v("cancel_reach_s"), v("late_completions"), v("completed_after_cancel"), v("cancel_shown"),
      v("cancel_stored"));
  std::printf(
      "BENCH job_actions tool=tessellane case=%s files=%zu put_delay_ms=%d pause_quiet_s=%.3f late_starts=%.0f "
      "resume_reach_s=%.3f cancel_reach_s=%.3f late_completions=%.0f pause_held_s=%.3f resume_held_s=%.3f "
      "cancel_shown=%.0f cancel_stored=%.0f load1=%s\n",
      way.c_str(), files, kPutDelayMs, v("pause_quiet_s"), v("late_starts"), v("resume_reach_s"), v("cancel_reach_s"),
      v("late_completions"), v("pause_held_s"), v("resume_held_s"), v("cancel_shown"), v("cancel_stored"),
      load_average().substr(0, load_average().find(' ')).c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--client") {
    const std::string way = argv[5];
    const Way w = way == "job" ? Way::Job : way == "loop" ? Way::Loop : way == "all" ? Way::All : Way::PerFile;
    return client(argv[2], argv[3], argv[4], w, std::stoul(argv[6]));
  }
  const std::string which = argc > 1 ? argv[1] : "every";
  if (which != "every" && which != "per-file" && which != "job" && which != "loop" && which != "all") {
    std::fprintf(stderr, "usage: bench_job_actions [per-file|job|loop|all]\n");
    return 2;
  }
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
  for (const char* way : {"per-file", "job", "loop", "all"}) {
    if (which == "every" || which == way) ok = run_way(work, self, backend, folder, way, files) && ok;
  }
  backend.stop();
  fs::remove_all(work);
  return ok ? 0 : 1;
}
