// The download tests' ladder: a sandbox folder, a real SQLite store, the
// development backend over loopback, a signed-in ApiClient, and a
// DownloadHost over them for the file downloads.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api_client/client.hpp"
#include "api_client/fixture.hpp"
#include "download/fetch.hpp"
#include "download/host.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "state/sqlite_store.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace tessellane::download::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api::test::DevBackend;
using api::test::Loop;

// A host bound to one transfer over a real store and a real client. Its
// control is set by the test; pacing is off.
class TestHost : public DownloadHost {
 public:
  // The persisted record lives in the store, while control, events and settings belong to this
  // object. A second host for the same id therefore sees the saved state but starts with a default
  // control and no events.
  TestHost(std::string id, state::StateStoreHandle store, api::ApiClient api, asio::any_io_executor ex,
           asio::thread_pool::executor_type pool)
      : id_(std::move(id)), store_(std::move(store)), api_(std::move(api)), ex_(std::move(ex)), pool_(pool) {}

  const std::string& transfer_id() const override { return id_; }
  // Returns a copy taken under the lock, because a test may call set_control from its own thread
  // while the download runs on the loop. It never returns an error, which is why callers
  // dereference the result unchecked.
  Result<StreamControl> read_control() override {
    std::lock_guard lk(mu_);
    return control_;
  }
  void set_control(StreamControl c) {
    std::lock_guard lk(mu_);
    control_ = c;
  }
  // Stores Cancelled before failing, so the record already agrees with the error the download
  // sees. If that save fails, its error is returned instead.
  Result<void> ensure_not_cancelled() override {
    if (!read_control()->cancel_requested) return {};
    if (auto s = set_state(state::PersistedTransferState::Cancelled, std::nullopt); !s) return s;
    return fail(CoreError::state("transfer cancelled"));
  }
  Result<void> set_state(state::PersistedTransferState s, std::optional<std::string> error) override {
    auto rec = store_->load_transfer(id_);
    if (!rec) return fail(rec.error());
    // Two layers are checked: the Result for a failed load, then the optional inside it for an id
    // with no record.
    if (!*rec) return fail(CoreError::not_found());
    auto r = **rec;
    using P = state::PersistedTransferState;
    // Cancelled and Completed are final. A later different state is dropped and still reported as
    // success, so a Running written after a cancel changes nothing and the caller cannot tell from
    // the result.
    if ((r.state == P::Cancelled && s != P::Cancelled) || (r.state == P::Completed && s != P::Completed)) return {};
    r.state = s;
    // The error is replaced each time, so passing nullopt clears one left by an earlier attempt.
    r.error = std::move(error);
    r.updated_at = util::now_rfc3339();
    return store_->save_transfer(r);
  }
  void record_event(state::TransferEventType type, std::int64_t bytes, std::optional<std::int64_t> ms) override {
    (void)store_->record_transfer_event(id_, state::TransferKind::Download, type, bytes, ms);
  }
  void emit_progress(state::ProgressEvent e) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  // Hands out a copy, so a test can inspect it while the download is still adding events.
  std::vector<state::ProgressEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Looks at the control every 100 ms until it is neither paused nor cancelled. Cancel is tested
  // first, so it also ends a paused wait. The store is written only on a change: Paused once on
  // entering the pause, and Running only if there was one.
  asio::awaitable<Result<StreamControl>> wait_for_stream_control() override {
    bool paused = false;
    for (;;) {
      auto c = read_control();
      if (c->cancel_requested) {
        (void)set_state(state::PersistedTransferState::Cancelled, std::nullopt);
        co_return fail(CoreError::state("transfer cancelled"));
      }
      if (!c->pause_requested) {
        if (paused) (void)set_state(state::PersistedTransferState::Running, std::nullopt);
        co_return *c;
      }
      if (!paused) {
        paused = true;
        (void)set_state(state::PersistedTransferState::Paused, std::nullopt);
      }
      (void)co_await clock_.sleep_for(100ms);
    }
  }
  // Waits for the response in ticks of at most 100 ms, so a cancel is noticed while the server is
  // silent. It ends with the task's result, a cancel, or the header timeout; the last two abort
  // the task first.
  asio::awaitable<Result<http::BodyStream>> send(http::Request request) override {
    // The request runs as its own task and leaves its result in a cell, so a
    // tick that ends at the same moment never loses it.
    struct Cell {
      std::mutex mu;
      std::optional<Result<http::BodyStream>> result;
      runtime::Notify done;
    };
    // Shared ownership keeps the cell valid for the request task even when this coroutine has
    // returned early.
    auto cell = std::make_shared<Cell>();
    // The lambda captures nothing and takes its data as parameters, because those are kept in the
    // coroutine frame; captures would die with the temporary lambda.
    auto task = runtime::spawn_joinable(
        ex_, [](api::ApiClient api, http::Request req, std::shared_ptr<Cell> c) -> asio::awaitable<void> {
          auto r = co_await api.send_transfer_request(std::move(req));
          {
            std::lock_guard lk(c->mu);
            // The result is stored before the notification, so a woken waiter finds it.
            c->result.emplace(std::move(r));
          }
          c->done.notify_waiters();
        }(api_, std::move(request), cell));
    // One deadline for the whole wait, not for each tick.
    auto deadline = clock_.now() + timings_.header_timeout;
    for (;;) {
      // The handle is taken before the result is checked, so a completion between the check and
      // the wait is not overlooked. The 100 ms sleep also bounds the delay of any wake-up.
      auto handle = cell->done.notified();
      {
        std::lock_guard lk(cell->mu);
        if (cell->result) co_return std::move(*cell->result);
      }
      (void)co_await runtime::race(handle.wait(), clock_.sleep_for(100ms));
      {
        // Checked again ahead of cancel and deadline, so a response that arrived during this tick
        // wins over both.
        std::lock_guard lk(cell->mu);
        if (cell->result) co_return std::move(*cell->result);
      }
      if (auto c = ensure_not_cancelled(); !c) {
        task.abort();
        co_return fail(c.error());
      }
      if (clock_.now() >= deadline) {
        task.abort();
        co_return fail(CoreError::network("download response headers timed out"));
      }
    }
  }
  std::optional<std::uint64_t> download_bandwidth_limit() override { return shared_limit_; }
  // Holds a paced chunk for as long as the shared limit gives it.
  asio::awaitable<void> throttle_shared(std::uint64_t limit, std::uint64_t bytes, runtime::Duration spent) override {
    // The time the chunk should take at the limit: 1,000,000 bytes at 2,000,000 per second is 0.5
    // s, so with 0.2 s already spent it sleeps 0.3 s. A limit of 0 counts as 1, which avoids
    // dividing by zero.
    const auto due = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(
        static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(limit, 1))));
    if (due > spent) (void)co_await clock_.sleep_for(due - spent);
  }
  const state::StateStoreHandle& store() override { return store_; }
  asio::any_io_executor executor() override { return ex_; }
  asio::thread_pool::executor_type blocking_executor() override { return pool_; }
  const runtime::Clock& clock() override { return clock_; }
  const DownloadTimings& timings() override { return timings_; }
  std::uint64_t connections_per_file() override { return connections_; }
  std::uint64_t range_chunk_bytes() override { return range_chunk_; }

  // Tests set these public fields directly and without the lock, so they must be set before the
  // download starts.
  DownloadTimings timings_;
  std::optional<std::uint64_t> shared_limit_;  // the downloads' shared bandwidth limit, bytes per second
  std::uint64_t connections_ = 4;
  std::uint64_t range_chunk_ = 8 << 20;

 private:
  std::string id_;
  state::StateStoreHandle store_;
  api::ApiClient api_;
  asio::any_io_executor ex_;
  asio::thread_pool::executor_type pool_;
  runtime::Clock clock_ = runtime::Clock::steady();
  // Guards control_ and events_ only. No method holds it across a store call or a co_await.
  std::mutex mu_;
  StreamControl control_;
  std::vector<state::ProgressEvent> events_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own folder, database and signed-in client, but the backend is one shared
