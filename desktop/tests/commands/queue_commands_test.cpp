// Queue control and settings through the dispatcher over the real engine
// and a real state file.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <functional>
#include <map>

#include "checked.hpp"
#include "commands/engine_adapter.hpp"
#include "download/pipeline.hpp"
#include "engine/pipelines.hpp"
#include "fixture.hpp"
#include "upload/pipeline.hpp"

namespace tessellane::commands::test {
namespace {

using S = state::PersistedTransferState;

// Records the uploads the engine restarts; the slot is released at once.
class RecordingUploads final : public engine::UploadPipeline {
 public:
  void spawn_upload_worker(const boost::asio::any_io_executor&, const engine::TransferEngine&,
                           state::TransferRecord record, std::optional<std::string>, engine::QueueSlot) const override {
    std::lock_guard lock(mu);
    spawned.push_back(record.id);
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> spawned;
};

// The real engine's port, except that a download batch that says how many
// files already in its folder it reads holds that read until the test lets
// it go: the batch's blocking pool (one thread) is given a wait first.
class HeldChecksPort final : public TransferEnginePort {
 public:
  HeldChecksPort(std::shared_ptr<TransferEnginePort> real, boost::asio::thread_pool& pool)
      : real_(std::move(real)), pool_(pool) {}

  // The counts batches said, in order.
  std::vector<std::size_t> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  // The next batch that says a count holds its read until release();
  // checking() is ready with the count once it has said it.
  std::future<std::size_t> hold_next() {
    std::lock_guard lock(mu_);
    held_ = std::promise<std::size_t>();
    release_ = std::promise<void>();
    holding_ = true;
    return held_.get_future();
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    if (!released_) release_.set_value();
    released_ = true;
  }

  boost::asio::awaitable<Result<DownloadQueued>> queue_download(DownloadRequestValue request) const override {
    if (auto told = std::move(request.on_checking_present)) {
      request.on_checking_present = [this, told = std::move(told)](std::size_t files) {
        told(files);
        std::lock_guard lock(mu_);
        counts_.push_back(files);
        if (!holding_) return;
        holding_ = false;
        released_ = false;
        boost::asio::post(pool_, [go = release_.get_future().share()] { go.wait(); });
        held_.set_value(files);
      };
    }
    co_return co_await real_->queue_download(std::move(request));
  }

  Result<QueueStatus> queue_status() const override { return real_->queue_status(); }
  Result<void> pause(const std::string& id) const override { return real_->pause(id); }
  Result<void> resume(const std::string& id) const override { return real_->resume(id); }
  boost::asio::awaitable<Result<void>> cancel(std::string id) const override {
    co_return co_await real_->cancel(std::move(id));
  }
  boost::asio::awaitable<Result<bool>> retry_transfer(state::TransferRecord r) const override {
    co_return co_await real_->retry_transfer(std::move(r));
  }
  Result<std::uint64_t> clear_completed() const override { return real_->clear_completed(); }
  TransferSettingsValue transfer_settings() const override { return real_->transfer_settings(); }
  TransferSettingsValue set_transfer_settings(TransferSettingsValue s) const override {
    return real_->set_transfer_settings(s);
  }
  std::optional<std::uint64_t> global_bandwidth_limit() const override { return real_->global_bandwidth_limit(); }
  void set_global_bandwidth_limit(std::optional<std::uint64_t> l) const override {
    real_->set_global_bandwidth_limit(l);
  }
  boost::asio::awaitable<Result<QueuedUploadIds>> queue_upload(UploadRequestValue r) const override {
    co_return co_await real_->queue_upload(std::move(r));
  }
  boost::asio::awaitable<Result<std::string>> queue_upload_into_job(UploadRequestValue r,
                                                                    std::string job) const override {
    co_return co_await real_->queue_upload_into_job(std::move(r), std::move(job));
  }
  Result<state::TransferJobRecord> create_transfer_job(state::TransferKind kind, std::string room, std::string label,
                                                       std::optional<std::string> destination,
                                                       std::optional<std::string> folder) const override {
    return real_->create_transfer_job(kind, std::move(room), std::move(label), std::move(destination),
                                      std::move(folder));
  }

