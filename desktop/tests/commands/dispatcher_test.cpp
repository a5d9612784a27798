// The command table as a whole, argument errors through the dispatcher,
// the desktop facility commands and the fixed refusals.
#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "commands/facilities.hpp"
#include "commands/listings.hpp"
#include "fixture.hpp"

namespace tessellane::commands::test {
namespace {

// Spells the answer for an absent key, which appears twice: missing("login", "input") gives
// "invalid args `input` for command `login`: command login missing required key input".
std::string missing(const std::string& cmd, const std::string& key) {
  return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd + " missing required key " + key;
}

// The feature name opens the sentence and the verb stays singular, so "Reports" gives "Reports is
// not available in Glimmerhold v1."
std::string refusal(const std::string& feature) { return feature + " is not available in Glimmerhold v1."; }

using DispatcherTest = CommandsFixture;

TEST_F(DispatcherTest, EveryNameIsTakenAndAnswersWithEmptyArguments) {
  // What each command answers when called with {}: the missing key of its
  // first argument, its feature refusal, or (no arguments) any one answer.
  const std::map<std::string, std::string> expected = {
      {"login", "missing:input"},
      {"verify_2fa", "missing:input"},
      {"resolve_link", "missing:input"},
      {"login_link", "missing:input"},
      {"create_room_session", "missing:input"},
      {"claim_glimmerhold_launch", "missing:input"},
      {"set_backend_settings", "missing:input"},
      {"list_files", "missing:input"},
      {"list_manifest", "missing:roomId"},
      {"cancel_listing", "missing:requestId"},
      {"enqueue_upload", "missing:input"},
      {"enqueue_upload_many", "missing:input"},
      {"enqueue_download", "missing:input"},
      {"download_check_status", "missing:requestId"},
      {"pause_transfer", "missing:transferId"},
      {"resume_transfer", "missing:transferId"},
      {"cancel_transfer", "missing:transferId"},
      {"pause_job", "missing:jobId"},
      {"resume_job", "missing:jobId"},
      {"cancel_job", "missing:jobId"},
      {"get_transfer_errors", "missing:transferId"},
      {"set_transfer_settings", "missing:settings"},
      {"reveal_in_finder", "missing:path"},
      {"notify_transfer_complete", "missing:fileName"},
      {"notify_transfer_failed", "missing:fileName"},
      {"set_autostart_enabled", "missing:enabled"},
      {"set_close_behavior", "missing:hideToTray"},
      {"add_watch", "missing:input"},
      {"update_watch", "missing:input"},
      {"remove_watch", "missing:watchId"},
      {"pick_watch_folder", "refusal:Watch folders"},
      {"sync_now", "missing:watchId"},
      {"sync_status", "refusal:Folder sync"},
      {"list_conflicts", "missing:input"},
      {"resolve_conflict", "missing:conflictId"},
      {"build_support_bundle_cmd", "missing:destPath"},
      {"get_report", "missing:fromIso"},
      {"list_transfer_records", "missing:fromIso"},
      {"export_report_json", "missing:fromIso"},
      {"export_report_csv", "missing:fromIso"},
      {"get_daily_bandwidth", "missing:days"},
      {"get_preview_url", "missing:roomId"},
      {"rename_file", "missing:roomId"},
  };
  // Collects the table's names so that a second entry of the same name is caught when its
  // insertion fails.
  std::set<std::string> names;
  for (const auto& info : Dispatcher::table()) {
    const std::string name(info.name);
    EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
    // Starts out false, so the assertion holds only if call reports the name as taken.
    bool taken = false;
    const Reply r = call(name, json::object(), &taken);
    ASSERT_TRUE(taken) << name;
    ASSERT_NE(r.text, "<no answer>") << name;
    auto it = expected.find(name);
    // A command outside the map passes once it is taken and has answered. Whether that answer is a
    // success is left open.
    if (it == expected.end()) continue;
    const std::string& want = it->second;
    EXPECT_FALSE(r.ok) << name;
    // Both prefixes, "missing:" and "refusal:", are eight characters long, so substr(8) yields the
    // key or the feature in either case.
    if (want.starts_with("missing:")) {
      EXPECT_EQ(r.text, missing(name, want.substr(8))) << name;
    } else {
      EXPECT_EQ(r.text, refusal(want.substr(8))) << name;
    }
  }
  // The loop follows the table and not the map, so a command that vanished from the table would go
  // unnoticed without this count. It has to change whenever a command is added or removed.
  EXPECT_EQ(names.size(), 69u);
}

TEST_F(DispatcherTest, UnknownAndNearMissNamesAreNotTaken) {
  // Names must match exactly: a capital letter, a blank at either end or one missing letter is
  // enough for a name not to be taken.
  for (const std::string name : {"ping", "abcdefghijklmnopqrstuvwxyz1", "Queue_status", "queue_status ", " login",
                                 "plugin:event|listen", "queue_statu", ""}) {
    // Starts out true here, so the check passes only if call itself writes false.
    bool taken = true;
    call(name, json::object(), &taken);
    EXPECT_FALSE(taken) << "'" << name << "'";
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameKeyCommandAndReason) {
  EXPECT_EQ(call("pause_transfer", {{"transferId", 5}}).text,
            "invalid args `transferId` for command `pause_transfer`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call("login", {{"input", "x"}}).text,
            "invalid args `input` for command `login`: invalid type: string \"x\", expected struct LoginInput");
  // 4294967296 is 2^32, one more than a u32 holds. It and the -1 below are refused as values, not
  // as types.
  EXPECT_EQ(call("get_daily_bandwidth", {{"days", 4294967296ull}}).text,
            "invalid args `days` for command `get_daily_bandwidth`: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(call("get_daily_bandwidth", {{"days", -1}}).text,
            "invalid args `days` for command `get_daily_bandwidth`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(call("set_global_bandwidth_limit", {{"limitBps", "fast"}}).text,
            "invalid args `limitBps` for command `set_global_bandwidth_limit`: invalid type: string \"fast\", expected "
            "u64");
  // json::array makes the list explicit, since nested braces alone could be read as something
  // else. The record of add_watch has no positions, so even one element is too many.
  EXPECT_EQ(call("add_watch", {{"input", json::array({1})}}).text,
            "invalid args `input` for command `add_watch`: invalid length 1, expected fewer elements in array");
  // Arguments are read in order and the first failure ends the reading: fromIso is fine, so the
  // answer names toIso.
  EXPECT_EQ(call("get_report", {{"fromIso", "a"}}).text, missing("get_report", "toIso"));
  EXPECT_EQ(call("get_report", {{"fromIso", "a"}, {"toIso", "b"}, {"filter", 3}}).text,
            "invalid args `filter` for command `get_report`: invalid type: integer `3`, expected struct ReportFilter");
  // Asynchronous commands report argument errors through the same answer.
  EXPECT_EQ(call("rename_file", {{"roomId", "r"}, {"mediaId", 1}}).text,
            "invalid args `mediaId` for command `rename_file`: invalid type: integer `1`, expected a string");
}

// The page may cut a long failure text short in a toast; the log keeps it
// whole, with the command it answered, for synchronous and asynchronous
// commands alike, and for a command whose body threw. An answer is not logged.
TEST_F(DispatcherTest, AFailedCommandIsLoggedWithItsWholeText) {
  log::Capture cap("info");
  // Long enough that shortening the text on its way to the log would show up in the comparison at
  // the end.
  const std::string long_value(4001, 'Q');
  const Reply sync = call("pause_transfer", {{"transferId", 5}});
  const Reply async = call("login", {{"input", long_value}});
  const Reply answered = call("get_log_path");
  ASSERT_FALSE(sync.ok);
  ASSERT_FALSE(async.ok);
  // Makes sure the reply itself holds the whole value. Were it cut short already, a matching log
  // entry would prove nothing about length.
  ASSERT_GT(async.text.size(), long_value.size());
  ASSERT_TRUE(answered.ok);
  // Only the log path lookup is set, and it throws. The dispatcher has to turn the exception into
  // an ordinary failed answer that starts with the command's name.
  CommandEnvironment throwing;
  throwing.current_log_path = []() -> fs::path { throw std::runtime_error("log folder " + std::string(600, 'Z')); };
  // Replaces the fixture's dispatcher for the rest of this test, so the calls that need the full
  // environment come first.
  dispatcher_ = std::make_unique<Dispatcher>(std::move(throwing));
  const Reply threw = call("get_log_path");
  ASSERT_FALSE(threw.ok);
  ASSERT_TRUE(threw.text.starts_with("command get_log_path failed: log folder ZZZ")) << threw.text;
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& r : cap.records()) {
    // Other records may be captured along the way. Only the failure entries are compared.
    if (r.message != "command failed") continue;
    EXPECT_EQ(r.level, log::Level::Warn);
    std::string command, error;
    for (const auto& f : r.fields) {
      if (f.key == "command") command = f.value;
      if (f.key == "error") error = f.value;
    }
    logged.emplace_back(command, error);
  }
  // Exactly three entries in the order of the calls. The successful get_log_path left none, so the
  // one listed under that name belongs to the call that threw.
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{{"pause_transfer", sync.text},
                                                                      {"login", async.text},
                                                                      {"get_log_path", threw.text}}));
}

