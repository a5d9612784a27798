// Retrying whole download batches through the commands: "retry all failed"
// and the requeue after a session restore. Every file of a batch shares its
// download id and one manifest answer lists them all, so a batch costs one
// manifest request however many files it has. A test server stands in for
// the backend's manifest endpoint and counts what it is asked.
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "checked.hpp"
#include "commands/command_impl.hpp"
#include "commands/engine_adapter.hpp"
#include "download/pipeline.hpp"
#include "engine/pipelines.hpp"
#include "fixture.hpp"
#include "support/listen_thread.hpp"

namespace tessellane::commands::test {
namespace {

using S = state::PersistedTransferState;
constexpr std::uint64_t kFileBytes = 4096;

// The manifest endpoint of a few download batches; a batch marked missing
// answers 404. Counts the GETs of each download id.
class ManifestServer {
 public:
  ManifestServer() {
    server_.set_tcp_nodelay(true);
    server_.Get(R"(/api/desktop-transfer/v1/downloads/([^/]+)/manifest)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const std::string id = req.matches[1];
                  std::lock_guard lock(mu_);
                  ++gets_[id];
                  auto batch = batches_.find(id);
                  if (batch == batches_.end() || missing_.contains(id)) {
                    res.status = 404;
                    res.set_content(R"({"message":"download not found"})", "application/json");
                    return;
                  }
                  res.set_content(batch->second, "application/json");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_.emplace(server_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A batch of the files named `media_ids`: "<media id>.bin", kFileBytes each.
  void add(const std::string& download_id, const std::vector<std::string>& media_ids) {
    json files = json::array();
    for (const auto& m : media_ids) {
      files.push_back({{"mediaId", m},
                       {"fileName", m + ".bin"},
                       {"sizeBytes", kFileBytes},
                       {"rangeSupported", false},
                       {"url", "http://127.0.0.1:9/objects/" + m},
                       {"signedForSeconds", 900}});
    }
    json body = {{"downloadId", download_id},
                 {"roomId", "room-aurora"},
                 {"reviewRoomId", "room-aurora"},
                 {"fileCount", media_ids.size()},
                 {"files", std::move(files)}};
    std::lock_guard lock(mu_);
    batches_[download_id] = body.dump();
  }
  void set_missing(const std::string& download_id, bool missing) {
    std::lock_guard lock(mu_);
    if (missing) {
      missing_.insert(download_id);
    } else {
      missing_.erase(download_id);
    }
  }
  std::map<std::string, int> gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }
  void forget_gets() {
    std::lock_guard lock(mu_);
    gets_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::optional<tessellane::test::ListenThread> listener_;  // after server_: stops first
  mutable std::mutex mu_;
  std::map<std::string, std::string> batches_;
  std::set<std::string> missing_;
  std::map<std::string, int> gets_;
};

// The real choice of a record's manifest entry; the download itself only
// noted (and done at once), with the entry it was started with.
class StartRecordingDownloads final : public engine::DownloadPipeline {
 public:
  explicit StartRecordingDownloads(boost::asio::thread_pool::executor_type blocking)
      : real_(download::PipelineOptions(std::move(blocking))) {}
  Result<api::DownloadManifestFile> select_download_manifest_target(const std::vector<api::DownloadManifestFile>& files,
                                                                    const std::optional<std::string>& media_id,
                                                                    std::string_view file_name,
                                                                    std::uint64_t size) const override {
    return real_.select_download_manifest_target(files, media_id, file_name, size);
  }
  boost::asio::awaitable<Result<void>> run_download_with_url_renewal(engine::TransferEngine,
                                                                     api::DownloadManifestFile entry,
                                                                     std::string download_id, std::string,
                                                                     std::filesystem::path, std::string transfer_id,
                                                                     std::uint64_t) const override {
    std::lock_guard lock(mu);
    started[transfer_id] = download_id + "/" + entry.media_id;
    co_return Result<void>{};
  }
  void finalize_download_error(const engine::TransferEngine& engine, std::string_view id, const std::filesystem::path&,
                               const CoreError& error) const override {
    engine.finalize_error(id, error);
  }
  void cleanup_download_part_path(const state::StateStoreHandle&, std::string_view, const std::filesystem::path&,
                                  std::string_view) const override {}

  std::size_t count() const {
    std::lock_guard lock(mu);
    return started.size();
  }

  mutable std::mutex mu;
  mutable std::map<std::string, std::string> started;  // transfer id -> "download id/media id"

 private:
  download::Pipeline real_;
};

class RetryBatches : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    auto api = api::ApiClient::create(io_.io(), server_.origin());
    ASSERT_TRUE(api) << api.error().display();
    io_.run(api->set_room_token("room-token"));
    engine_ = std::make_unique<engine::TransferEngine>(
        engine::TransferEngine::new_with_probe(*api, store_, engine::kShellTuning, state_->online));
    downloads_ = std::make_shared<StartRecordingDownloads>(pool_.get_executor());
    engine_->set_download_pipeline(downloads_);
    state_->engine = make_engine_port(*engine_);
  }
  void TearDown() override {
    // Every task of the engine ends before the loop and the store go away.
    if (engine_) io_.run(engine_->stop());
    state_->engine.reset();
    engine_.reset();
    CommandsFixture::TearDown();
  }

  // `n` failed downloads of one batch, media ids "<prefix>-0000"... in the
  // manifest and on the records (none on a legacy record, which is found
  // by its name and size); their ids in order.
  std::vector<std::string> put_batch(const std::string& download_id, const std::string& prefix, std::size_t n,
                                     const std::string& error, std::size_t legacy = 0) {
    std::vector<std::string> media_ids;
    std::vector<state::TransferRecord> records;
    for (std::size_t i = 0; i < n; ++i) {
      media_ids.push_back(fmt::format("{}-{:04d}", prefix, i));
      state::TransferRecord r;
      r.id = fmt::format("t-{}-{:04d}", prefix, i);
      r.kind = state::TransferKind::Download;
      r.room_id = "room-aurora";
      r.remote_id = download_id;
      if (i >= legacy) r.media_id = media_ids.back();
      r.file_name = media_ids.back() + ".bin";
      r.local_path = (dir_ / "Got" / r.file_name).string();
      r.total_bytes = kFileBytes;
      r.transferred_bytes = 1024;
      r.attempts = 3;
      r.state = S::Failed;
      r.error = error;
      records.push_back(std::move(r));
    }
    server_.add(download_id, media_ids);
    EXPECT_TRUE(store_->save_transfers(records));
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
  }

  std::optional<state::TransferRecord> record(const std::string& id) { return found(store_->load_transfer(id)); }

  // Waits (up to a minute) until `done` holds; false when it never did.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  ManifestServer server_;
  std::unique_ptr<engine::TransferEngine> engine_;
  std::shared_ptr<StartRecordingDownloads> downloads_;
};

// Every way a batch is requeued: the command, the requeue of the transfers
// an earlier run left unfinished once a session is restored, and the retry
// one record at a time (the command's when the queue has fewer free slots
// than there are files, and the engine's retry of given ids). A 1,000-file
// batch, a small batch with a legacy record (no media id), and a batch
// whose manifest the backend no longer has: one request per download id,
// every file of a found batch started with its own entry. At once, the
// files of the lost batch are claimed and failed again with that error;
// one by one, a file is claimed only once its manifest entry is known, so
// they stay as they were. Either way their progress is kept and they are
// retryable once the backend has the batch again.
TEST_F(RetryBatches, EachBatchManifestIsAskedForOnce) {
  struct Way {
    const char* name;
    const char* tag;
    std::string error;  // what the records carry before
    bool one_by_one;
    std::function<std::uint64_t(const std::vector<std::string>& ids)> requeue;
  };
  auto retry_all_failed = [&](const std::vector<std::string>&) -> std::uint64_t {
    const Reply r = call("retry_all_failed");
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? std::stoull(r.text) : 0;
  };
  const Way ways[] = {
      {"retry_all_failed", "a", "network error: reset", false, retry_all_failed},
      {"session restore", "b", std::string(kInterruptedMarker), false,
       [&](const std::vector<std::string>&) { return io_.run(resume_interrupted_transfers(state_)); }},
      {"retry_all_failed with fewer free slots than files", "c", "network error: reset", true,
       [&](const std::vector<std::string>& ids) -> std::uint64_t {
         // Room for the files that start (and one more, for a lost file
         // while it waits for its manifest), not for all of them at once.
         const auto& slots = engine_->queue_slots();
         EXPECT_TRUE(eventually([&] { return slots.available_permits() == engine::kQueueCapacity; }));
         auto taken = engine_->reserve_queue_slots(engine::kQueueCapacity - (ids.size() - 4));
         EXPECT_TRUE(taken) << taken.error().display();
         return retry_all_failed(ids);
       }},
      {"retry_failed_transfers", "d", "network error: reset", true,
       [&](const std::vector<std::string>& ids) -> std::uint64_t {
         auto r = io_.run(engine_->retry_failed_transfers(std::unordered_set<std::string>(ids.begin(), ids.end())));
         EXPECT_TRUE(r) << r.error().display();
         return r.value_or(0);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string tag = way.tag;
    const auto big = put_batch("dl-big-" + tag, tag + "big", 1000, way.error);
    const auto small = put_batch("dl-small-" + tag, tag + "small", 3, way.error, 1);
    const auto lost = put_batch("dl-lost-" + tag, tag + "lost", 5, way.error);
    server_.set_missing("dl-lost-" + tag, true);
    server_.forget_gets();
    const std::size_t started_before = downloads_->count();
    std::vector<std::string> all = big;
    all.insert(all.end(), small.begin(), small.end());
    all.insert(all.end(), lost.begin(), lost.end());

    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t requeued = way.requeue(all);
    const double answered_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ figure   ] %s over 1,008 failed downloads in 3 batches answered in %.0f ms\n", way.name,
                answered_ms);
    EXPECT_EQ(requeued, way.one_by_one ? 1003u : 1008u);

    const std::string lost_error = way.one_by_one ? way.error : std::string("not found");
    const bool settled = eventually([&] {
      if (downloads_->count() < started_before + 1003) return false;
      for (const auto& id : lost) {
        auto r = record(id);
        if (!r || r->state != S::Failed || r->error != lost_error) return false;
      }
      return true;
    });
    ASSERT_TRUE(settled) << downloads_->count() - started_before << " of 1003 started";
    EXPECT_EQ(server_.gets(),
              (std::map<std::string, int>{{"dl-big-" + tag, 1}, {"dl-lost-" + tag, 1}, {"dl-small-" + tag, 1}}));
    {
      std::lock_guard lock(downloads_->mu);
      EXPECT_EQ(downloads_->started[big[0]], "dl-big-" + tag + "/" + tag + "big-0000");
      EXPECT_EQ(downloads_->started[big[999]], "dl-big-" + tag + "/" + tag + "big-0999");
      EXPECT_EQ(downloads_->started[small[0]], "dl-small-" + tag + "/" + tag + "small-0000");
    }
    EXPECT_EQ(record(small[0]).value().media_id, tag + "small-0000") << "the legacy record learns its media id";
    for (const auto& id : lost) {
      const auto r = record(id).value();
      EXPECT_EQ(r.error, lost_error) << id;
      EXPECT_EQ(r.transferred_bytes, 1024u) << id;
      EXPECT_TRUE(is_retryable_transfer_record(r)) << id;
    }

    // The batch is back: its files are retried, with one request again.
    server_.set_missing("dl-lost-" + tag, false);
    server_.forget_gets();
    const Reply again = call("retry_all_failed");
    EXPECT_EQ(again.text, "5");
    EXPECT_TRUE(eventually([&] { return downloads_->count() == started_before + 1008; }));
    EXPECT_EQ(server_.gets(), (std::map<std::string, int>{{"dl-lost-" + tag, 1}}));
  }
}

}  // namespace
}  // namespace tessellane::commands::test