 private:
  std::shared_ptr<TransferEnginePort> real_;
  boost::asio::thread_pool& pool_;
  mutable std::mutex mu_;
  mutable std::vector<std::size_t> counts_;
  mutable bool holding_ = false;
  mutable bool released_ = true;
  mutable std::promise<std::size_t> held_;
  mutable std::promise<void> release_;
};

class QueueCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    engine_ = std::make_unique<engine::TransferEngine>(
        engine::TransferEngine::new_with_probe(state_->api, store_, engine::kShellTuning, state_->online));
    uploads_ = std::make_shared<RecordingUploads>();
    engine_->set_upload_pipeline(uploads_);
    state_->engine = make_engine_port(*engine_);
  }
  void TearDown() override {
    // Every task of the engine ends before the loop and the store go away.
    if (engine_) io_.run(engine_->stop());
    state_->engine.reset();
    engine_.reset();
    CommandsFixture::TearDown();
  }
  state::TransferRecord upload_record(const std::string& id, S st) const {
    state::TransferRecord r;
    r.id = id;
    r.kind = state::TransferKind::Upload;
    r.room_id = "room-aurora";
    r.file_name = id + ".mov";
    r.local_path = (dir_ / (id + ".mov")).string();
    r.total_bytes = 4;
    r.state = st;
    return r;
  }
  void put(const std::string& id, S st, std::optional<std::string> error = std::nullopt) {
    state::TransferRecord r = upload_record(id, st);
    r.error = std::move(error);
    ASSERT_TRUE(store_->save_transfer(r));
  }
  // Files "f-0" to "f-<n-1>" of one job, saved together, file i in the state
  // `state_at(i)`.
  void put_job_files(const std::string& job_id, int n, const std::function<S(int)>& state_at) {
    std::vector<state::TransferRecord> records;
    for (int i = 0; i < n; ++i) {
      state::TransferRecord r = upload_record(fmt::format("f-{}", i), state_at(i));
      r.job_id = job_id;
      records.push_back(std::move(r));
    }
    ASSERT_TRUE(store_->save_transfers(records));
  }
  std::optional<S> state_of(const std::string& id) {
    const auto record = found(store_->load_transfer(id));
    if (!record) return std::nullopt;
    return record->state;
  }
  // Whether a pause is asked of the transfer; none when it has no control.
  std::optional<bool> pause_requested(const std::string& id) {
    auto control = engine_->read_control(id);
    if (!control) return std::nullopt;
    return control->pause_requested;
  }