// A listing that ended because the page cancelled it did what the page
// asked: it is logged below the default filter, not as a failure; a
// listing that really failed still is.
TEST_F(DispatcherTest, AListingThePageCancelledIsNotLoggedAsAFailure) {
  // The cancelled listing is logged at DEBUG, so the capture has to reach below the info level
  // used in the test above.
  log::Capture cap("trace");
  // The cancel arrives before the listing it names. It is remembered under the request id, so the
  // listing started next with "left" ends as cancelled.
  ASSERT_TRUE(call("cancel_listing", {{"requestId", "left"}}).ok);
  const Reply cancelled = call("list_manifest", {{"roomId", "room-a"}, {"requestId", "left"}});
  ASSERT_FALSE(cancelled.ok);
  ASSERT_EQ(cancelled.text, kListingCancelled);
  // A roomId of the wrong type is an ordinary failure of the same command, which shows that the
  // quieter level depends on the outcome and not on the command.
  const Reply failed = call("list_manifest", {{"roomId", 7}});
  ASSERT_FALSE(failed.ok);
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& r : cap.records()) {
    for (const auto& f : r.fields) {
      // Matching on the command field leaves out records of cancel_listing and compares level and
      // message together.
      if (f.key == "command" && f.value == "list_manifest") logged.emplace_back(log::level_name(r.level), r.message);
    }
  }
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{{"DEBUG", "command cancelled by the page"},
                                                                      {"WARN", "command failed"}}));
}