// instance, which is why SetUp resets it first. A typical test calls add_file, save_record, host
// and job, then run, and afterwards inspects the record, the files and the backend's request list.
class DownloadBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend().reset();
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tl-dlb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    dest_ = dir_ / "dest";
    std::filesystem::create_directories(dest_);
    store_ = state::SqliteStateStore::open(dir_ / "state.db").value();
    api_.emplace(api::ApiClient::create(loop_.io(), backend().origin()).value());
    auto s = loop_.run(api_->login("demo@tessellane.test", "demo-password"));
    ASSERT_TRUE(s) << s.error().display();
    // The tokens from the login are handed to the client explicitly; both are dereferenced, so the
    // login has to supply both.
    loop_.run(api_->set_user_tokens(*s->access_token, *s->refresh_token));
  }
  void TearDown() override {
    // With an error code, a failed clean-up does not throw out of the tear-down.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static DevBackend& backend() { return DevBackend::instance(); }

  // Adds a generated file to room-aurora and returns its signed entry.
  api::DownloadManifestFile add_file(const std::string& media_id, std::uint64_t size, const std::string& name) {
    backend().control("POST", "/files",
                      nlohmann::json{{"roomId", "room-aurora"}, {"name", name}, {"size", size}, {"mediaId", media_id}});
    return entry(media_id);
  }
  api::DownloadManifestFile entry(const std::string& media_id) {
    // Every call creates a new download on the backend, so calling it again for the same file
    // gives a newly issued entry.
    auto created = loop_.run(api_->create_download("room-aurora", {media_id}));
    EXPECT_TRUE(created) << created.error().display();
    return created->manifest.files.at(0);
  }

  // A queued download record for `path`, as batch queueing would save it.
  std::string save_record(const std::filesystem::path& path, std::uint64_t total, std::string id = "") {
    state::TransferRecord r;
    // A test can fix the id; otherwise each record gets a fresh UUID and records do not overwrite
    // one another.
    r.id = id.empty() ? util::new_uuid_v4() : id;
    r.kind = state::TransferKind::Download;
    r.room_id = "room-aurora";
    r.file_name = path.filename().string();
    r.local_path = path.string();
    r.total_bytes = total;
    EXPECT_TRUE(store_->save_transfer(r));
    return r.id;
  }
  std::shared_ptr<TestHost> host(const std::string& id) {
    return std::make_shared<TestHost>(id, store_, *api_, loop_.io().get_executor(), pool_.get_executor());
  }
  FileDownload job(const api::DownloadManifestFile& e, const std::filesystem::path& path) {
    // The manifest carries the size as text, and stoull throws if it is not a number.
    return FileDownload{path, dest_, e.url, std::stoull(e.size_bytes), e.sha256, e.range_supported};
  }
  // Blocks the calling thread until the download ends, so a test that wants to cancel or pause
  // midway has to call this from another thread.
  Result<void> run(std::shared_ptr<TestHost> h, FileDownload j) { return loop_.run(run_download_file(h, j)); }
  // The first value() unwraps the load and the second the optional record, so a missing record
  // throws instead of yielding an empty one.
  state::TransferRecord record(const std::string& id) { return store_->load_transfer(id).value().value(); }
  std::size_t storage_gets(const std::string& media_id) {
    return backend().requests("/storage/objects/" + media_id).size();
  }

  // Members are destroyed in reverse order, so the client and the store go before the pool and the
  // loop they were used with.
  Loop loop_;
  asio::thread_pool pool_{2};
  std::filesystem::path dir_, dest_;
  std::shared_ptr<state::SqliteStateStore> store_;
  std::optional<api::ApiClient> api_;
};

}  // namespace tessellane::download::test