  std::unique_ptr<engine::TransferEngine> engine_;
  // A blocking pool of one thread, which a test can hold.
  boost::asio::thread_pool check_pool_{1};
  std::shared_ptr<RecordingUploads> uploads_;
};

TEST_F(QueueCommands, PauseResumeCancelAndStatus) {
  put("done", S::Completed);
  put("live", S::Queued);
  EXPECT_EQ(call("pause_transfer", {{"transferId", "unknown-id"}}).text, R"({"ok":true,"transferId":"unknown-id"})");
  EXPECT_EQ(call("pause_transfer", {{"transferId", "live"}}).text, R"({"ok":true,"transferId":"live"})");
  EXPECT_EQ(pause_requested("live"), true);
  EXPECT_EQ(call("resume_transfer", {{"transferId", "live"}}).text, R"({"ok":true,"transferId":"live"})");
  EXPECT_EQ(pause_requested("live"), false);

  EXPECT_TRUE(call("cancel_transfer", {{"transferId", "done"}}).ok);
  EXPECT_EQ(state_of("done"), S::Completed);
  EXPECT_EQ(call("cancel_transfer", {{"transferId", "nope"}}).text, "not found");
  ASSERT_TRUE(call("cancel_transfer", {{"transferId", "live"}}).ok);
  EXPECT_EQ(state_of("live"), S::Cancelled);

  const Reply status = call("queue_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_TRUE(status.text.starts_with(R"({"jobs":[],"revision":)")) << status.text.substr(0, 60);
  EXPECT_NE(status.text.find(R"(,"transfers":[{"attempts":)"), std::string::npos) << status.text.substr(0, 60);
  EXPECT_EQ(status.value()["transfers"].size(), 2u);
  EXPECT_EQ(call("get_transfer_errors", {{"transferId", "live"}}).text.front(), '[');
}

TEST_F(QueueCommands, JobCommandsReachEveryUnfinishedTransferOfTheJobAndNoOther) {
  auto job =
      engine_->create_transfer_job(state::TransferKind::Upload, "room-aurora", "Day 1", std::nullopt, std::nullopt);
  ASSERT_TRUE(job);
  constexpr int kFiles = 200;
  put_job_files(job->id, kFiles + 1, [](int i) { return i == kFiles ? S::Completed : S::Queued; });
  put("elsewhere", S::Queued);
  const std::string answer = fmt::format(R"({{"jobId":"{}","ok":true,"transfers":{}}})", job->id, kFiles);

  const std::uint64_t before = store_->revision().value();
  EXPECT_EQ(call("pause_job", {{"jobId", job->id}}).text, answer);
  EXPECT_EQ(store_->revision().value(), before + 1) << "one store transaction for the whole job";
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = fmt::format("f-{}", i);
    EXPECT_EQ(pause_requested(id), true) << id;
    EXPECT_EQ(state_of(id), S::Paused) << id;
  }
  EXPECT_EQ(pause_requested("elsewhere"), false);
  EXPECT_EQ(state_of("elsewhere"), S::Queued);
  EXPECT_EQ(call("resume_job", {{"jobId", job->id}}).text, answer);
  EXPECT_EQ(state_of("f-7"), S::Queued);
  EXPECT_EQ(pause_requested("f-7"), false);

  EXPECT_EQ(call("cancel_job", {{"jobId", job->id}}).text, answer);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(state_of(fmt::format("f-{}", i)), S::Cancelled);
  EXPECT_EQ(state_of(fmt::format("f-{}", kFiles)), S::Completed);
  EXPECT_EQ(state_of("elsewhere"), S::Queued);
  // Nothing left to reach; a job the store does not know.
  EXPECT_EQ(call("pause_job", {{"jobId", job->id}}).text,
            fmt::format(R"({{"jobId":"{}","ok":true,"transfers":0}})", job->id));
  for (const char* command : {"pause_job", "resume_job", "cancel_job"}) {
    EXPECT_EQ(call(command, {{"jobId", "no-such-job"}}).text, "not found") << command;
  }
}

TEST_F(QueueCommands, CancelAllCancelsEveryUnfinishedTransferInOneTransactionAndAnswersHowMany) {
  auto job =
      engine_->create_transfer_job(state::TransferKind::Upload, "room-aurora", "Day 1", std::nullopt, std::nullopt);
  ASSERT_TRUE(job);
  constexpr int kFiles = 150;
  put_job_files(job->id, kFiles, [](int i) { return i % 3 == 0 ? S::Paused : S::Queued; });
  put("loose", S::Running);
  put("done", S::Completed);
  put("failed", S::Failed, "network error: reset");
  put("gone", S::Cancelled);

  const std::uint64_t before = store_->revision().value();
  EXPECT_EQ(call("cancel_all_transfers").text, fmt::format(R"({{"ok":true,"transfers":{}}})", kFiles + 1));
  EXPECT_EQ(store_->revision().value(), before + 1) << "one store transaction for every transfer";
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(state_of(fmt::format("f-{}", i)), S::Cancelled) << i;
  EXPECT_EQ(state_of("loose"), S::Cancelled);
  EXPECT_EQ(state_of("done"), S::Completed);
  EXPECT_EQ(state_of("failed"), S::Failed);
  // Nothing left: the answer counts what was cancelled, not what was listed.
  EXPECT_EQ(call("cancel_all_transfers").text, R"({"ok":true,"transfers":0})");
  EXPECT_EQ(store_->revision().value(), before + 1);
}

TEST_F(QueueCommands, RetryAllRequeuesFailedAndCircuitPausedOnly) {
  EXPECT_EQ(call("retry_all_failed").text, "0");
  put("failed", S::Failed, "network error: reset");
  put("circuit", S::Paused, "CIRCUIT OPEN");
  put("paused", S::Paused, "paused by user");
  put("done", S::Completed);
  const Reply r = call("retry_all_failed");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "2");
  EXPECT_EQ(state_of("failed"), S::Queued);
  EXPECT_EQ(state_of("circuit"), S::Queued);
  EXPECT_EQ(state_of("paused"), S::Paused);
  std::lock_guard lock(uploads_->mu);
  EXPECT_EQ(uploads_->spawned.size(), 2u);
}

TEST_F(QueueCommands, RetryAllFailsWithTheFirstErrorWhenNothingRequeues) {
  state::TransferRecord r;
  r.id = "dl";
  r.kind = state::TransferKind::Download;
  r.room_id = "room-aurora";
  r.file_name = "x.mov";
  r.local_path = (dir_ / "x.mov").string();
  r.state = S::Failed;
  r.error = "boom";
  ASSERT_TRUE(store_->save_transfer(r));
  const Reply out = call("retry_all_failed");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("state error: ")) << out.text;
}