TEST_F(DispatcherTest, FeaturesNotOfferedRefuseOnceArgumentsRead) {
  // The arguments here are all acceptable, so what remains is the refusal. They include an empty
  // list for a record, a null filter that counts as absent, and a stray key for pick_watch_folder,
  // which takes no arguments.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"add_watch", {{"input", {{"path", "/x"}}}}, "Watch folders"},
      {"update_watch", {{"input", json::array()}}, "Watch folders"},
      {"remove_watch", {{"watchId", "w"}}, "Watch folders"},
      {"pick_watch_folder", {{"anything", 1}}, "Watch folders"},
      {"sync_now", {{"watchId", "w"}}, "Folder sync"},
      {"list_conflicts", {{"input", {{"x", 1}}}}, "Sync conflicts"},
      {"resolve_conflict", {{"conflictId", "c"}}, "Sync conflicts"},
      {"build_support_bundle_cmd", {{"destPath", "/tmp/x"}}, "Support bundles"},
      {"get_report", {{"fromIso", "a"}, {"toIso", "b"}}, "Reports"},
      {"list_transfer_records", {{"fromIso", "a"}, {"toIso", "b"}, {"filter", nullptr}}, "Reports"},
      {"export_report_json", {{"fromIso", "a"}, {"toIso", "b"}, {"destPath", "/x"}}, "Reports"},
      {"export_report_csv",
       {{"fromIso", "a"}, {"toIso", "b"}, {"filter", json::object()}, {"destPath", "/x"}},
       "Reports"},
      {"get_daily_bandwidth", {{"days", 7}}, "Reports"},
      {"get_preview_url", {{"roomId", "r"}, {"mediaId", "m"}}, "Media preview"},
      {"rename_file", {{"roomId", "r"}, {"mediaId", "m"}, {"newName", "n"}}, "Rename"},
  };
  for (const auto& [name, args, feature] : cases) {
    const Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.text, refusal(feature)) << name;
  }
}

