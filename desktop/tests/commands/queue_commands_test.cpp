// Queue control and settings through the dispatcher over the real engine
// and a real state file.
#include "commands/engine_adapter.hpp"
#include "engine/pipelines.hpp"
#include "fixture.hpp"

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
    state_->engine.reset();
    engine_.reset();
    CommandsFixture::TearDown();
  }
  void put(const std::string& id, S st, std::optional<std::string> error = std::nullopt) {
    state::TransferRecord r;
    r.id = id;
    r.kind = state::TransferKind::Upload;
    r.room_id = "room-aurora";
    r.file_name = id + ".mov";
    r.local_path = (dir_ / (id + ".mov")).string();
    r.total_bytes = 4;
    r.state = st;
    r.error = std::move(error);
    ASSERT_TRUE(store_->save_transfer(r));
  }
  S state_of(const std::string& id) { return (*store_->load_transfer(id))->state; }

  std::unique_ptr<engine::TransferEngine> engine_;
  std::shared_ptr<RecordingUploads> uploads_;
};

TEST_F(QueueCommands, PauseResumeCancelAndStatus) {
  put("done", S::Completed);
  put("live", S::Queued);
  EXPECT_EQ(call("pause_transfer", {{"transferId", "unknown-id"}}).text, R"({"ok":true,"transferId":"unknown-id"})");
  EXPECT_EQ(call("pause_transfer", {{"transferId", "live"}}).text, R"({"ok":true,"transferId":"live"})");
  EXPECT_TRUE(engine_->read_control("live")->pause_requested);
  EXPECT_EQ(call("resume_transfer", {{"transferId", "live"}}).text, R"({"ok":true,"transferId":"live"})");
  EXPECT_FALSE(engine_->read_control("live")->pause_requested);

  EXPECT_TRUE(call("cancel_transfer", {{"transferId", "done"}}).ok);
  EXPECT_EQ(state_of("done"), S::Completed);
  EXPECT_EQ(call("cancel_transfer", {{"transferId", "nope"}}).text, "not found");
  ASSERT_TRUE(call("cancel_transfer", {{"transferId", "live"}}).ok);
  EXPECT_EQ(state_of("live"), S::Cancelled);

  const Reply status = call("queue_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_TRUE(status.text.starts_with(R"({"jobs":[],"transfers":[{"attempts":)")) << status.text.substr(0, 60);
  EXPECT_EQ(status.value()["transfers"].size(), 2u);
  EXPECT_EQ(call("get_transfer_errors", {{"transferId", "live"}}).text.front(), '[');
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

}  // namespace
}  // namespace tessellane::commands::test