TEST_F(QueueCommands, ClearCompletedAndSettings) {
  put("a", S::Completed);
  put("b", S::Cancelled);
  put("c", S::Queued);
  EXPECT_EQ(call("clear_completed_transfers").text, "2");
  EXPECT_EQ(call("queue_status").value()["transfers"].size(), 1u);

  EXPECT_EQ(
      call("get_transfer_settings").text,
      R"({"maxConcurrentDownloads":5,"maxConcurrentUploads":3,"downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null})");
  EXPECT_EQ(
      call("set_transfer_settings", {{"settings",
                                      {{"maxConcurrentDownloads", 0},
                                       {"maxConcurrentUploads", 10},
                                       {"downloadBandwidthLimitBps", 0},
                                       {"uploadBandwidthLimitBps", 500000}}}})
          .text,
      R"({"maxConcurrentDownloads":5,"maxConcurrentUploads":3,"downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":500000})");
  EXPECT_EQ(call("get_global_bandwidth_limit").text, "null");
  EXPECT_EQ(call("set_global_bandwidth_limit", {{"limitBps", 2048}}).text, "null");
  EXPECT_EQ(call("get_global_bandwidth_limit").text, "2048");
  EXPECT_EQ(call("set_global_bandwidth_limit", {{"limitBps", 0}}).text, "null");
  EXPECT_EQ(call("get_global_bandwidth_limit").text, "null");
  EXPECT_EQ(call("set_transfer_settings", {{"settings", json::array({100, 2, nullptr, nullptr})}}).value(),
            json({{"maxConcurrentDownloads", 64},
                  {"maxConcurrentUploads", 2},
                  {"downloadBandwidthLimitBps", nullptr},
                  {"uploadBandwidthLimitBps", nullptr}}));
  EXPECT_EQ(call("set_transfer_settings", {{"settings", {{"maxConcurrentUploads", 1}}}}).text,
            "invalid args `settings` for command `set_transfer_settings`: missing field `maxConcurrentDownloads`");
  EXPECT_EQ(call("get_network_status").text, R"({"online":"online","circuit":"closed"})");
}

// The page polls with the revision it holds: while the queue stays as it
// was the answer is a few bytes, and every change (a new or cancelled
// transfer, a deletion, "Clear finished", a retry) brings the whole queue
// back with a new revision.
TEST_F(QueueCommands, StatusAnswersUnchangedUntilTheQueueChanges) {
  put("done", S::Completed);
  put("live", S::Queued);
  put("broken", S::Failed, "network error: reset");

  // No revision, as older callers ask: the whole queue, with its revision.
  const Reply first = call("queue_status");
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(first.value()["revision"].is_number_unsigned()) << first.text.substr(0, 80);
  EXPECT_TRUE(first.text.starts_with(R"({"jobs":[],"revision":)")) << first.text.substr(0, 80);
  EXPECT_EQ(first.value()["transfers"].size(), 3u);
  std::uint64_t held = first.value()["revision"];

  // Nothing changed: small, the same revision, however often it is asked.
  for (int i = 0; i < 3; ++i) {
    const Reply same = call("queue_status", {{"revision", held}});
    ASSERT_TRUE(same.ok) << same.text;
    EXPECT_EQ(same.text, fmt::format(R"({{"revision":{},"unchanged":true}})", held));
  }

  struct Change {
    const char* what;
    std::function<void()> make;
    std::size_t transfers_after;
  };
  const Change changes[] = {
      {"a new transfer", [&] { put("fresh", S::Queued); }, 4},
      {"a cancel",
       [&] {
         ASSERT_TRUE(call("cancel_transfer", {{"transferId", "live"}}).ok);
       },
       4},
      {"a deletion", [&] { ASSERT_TRUE(store_->delete_transfer("fresh")); }, 3},
      {"a retry", [&] { ASSERT_EQ(call("retry_all_failed").text, "1"); }, 3},
      {"clear finished", [&] { ASSERT_EQ(call("clear_completed_transfers").text, "2"); }, 1},
  };
  for (const auto& change : changes) {
    change.make();
    const Reply full = call("queue_status", {{"revision", held}});
    ASSERT_TRUE(full.ok) << change.what << ": " << full.text;
    const json answer = full.value();
    EXPECT_FALSE(answer.contains("unchanged")) << change.what;
    EXPECT_EQ(answer["transfers"].size(), change.transfers_after) << change.what << ": " << full.text;
    ASSERT_TRUE(answer["revision"].is_number_unsigned()) << change.what;
    EXPECT_NE(answer["revision"].get<std::uint64_t>(), held) << change.what;
    held = answer["revision"];
    EXPECT_TRUE(call("queue_status", {{"revision", held}}).value().contains("unchanged")) << change.what;
  }

  // A revision the store is past (or never gave) brings the whole queue.
  EXPECT_EQ(call("queue_status", {{"revision", 0}}).value()["transfers"].size(), 1u);
  EXPECT_EQ(call("queue_status", {{"revision", nullptr}}).value()["transfers"].size(), 1u);
  EXPECT_EQ(call("queue_status", {{"revision", "7"}}).text,
            "invalid args `revision` for command `queue_status`: invalid type: string \"7\", expected u64");
}