TEST_F(DispatcherTest, StateIsRequiredOnlyWhereTaken) {
  // This environment has a desktop, an executor and paths but no state. A command that needs the
  // state must say so in its answer, while one that needs only paths still works.
  CommandEnvironment env;
  env.desktop = desktop_;
  env.executor = io_.io().get_executor();
  env.paths = CommandEnvironment{}.paths;
  env.paths.home = [this]() -> std::optional<fs::path> { return dir_ / "home"; };
  // With no configured download folder, the answer falls back to Downloads under the home set
  // above.
  env.paths.download_dir = []() -> std::optional<fs::path> { return std::nullopt; };
  dispatcher_ = std::make_unique<Dispatcher>(std::move(env));
  const Reply r = call("queue_status");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("`state`"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("queue_status"), std::string::npos) << r.text;
  const Reply d = call("default_download_directory");
  ASSERT_TRUE(d.ok) << d.text;
  EXPECT_EQ(d.value(), (dir_ / "home" / "Downloads").string());
}

// An engine whose queue_status waits until the test opens its gate (or a
// minute passes, should the test fail before it does), whose clear_completed
// waits likewise for its own gate (or a minute), and which records the order
// calls reach it in.
class GatedEngine final : public TransferEnginePort {
 public:
  // The call is recorded before the wait, so seen() can show it while it is still held. Waiting on
  // the condition variable gives up mu, which lets other calls and seen() through in the meantime.
  Result<QueueStatus> queue_status() const override {
    std::unique_lock lock(mu);
    calls.push_back("queue_status");
    opened.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    return QueueStatus{};
  }
  Result<void> pause(const std::string& id) const override { return record("pause " + id); }
  Result<void> resume(const std::string& id) const override { return record("resume " + id); }
  boost::asio::awaitable<Result<void>> cancel(std::string) const override { co_return Result<void>{}; }
  boost::asio::awaitable<Result<bool>> retry_transfer(state::TransferRecord) const override { co_return false; }
  // Uses the same mutex and condition variable as queue_status but a flag of its own. The 7 gives
  // the test a recognisable answer to look for.
  Result<std::uint64_t> clear_completed() const override {
    std::unique_lock lock(mu);
    calls.push_back("clear_completed");
    opened.wait_for(lock, std::chrono::seconds(60), [this] { return clear_open; });
    return std::uint64_t{7};
  }
  TransferSettingsValue transfer_settings() const override { return {}; }
  TransferSettingsValue set_transfer_settings(TransferSettingsValue s) const override { return s; }
  std::optional<std::uint64_t> global_bandwidth_limit() const override { return std::nullopt; }
  void set_global_bandwidth_limit(std::optional<std::uint64_t>) const override {}
  // The calls that would queue or create something fail with a fixed text, so a command that
  // reached one by mistake would show it in its answer.
  boost::asio::awaitable<Result<QueuedUploadIds>> queue_upload(UploadRequestValue) const override {
    co_return fail(CoreError::state("not here"));
  }
  boost::asio::awaitable<Result<std::string>> queue_upload_into_job(UploadRequestValue, std::string) const override {
    co_return fail(CoreError::state("not here"));
  }
  Result<state::TransferJobRecord> create_transfer_job(state::TransferKind, std::string, std::string,
                                                       std::optional<std::string>,
                                                       std::optional<std::string>) const override {
    return fail(CoreError::state("not here"));
  }
  boost::asio::awaitable<Result<DownloadQueued>> queue_download(DownloadRequestValue) const override {
    co_return fail(CoreError::state("not here"));
  }