// The real pipelines: files dropped on the window and a room file queued by
// the commands reach the development backend and the queue shows them done.
TEST_F(QueueCommands, UploadAndDownloadQueuedThroughCommandsComplete) {
  engine_->set_upload_pipeline(upload::Pipeline::create(pool_.get_executor()));
  engine_->set_download_pipeline(std::make_shared<download::Pipeline>(download::PipelineOptions(pool_.get_executor())));
  ASSERT_TRUE(sign_in_demo().ok);
  fs::create_directories(dir_ / "Drop" / "Sub");
  std::ofstream(dir_ / "Drop" / "one.mov") << std::string(1000, 'a');
  std::ofstream(dir_ / "Drop" / "Sub" / "two.mov") << std::string(2000, 'b');
  const Reply up =
      call("enqueue_upload_many", {{"input", {{"roomId", "room-aurora"}, {"paths", {(dir_ / "Drop").string()}}}}});
  ASSERT_TRUE(up.ok) << up.text;
  EXPECT_EQ(up.value()["queued"].size(), 2u) << up.text;
  EXPECT_EQ(up.value()["label"], "Drop");

  const Reply single =
      call("enqueue_upload", {{"input", {{"roomId", "room-aurora"}, {"path", (dir_ / "missing").string()}}}});
  EXPECT_TRUE(single.text.starts_with("io error: read file metadata failed")) << single.text;

  const Reply down =
      call("enqueue_download",
           {{"input",
             {{"roomId", "room-aurora"}, {"mediaIds", {"med-aur-001"}}, {"destinationDir", (dir_ / "Got").string()}}}});
  ASSERT_TRUE(down.ok) << down.text;
  EXPECT_EQ(down.value()["transferIds"].size(), 1u);

  json status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    status = call("queue_status").value();
    std::size_t done = 0;
    for (const auto& t : status["transfers"]) done += t["state"] == "completed";
    if (done == 3 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status["transfers"].size(), 3u) << status.dump();
  for (const auto& t : status["transfers"]) EXPECT_EQ(t["state"], "completed") << t.dump();
  EXPECT_EQ(fs::file_size(dir_ / "Got" / "README.txt"), 1234u);
  EXPECT_EQ(status["jobs"].size(), 2u);
}

// One room file whose name the disk cannot hold is listed on its own, with a
// short reason; the rest of the batch is queued.
TEST_F(QueueCommands, ADownloadNameTooLongIsListedOnItsOwn) {
  engine_->set_download_pipeline(std::make_shared<download::Pipeline>(download::PipelineOptions(pool_.get_executor())));
  ASSERT_TRUE(sign_in_demo().ok);
  const std::string name = std::string(10000, 'n') + ".txt";
  backend().control("POST", "/files",
                    json{{"roomId", "room-aurora"}, {"name", name}, {"size", 10}, {"mediaId", "med-t-longname"}});
  const Reply down = call("enqueue_download", {{"input",
                                                {{"roomId", "room-aurora"},
                                                 {"mediaIds", json::array({"med-aur-001", "med-t-longname"})},
                                                 {"destinationDir", (dir_ / "Got").string()}}}});
  ASSERT_TRUE(down.ok) << down.text.substr(0, 300);
  const json answer = down.value();
  ASSERT_EQ(answer["transferIds"].size(), 1u);
  ASSERT_EQ(answer["failures"].size(), 1u);
  const json& failure = answer["failures"][0];
  EXPECT_EQ(failure["fileName"], name);
  EXPECT_EQ(failure["error"], "invalid input: download manifest path has a name too long for this file system");
  EXPECT_EQ(failure["transferId"], nullptr);
  const std::string id = answer["transferIds"][0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state_of(id) != S::Completed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(state_of(id), S::Completed);
  EXPECT_EQ(fs::file_size(dir_ / "Got" / "README.txt"), 1234u);
}

// A launch claim that queues its batch says which files the batch left out
// and why, as enqueue_download does. A batch of which every file was
// refused is answered as the claim it is (the room-scoped sign-in is in
// force by then), with the refusals and no job, as enqueue_download answers
// the same batch.
TEST_F(QueueCommands, LaunchClaimAnswersTheFilesItsBatchRefused) {
  engine_->set_download_pipeline(std::make_shared<download::Pipeline>(download::PipelineOptions(pool_.get_executor())));
  auto add = [](const std::string& id, const std::string& name, std::optional<std::string> folder) {
    json body{{"roomId", "room-aurora"}, {"name", name}, {"size", 10}, {"mediaId", id}};
    if (folder) body["folderPath"] = *folder;
    backend().control("POST", "/files", body);
  };
  add("med-t-fine", "fine.txt", std::nullopt);
  add("med-t-dotfile", ".bashrc", std::nullopt);
  add("med-t-autostart", "evil.desktop", ".config/autostart");
  auto launch = [](const std::string& token, std::vector<std::string> media) {
    backend().control(
        "POST", "/launch-tokens",
        json{{"launchToken", token}, {"roomId", "room-aurora"}, {"label", "Refusals"}, {"mediaIds", media}});
  };
  auto claim = [this](const std::string& token, const std::string& folder) {
    return call(
        "claim_glimmerhold_launch",
        {{"input",
          {{"server", backend().origin()}, {"launchToken", token}, {"destinationDir", (dir_ / folder).string()}}}});
  };
  auto named = [](const json& failures) {
    std::map<std::string, std::string> out;
    for (const auto& f : failures) {
      EXPECT_EQ(f["transferId"], nullptr) << f.dump();
      out[f["fileName"].get<std::string>()] = f["error"].get<std::string>();
    }
    return out;
  };

  launch("launch-mixed", {"med-t-fine", "med-t-dotfile"});
  const Reply mixed = claim("launch-mixed", "Mixed");
  ASSERT_TRUE(mixed.ok) << mixed.text;
  EXPECT_TRUE(mixed.value()["jobId"].is_string()) << mixed.text;
  EXPECT_EQ(mixed.value()["transferIds"].size(), 1u) << mixed.text;
  const auto mixed_refused = named(mixed.value()["failures"]);
  ASSERT_EQ(mixed_refused.size(), 1u) << mixed.text;
  EXPECT_NE(mixed_refused.at(".bashrc").find("hidden"), std::string::npos) << mixed.text;

  launch("launch-refused", {"med-t-dotfile", "med-t-autostart"});
  const auto jobs_before = store_->list_transfer_jobs().value().size();
  const Reply refused = claim("launch-refused", "Refused");
  ASSERT_TRUE(refused.ok) << refused.text;
  const json r = refused.value();
  EXPECT_EQ(r["jobId"], nullptr);
  EXPECT_EQ(r["transferIds"], json::array());
  EXPECT_EQ(r["claim"]["label"], "Refusals");
  const auto all_refused = named(r["failures"]);
  ASSERT_EQ(all_refused.size(), 2u) << refused.text;
  EXPECT_NE(all_refused.at(".bashrc").find("hidden"), std::string::npos) << refused.text;
  EXPECT_NE(all_refused.at("evil.desktop").find(".config/autostart/evil.desktop"), std::string::npos) << refused.text;
  EXPECT_TRUE(refused.text.starts_with(R"({"claim":{)")) << "keys in byte order: " << refused.text;
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), jobs_before) << "no job is kept for a batch of nothing";
  EXPECT_FALSE(fs::exists(dir_ / "Refused" / ".bashrc"));
  // The sign-in the claim brought is in force, and its summary is kept.
  EXPECT_TRUE(std::holds_alternative<api::RoomScoped>(io_.run(state_->api.auth_state())));
  EXPECT_EQ(call("current_glimmerhold_claim").value()["label"], "Refusals");

  // enqueue_download answers such a batch the same way: the refusals, no job.
  const Reply direct = call("enqueue_download", {{"input",
                                                  {{"roomId", "room-aurora"},
                                                   {"mediaIds", {"med-t-dotfile", "med-t-autostart"}},
                                                   {"destinationDir", (dir_ / "Direct").string()}}}});
  ASSERT_TRUE(direct.ok) << direct.text;
  EXPECT_EQ(direct.value()["jobId"], nullptr);
  EXPECT_EQ(direct.value()["transferIds"], json::array());
  EXPECT_EQ(named(direct.value()["failures"]), all_refused) << direct.text;
  EXPECT_TRUE(direct.text.starts_with(R"({"failures":[{"error":)")) << "keys in byte order: " << direct.text;
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), jobs_before);
}