  // The gate stays open once opened, so later calls do not wait. notify_all is needed because both
  // gates share one condition variable, and each waiter checks its own flag again on waking.
  void open_gate() {
    std::lock_guard lock(mu);
    open = true;
    opened.notify_all();
  }
  void open_clear_gate() {
    std::lock_guard lock(mu);
    clear_open = true;
    opened.notify_all();
  }
  // Returns a copy made under the lock, so the caller can compare it while engine calls go on.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  // Holds the lock just long enough to append, so a pause can get through while a gated call is
  // waiting.
  Result<void> record(std::string call) const {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    return {};
  }
  // The port's methods are const, yet they lock, wait and record, hence mutable on these three.
  // The two flags change only in the non-const open methods.
  mutable std::mutex mu;
  mutable std::condition_variable opened;
  mutable std::vector<std::string> calls;
  bool open = false;
  bool clear_open = false;
};

TEST_F(DispatcherTest, QueueCommandsLeaveTheCallingThreadAndKeepTheirOrder) {
  auto engine = std::make_shared<GatedEngine>();
  // Put in place before the first dispatch, so the commands below reach the gated engine and not
  // the fixture's own.
  state_->engine = engine;
  std::mutex mu;
  std::vector<std::string> answers;
  const auto reply_for = [&](const std::string& name) {
    // Replies arrive on another thread, so answers is guarded by mu. The name is copied into the
    // callback because the string passed in is gone by the time the reply comes, while mu and
    // answers are shared by reference.
    return shell::CommandReply(name, [&, name](bool ok, std::string text) {
      std::lock_guard lock(mu);
      answers.push_back(name + (ok ? " ok " : " failed ") + text);
    });
  };
  // While the store is slow to answer queue_status, the calling thread is
  // already free, and the calls after it wait their turn.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(dispatcher_->dispatch("queue_status", json::object(), reply_for("queue_status")));
  ASSERT_TRUE(dispatcher_->dispatch("pause_transfer", {{"transferId", "a"}}, reply_for("pause_transfer")));
  ASSERT_TRUE(dispatcher_->dispatch("resume_transfer", {{"transferId", "a"}}, reply_for("resume_transfer")));
  // Does not touch the engine at all, yet it takes its turn behind the held queue_status, as its
  // place in the answers shows.
  ASSERT_TRUE(dispatcher_->dispatch("get_network_status", json::object(), reply_for("get_network_status")));
  // Far below the gate's minute, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  {
    std::lock_guard lock(mu);
    // Nothing has been answered, not even the pause, which the engine itself would let through at
    // once: it is still waiting behind queue_status.
    EXPECT_TRUE(answers.empty());
  }
  engine->open_gate();
  // A dialog or the desktop still runs on the calling thread, at once.
  EXPECT_EQ(call("get_close_behavior").text, "false");
  // Waits up to a minute for the four answers. If time runs out the loop just ends, and the
  // comparison below shows which answers did arrive.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (answers.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The revision in the queue_status answer comes from the store and not from the engine's empty
  // QueueStatus, so it is read here instead of being fixed in the text.
  const auto revision = store_->revision();
  ASSERT_TRUE(revision);
  std::lock_guard lock(mu);
  // Answers arrive in the order of dispatch. In the format string a doubled brace stands for a
  // single one in the JSON.
  EXPECT_EQ(answers, (std::vector<std::string>{
                         fmt::format(R"(queue_status ok {{"jobs":[],"revision":{},"transfers":[]}})", *revision),
                         R"(pause_transfer ok {"ok":true,"transferId":"a"})",
                         R"(resume_transfer ok {"ok":true,"transferId":"a"})",
                         R"(get_network_status ok {"online":"online","circuit":"closed"})",
                     }));
  // Three entries for four commands: get_network_status was answered without the engine.
  EXPECT_EQ(engine->seen(), (std::vector<std::string>{"queue_status", "pause a", "resume a"}));
}