// A folder downloaded again after one of its files was deleted here: only
// that file is queued, the others are listed as already there and left as
// they are; downloaded once more with nothing missing, nothing is queued and
// every file is listed, with no job kept. Each batch after the first says
// how many files already there it reads (the first, with none, says
// nothing); while one reads them, download_check_status answers that count
// under its request id, and null for any other id and once it has answered
// or failed.
TEST_F(QueueCommands, DownloadingAFolderAgainQueuesOnlyWhatIsMissing) {
  download::PipelineOptions options(check_pool_.get_executor());
  auto disk_full = std::make_shared<std::atomic<bool>>(false);
  options.free_space = [disk_full](const fs::path& path) -> Result<std::uint64_t> {
    if (*disk_full) return 0;
    return download::statvfs_free_space(path);
  };
  engine_->set_download_pipeline(std::make_shared<download::Pipeline>(std::move(options)));
  auto held = std::make_shared<HeldChecksPort>(state_->engine, check_pool_);
  state_->engine = held;
  struct Released {
    HeldChecksPort& port;
    ~Released() { port.release(); }
  } released{*held};
  ASSERT_TRUE(sign_in_demo().ok);
  json input{{"roomId", "room-aurora"},
             {"mediaIds", {"med-aur-002", "med-aur-003", "med-aur-004"}},
             {"destinationDir", (dir_ / "Day 1").string()},
             {"requestId", "download-1"}};
  auto status = [this](const char* request_id) {
    const Reply r = call("download_check_status", {{"requestId", request_id}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? r.value() : json("<failed>");
  };
  EXPECT_EQ(status("download-1"), nullptr) << "no batch yet";
  auto wait_completed = [this](const json& ids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const auto& id : ids) {
      while (state_of(id) != S::Completed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(state_of(id), S::Completed) << id;
    }
  };
  const Reply first = call("enqueue_download", {{"input", input}});
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(held->counts(), std::vector<std::size_t>{}) << "nothing was there to check";
  EXPECT_EQ(status("download-1"), nullptr);
  wait_completed(first.value()["transferIds"]);
  fs::remove(dir_ / "Day 1" / "A001_C002.mov");

  *disk_full = true;
  input["requestId"] = "download-full";
  const Reply full = call("enqueue_download", {{"input", input}});
  EXPECT_NE(full.text.find("bytes of working space"), std::string::npos) << full.text;
  EXPECT_EQ(held->counts(), std::vector<std::size_t>{2});
  EXPECT_EQ(status("download-full"), nullptr) << "a batch that failed has ended";
  *disk_full = false;

  input["requestId"] = "download-2";
  auto checking = held->hold_next();
  auto pending = start("enqueue_download", {{"input", input}});
  ASSERT_EQ(checking.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the batch said no count";
  EXPECT_EQ(checking.get(), 2u);
  EXPECT_EQ(status("download-2"), (json{{"files", 2}}));
  EXPECT_EQ(status("download-1"), nullptr) << "an ended batch";
  EXPECT_EQ(status("download-3"), nullptr) << "an id no batch has";
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered while held";
  held->release();
  const Reply again = answer_of(pending);
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(status("download-2"), nullptr) << "the batch has answered";
  ASSERT_EQ(again.value()["transferIds"].size(), 1u) << again.text;
  EXPECT_TRUE(again.value()["jobId"].is_string());
  const json there = again.value()["failures"];
  ASSERT_EQ(there.size(), 2u) << again.text;
  EXPECT_EQ(there[0]["fileName"], "A001_C001.mov");
  EXPECT_EQ(there[0]["error"],
            "invalid input: download destination already exists: " + (dir_ / "Day 1" / "A001_C001.mov").string());
  EXPECT_EQ(there[1]["fileName"], "A001_C003.mov");
  wait_completed(again.value()["transferIds"]);
  EXPECT_EQ(fs::file_size(dir_ / "Day 1" / "A001_C002.mov"), 12u << 20);

  const auto jobs_before = store_->list_transfer_jobs().value().size();
  input["requestId"] = "download-3";
  const Reply nothing = call("enqueue_download", {{"input", input}});
  ASSERT_TRUE(nothing.ok) << nothing.text;
  EXPECT_EQ(held->counts(), (std::vector<std::size_t>{2, 2, 3}));
  EXPECT_EQ(status("download-3"), nullptr) << "a batch that queued nothing has ended too";
  EXPECT_EQ(nothing.value()["jobId"], nullptr);
  EXPECT_EQ(nothing.value()["transferIds"], json::array());
  EXPECT_EQ(nothing.value()["failures"].size(), 3u) << nothing.text;
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), jobs_before);
}

// The list of batches reading files already there holds at most its
// capacity (one beyond is listed once a place is free again); a batch
// entered later under an id takes it over, and the earlier one's count and
// end leave it alone; a batch moved from ends nothing.
TEST(DownloadChecks, BoundedAndEachIdTheLatestBatchs) {
  DownloadChecks checks(2);
  {
    auto a = checks.enter("a");
    auto b = checks.enter("b");
    auto c = checks.enter("c");
    a.checking(1);
    b.checking(2);
    c.checking(3);
    EXPECT_EQ(checks.checking_files("c"), std::nullopt) << "beyond the capacity";
    EXPECT_EQ(checks.checking_files("a"), 1u);
    EXPECT_EQ(checks.checking_files("b"), 2u);
    {
      auto gone = std::move(a);
    }
    EXPECT_EQ(checks.checking_files("a"), std::nullopt);
    c.checking(3);
    EXPECT_EQ(checks.checking_files("c"), 3u);
  }
  EXPECT_EQ(checks.checking_files("b"), std::nullopt);
  EXPECT_EQ(checks.checking_files("c"), std::nullopt);

  auto earlier = std::make_optional(checks.enter("x"));
  auto later = checks.enter("x");
  later.checking(5);
  earlier->checking(9);
  EXPECT_EQ(checks.checking_files("x"), 5u);
  earlier.reset();
  EXPECT_EQ(checks.checking_files("x"), 5u) << "the earlier batch's end";

  // The empty id too is the page's: the end of the batch moved from (whose
  // id is then empty as well) leaves the one it was moved to listed.
  std::optional<DownloadChecks::Batch> from(checks.enter(""));
  DownloadChecks::Batch to = std::move(*from);
  to.checking(4);
  from.reset();
  EXPECT_EQ(checks.checking_files(""), 4u) << "the end of the batch it was moved from";
}

// A check for updates from the page looks the update server's name up as
// the program's other requests are, through the backend client's lookup,
// not through one curl makes of its own.
class UpdateCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    api_options_.resolver = [asked = asked_](const std::string& host) {
      std::lock_guard lock(asked->m);
      asked->names.push_back(host);
      return http::LookupAnswer::no_such_name();
    };
    update_.origin = "https://updates.tessellane.test";
    update_.public_key = "untrusted comment: a test key\nRWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n";
    update_.current_version = "0.1.0";
    CommandsFixture::SetUp();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(asked_->m);
    return asked_->names;
  }
  struct Asked {
    std::mutex m;
    std::vector<std::string> names;
  };
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
};

TEST_F(UpdateCommands, TheCheckLooksTheServerUpThroughTheProgramsLookup) {
  const Reply r = call("check_for_updates");
  ASSERT_FALSE(r.ok) << r.text;
  EXPECT_NE(r.text.find("resolve host"), std::string::npos) << r.text;
  EXPECT_EQ(asked(), std::vector<std::string>{"updates.tessellane.test"});
}

}  // namespace
}  // namespace tessellane::commands::test