// "Clear finished" over a large queue takes a while; the page's poll, a
// pause and the settings, which share one command thread, are answered
// meanwhile rather than behind it.
TEST_F(DispatcherTest, AClearDoesNotHoldTheOtherQueueCommands) {
  auto engine = std::make_shared<GatedEngine>();
  // The queue_status gate is opened in advance, so clear_completed is the one call that can be
  // held here.
  engine->open_gate();
  state_->engine = engine;
  std::mutex mu;
  std::vector<std::string> answers;
  const auto reply_for = [&](const std::string& name) {
    return shell::CommandReply(name, [&, name](bool ok, std::string text) {
      std::lock_guard lock(mu);
      answers.push_back(name + (ok ? " ok " : " failed ") + text);
    });
  };
  // Polls for up to 3000 times 10 ms, half a minute, until at least n answers are in. The lock is
  // released before each sleep, or no reply could be added.
  const auto answered = [&](std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu);
        if (answers.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(dispatcher_->dispatch("clear_completed_transfers", json::object(), reply_for("clear")));
  // Waits up to five seconds for the clear to reach the engine. Without this the next two commands
  // might be answered before the clear had begun, and the test would prove nothing.
  for (int i = 0; i < 500 && engine->seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(engine->seen(), std::vector<std::string>{"clear_completed"});
  ASSERT_TRUE(dispatcher_->dispatch("get_transfer_settings", json::object(), reply_for("settings")));
  ASSERT_TRUE(dispatcher_->dispatch("pause_transfer", {{"transferId", "a"}}, reply_for("pause")));
  // Two answers must come while the clear is still held. EXPECT and not ASSERT, so that a failure
  // here still goes on to open the gate and collect the last reply.
  EXPECT_TRUE(answered(2));
  engine->open_clear_gate();
  EXPECT_TRUE(answered(3));
  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), 3u);
  // The settings and the pause keep their order among themselves, and the clear, dispatched first,
  // is answered last. Only the start of the settings answer is checked, as its values are not the
  // subject here.
  EXPECT_TRUE(answers[0].starts_with("settings ok {")) << answers[0];
  EXPECT_EQ(answers[1], R"(pause ok {"ok":true,"transferId":"a"})");
  EXPECT_EQ(answers[2], "clear ok 7");
}

TEST_F(DispatcherTest, RevealInFinderOpensTheHoldingFolderAsFileUri) {
  fs::create_directories(dir_ / "media dir");
  std::ofstream(dir_ / "media dir" / "a&b.mov") << "x";
  ASSERT_TRUE(call("reveal_in_finder", {{"path", (dir_ / "media dir" / "a&b.mov").string()}}).ok);
  // A folder is shown within its parent too, and the trailing slash must not change that, so dir_
  // is opened. The root has no parent and opens as itself.
  ASSERT_TRUE(call("reveal_in_finder", {{"path", (dir_ / "media dir").string() + "/"}}).ok);
  ASSERT_TRUE(call("reveal_in_finder", {{"path", "/"}}).ok);
  {
    // The lock has its own block, so it is released before the next command, which may need the
    // same mutex.
    std::lock_guard lock(desktop_->mu);
    ASSERT_EQ(desktop_->opened.size(), 3u);
    EXPECT_EQ(desktop_->opened[0], (dir_ / "media dir").string());
    EXPECT_EQ(desktop_->opened[1], dir_.string());
    EXPECT_EQ(desktop_->opened[2], "/");
  }
  // The leading blank shows that the message repeats the path exactly as it was given, without
  // trimming.
  const std::string ghost = " " + (dir_ / "nothing").string();
  EXPECT_EQ(call("reveal_in_finder", {{"path", ghost}}).text, "path does not exist: " + ghost);
  // A dangling link is refused too.
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  // The link itself is there but its target is not, so existence is judged by what the link leads
  // to.
  EXPECT_FALSE(call("reveal_in_finder", {{"path", (dir_ / "dangling").string()}}).ok);

  // The blank becomes %20 and the '#' %23, since a bare '#' would start a fragment and cut the
  // path short. Slashes and the dash stay as they are.
  EXPECT_EQ(file_uri("/home/u/My Files/-x#1"), "file:///home/u/My%20Files/-x%231");
}

TEST_F(DispatcherTest, NotificationsEscapeMarkupAndReportFacilityErrors) {
  ASSERT_TRUE(call("test_notification").ok);
  // Notification servers may read the body as markup, so angle brackets, ampersand and quotes in a
  // file name have to arrive escaped to be shown literally.
  ASSERT_TRUE(call("notify_transfer_complete", {{"fileName", "<b>cut</b> & \"final\".mov"}}).ok);
  // The reason follows the file name after a colon in the body, while the title stays fixed.
  ASSERT_TRUE(call("notify_transfer_failed", {{"fileName", "a.mov"}, {"reason", "disk full"}}).ok);
  {
    std::lock_guard lock(desktop_->mu);
    ASSERT_EQ(desktop_->notifications.size(), 3u);
    EXPECT_EQ(desktop_->notifications[0],
              std::make_pair(std::string("Tessellane Glimmerhold"), std::string("Notifications are working.")));
    EXPECT_EQ(desktop_->notifications[1].first, "Transfer complete");
    EXPECT_EQ(desktop_->notifications[1].second,
              "&lt;b&gt;cut&lt;/b&gt; &amp; &quot;final&quot;.mov finished transferring.");
    EXPECT_EQ(desktop_->notifications[2],
              std::make_pair(std::string("Transfer failed"), std::string("a.mov: disk full")));
    // From here on the desktop reports an error, and the command must pass its text to the page
    // unchanged.
    desktop_->notify_error = "notification server unavailable";
  }
  EXPECT_EQ(call("test_notification").text, "notification server unavailable");
}

TEST_F(DispatcherTest, DesktopFacilityCommands) {
  EXPECT_EQ(call("get_log_path").value(), (dir_ / "logs" / "tessellane-link.log.2026-12-15").string());
  EXPECT_EQ(call("reveal_log_folder").value(), (dir_ / "logs").string());
  EXPECT_EQ(call("get_close_behavior").value(), false);
  // A setter with nothing to report answers JSON null, which still counts as a success.
  EXPECT_EQ(call("set_close_behavior", {{"hideToTray", true}}).text, "null");
  EXPECT_EQ(call("is_autostart_enabled").value(), false);
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", true}}).text, "null");
  // Reads the switch back, so set_autostart_enabled has to change what the desktop holds and not
  // merely answer.
  EXPECT_EQ(call("is_autostart_enabled").value(), true);
  EXPECT_EQ(call("current_deep_link_intents").value(), json::array());

  // Pickers: cancelled answers empty / null; over 10,000 is refused.
  EXPECT_EQ(call("pick_upload_files").value(), json::array());
  desktop_->files = std::vector<std::string>{"/a", "/b"};
  EXPECT_EQ(call("pick_upload_files").value(), json({"/a", "/b"}));
  // One more than the limit. The copies are identical, so the count is taken before repeats could
  // be dropped.
  desktop_->folders = std::vector<std::string>(10001, "/f");
  EXPECT_EQ(call("pick_upload_folders").text,
            "Select no more than 10000 folders at once. Split the upload into smaller groups.");
  desktop_->files = std::vector<std::string>(10001, "/f");
  EXPECT_EQ(call("pick_upload_files").text,
            "Select no more than 10000 files at once. Split the upload by shot or folder.");

  EXPECT_EQ(call("pick_download_directory", {{"defaultPath", nullptr}}).text, "null");
  desktop_->directory = "/chosen";
  // An existing folder is taken as the picker's starting place, as the second recorded start
  // confirms.
  EXPECT_EQ(call("pick_download_directory", {{"defaultPath", dir_.string()}}).value(), "/chosen");
  // A regular file cannot be a starting folder. The command does not fail over it but starts the
  // picker in the default download folder, here home/Downloads.
  std::ofstream(dir_ / "file.txt") << "x";
  EXPECT_EQ(call("pick_download_directory", {{"defaultPath", (dir_ / "file.txt").string()}}).value(), "/chosen");
  std::lock_guard lock(desktop_->mu);
  // Three pickers were opened, including the cancelled one, so the second and third starts belong
  // to the folder and the file.
  ASSERT_EQ(desktop_->directory_starts.size(), 3u);
  EXPECT_EQ(desktop_->directory_starts[1], dir_.string());
  EXPECT_EQ(desktop_->directory_starts[2], (dir_ / "home" / "Downloads").string());
}

}  // namespace
}  // namespace tessellane::commands::test
