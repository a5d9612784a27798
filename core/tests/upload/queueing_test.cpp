// Batch queueing into one job: what is stored, which slots are held and
// what each file's answer is, on a real store file. The upload slots are
// all taken, so every queued task stays in its slot wait and no request is
// ever sent; the tasks are cancelled at the end.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_client/client.hpp"
#include "engine/engine.hpp"
#include "state/sqlite_store.hpp"
#include "upload/pipeline.hpp"

namespace tessellane::upload {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Queues batches of files through a real engine, SQLite store and upload pipeline, then compares
// each file's answer with the rows saved and the queue slots held. SetUp takes every upload permit
// into running_, so accepted tasks stop at the limiter and keep their queue slot for the test to
// count. Nothing runs on io_ by itself: coroutines move only while a test drives it through run,
// settle or a loop of its own. TearDown cancels all stored transfers, waits until every queue slot
// is back, and only then destroys the engine and removes the directory.
class BatchQueueing : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tl-upload-queue-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = state::SqliteStateStore::open(dir_ / "state.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    auto client = api::ApiClient::create(io_, "http://127.0.0.1:9");  // never reached
    ASSERT_TRUE(client) << client.error().display();
    engine_.emplace(engine::TransferEngine::new_with_probe(*client, store_, engine::kShellTuning, net::OnlineProbe()));
    engine_->set_upload_pipeline(Pipeline::create(blocking_.executor()));
    while (auto p = engine_->upload_limiter().try_acquire()) running_.push_back(std::move(*p));
    auto job = engine_->create_transfer_job(state::TransferKind::Upload, "room-1", "Shoot", std::nullopt, "Footage");
    ASSERT_TRUE(job) << job.error().display();
    job_id_ = job->id;
  }

  void TearDown() override {
    // Every queued task leaves its slot wait through its cancellation.
    auto listed = store_->list_transfers();
    ASSERT_TRUE(listed);
    for (const auto& r : *listed) {
      auto cancelled = run(engine_->cancel(r.id));
      EXPECT_TRUE(cancelled) << cancelled.error().display();
    }
    // Cancelled tasks give their slots back only while io_ runs. restart is needed because run_for
    // leaves the context stopped once it runs out of work, and later calls would then return at
    // once.
    for (int i = 0; i < 2000 && engine_->queue_slots().available_permits() < engine::kQueueCapacity; ++i) {
      io_.run_for(1ms);
      io_.restart();
    }
    EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity);
    engine_.reset();
    // Waits for work still on the pool before the directory is deleted.
    blocking_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts op on io_ and drives the context from the test's own thread until the result arrives,
  // for at most 20000 turns of up to 1 ms. An exception from op is rethrown in the handler and
  // reaches the test through run_for.
  template <typename T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(op), [&out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    for (int i = 0; i < 20000 && !out; ++i) {
      io_.run_for(1ms);
      io_.restart();
    }
    if (!out) {
      ADD_FAILURE() << "the operation did not finish";
      // The handler holds a reference to the local out, so this frame must not return while op is
      // pending, and there is no T to return either.
      std::abort();
    }
    return std::move(*out);
  }

  // The default content is 6 bytes long; the tests rely on that size.
  fs::path file(const std::string& name, const std::string& content = "frames") {
    fs::path p = dir_ / "src" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }

  // An empty job_id stands for the fixture's own job. Answers come back in the order of paths.
  std::vector<Result<std::string>> queue(const std::vector<fs::path>& paths, std::string job_id = {}) {
    std::vector<UploadRequest> requests;
    for (const auto& p : paths) requests.push_back(UploadRequest{"room-1", p, "Footage/Day1"});
    return run(queue_uploads_into_job(*engine_, job_id.empty() ? job_id_ : job_id, std::move(requests)));
  }

  std::size_t stored_count() {
    auto listed = store_->list_transfers();
    EXPECT_TRUE(listed);
    return listed ? listed->size() : 0;
  }

  // Statements on a second connection to the store's file.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "state.db").c_str(), &db), SQLITE_OK);
    // The engine's connection may hold the lock, so this one waits up to 5 seconds instead of
    // failing at once.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  fs::path dir_;
  asio::io_context io_;
  asio::thread_pool blocking_{1};
  state::StateStoreHandle store_;
  std::optional<engine::TransferEngine> engine_;
  std::vector<engine::TransferLimitPermit> running_;
  std::string job_id_;
};

// Reading a source's metadata can hang for as long as a network mount does
// not answer, so it runs on the blocking pool and holds no run-time thread:
// with the pool's only thread taken, queueing a file and checking it again
// before its bytes move both wait for the pool, and go on once it is free.
TEST_F(BatchQueueing, SourceMetadataIsReadOnTheBlockingPool) {
  const fs::path path = file("mount.mov");
  // Starts op without waiting for it, unlike run. The handler shares ownership of the result, so
  // it stays valid however long op takes.
  auto pending = [this](auto op) {
    using T = typename decltype(op)::value_type;
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(op), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
    return out;
  };
  // Drives io_ until the result is there or the limit passes. It reports nothing itself, so the
  // caller checks which of the two happened.
  auto settle = [this](auto& out, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; !*out && std::chrono::steady_clock::now() < until;) {
      io_.run_for(1ms);
      io_.restart();
    }
  };
  std::promise<void> release;
  auto hold_pool = [&] {
    // A promise gives out its future only once, so each hold needs a new one. The posted task then
    // blocks the pool's single thread until release is set.
    release = std::promise<void>();
    asio::post(blocking_, [gate = release.get_future()]() mutable { gate.wait(); });
  };

  hold_pool();
  auto queued = pending(queue_upload(*engine_, UploadRequest{"room-1", path, std::nullopt}));
  // The result must still be missing after 300 ms. A metadata read that did not need the pool
  // would let queueing finish in that time.
  settle(queued, 300ms);
  EXPECT_FALSE(*queued) << "queueing read the file on a run-time thread";
  release.set_value();
  settle(queued, 5000ms);
  ASSERT_TRUE(*queued && **queued) << (*queued ? (*queued)->error().display() : "not done");
  const std::string id = (*queued)->value().transfer_id;

  hold_pool();
  // 6 is the length of "frames", the size the file had when it was queued.
  auto checked = pending(ensure_upload_source_unchanged(*engine_, id, path, 6));
  settle(checked, 300ms);
  EXPECT_FALSE(*checked) << "the source check read the file on a run-time thread";
  release.set_value();
  settle(checked, 5000ms);
  ASSERT_TRUE(*checked && **checked) << (*checked ? (*checked)->error().display() : "not done");
}

TEST_F(BatchQueueing, QueuesExactlyTheAcceptedFilesAndAnswersEveryFileInOrder) {
  const fs::path a = file("a.mov");
  const fs::path empty = file("empty.mov", "");
  const fs::path link = dir_ / "src" / "link.mov";
  fs::create_symlink(a, link);
  const fs::path folder = dir_ / "src" / "folder";
  fs::create_directories(folder);
  const fs::path b = file("b.mov", "longer frames");
  const fs::path missing = dir_ / "src" / "missing.mov";

  // Accepted and refused files alternate, so an answer in the wrong place shows up: 0 and 4 pass,
  // 1, 2, 3 and 5 fail.
  auto out = queue({a, empty, link, folder, b, missing});
  ASSERT_EQ(out.size(), 6u);
  struct Refused {
    std::size_t index;
    std::string text;
  };
  for (const Refused& r : {Refused{1, "invalid input: empty files cannot be uploaded"},
                           Refused{2, "invalid input: symlinks cannot be uploaded; choose the original file"},
                           Refused{3, "invalid input: file_path must reference a regular file"}}) {
    ASSERT_FALSE(out[r.index]) << r.index;
    EXPECT_EQ(out[r.index].error().display(), r.text);
  }
  ASSERT_FALSE(out[5]);
  // Only part of the text is compared, as the rest may carry the system's own wording.
  EXPECT_NE(out[5].error().display().find("read file metadata failed"), std::string::npos);
  ASSERT_TRUE(out[0]) << out[0].error().display();
  ASSERT_TRUE(out[4]) << out[4].error().display();

  // The store holds the two accepted files and nothing else.
  auto listed = store_->list_transfers();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  std::set<std::string> ids;
  for (const auto& r : *listed) {
    ids.insert(r.id);
    EXPECT_EQ(r.job_id, job_id_);
    EXPECT_EQ(r.state, state::PersistedTransferState::Queued);
    EXPECT_EQ(r.folder_path, std::optional<std::string>("Footage/Day1"));
    EXPECT_TRUE(r.source_modified_ns.has_value());
    // The listing order is not relied on; the id from the first answer tells which file a row
    // belongs to.
    const bool is_a = r.id == *out[0];
    EXPECT_EQ(r.local_path, (is_a ? a : b).string());
    EXPECT_EQ(r.file_name, is_a ? "a.mov" : "b.mov");
    // "frames" is 6 bytes and "longer frames" is 13.
    EXPECT_EQ(r.total_bytes, is_a ? 6u : 13u);
    EXPECT_TRUE(engine_->has_control(r.id));
  }
  EXPECT_EQ(ids, (std::set<std::string>{*out[0], *out[4]}));
  EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity - 2);
  // The batch can answer before its tasks have reached the limiter, so io_ is driven until both
  // wait there.
  for (int i = 0; i < 2000 && engine_->upload_limiter().waiter_count() < 2; ++i) io_.run_for(1ms);
  EXPECT_EQ(engine_->upload_limiter().waiter_count(), 2u);

  // A job that does not exist refuses the files that passed their checks.
  auto none = queue({file("c.mov"), empty}, "no-such-job");
  ASSERT_FALSE(none[0]);
  EXPECT_EQ(none[0].error().display(), "state error: transfer job not found: no-such-job");
  ASSERT_FALSE(none[1]);
  EXPECT_EQ(none[1].error().display(), "invalid input: empty files cannot be uploaded");
  EXPECT_EQ(stored_count(), 2u);
  EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity - 2);
}

TEST_F(BatchQueueing, AStoreFaultInTheMiddleSavesNoneAndHoldsNoSlot) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(file("clip" + std::to_string(i) + ".mov"));
  // The fourth row of the batch's transaction fails inside SQLite.
  exec_sql(
      "CREATE TRIGGER fault BEFORE INSERT ON transfers WHEN NEW.file_name = 'clip3.mov' "
      "BEGIN SELECT RAISE(ABORT, 'disk fault'); END");

  auto out = queue(paths);
  ASSERT_EQ(out.size(), 6u);
  // All six files get the fault as their answer, including the three inserted before it, because
  // their rows are rolled back with the transaction.
  for (const auto& r : out) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::State);
    EXPECT_NE(r.error().display().find("disk fault"), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(stored_count(), 0u);
  // Slots, controls and limiter waiters must all be back at their starting values, or a failed
  // batch would use up the queue for later ones.
  EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity);
  EXPECT_EQ(engine_->control_count(), 0u);
  EXPECT_EQ(engine_->upload_limiter().waiter_count(), 0u);

  // Without the fault the same batch is queued whole.
  exec_sql("DROP TRIGGER fault");
  // The same paths are accepted now, so the failed attempt left nothing behind that blocks them.
  auto again = queue(paths);
  for (const auto& r : again) EXPECT_TRUE(r) << r.error().display();
  EXPECT_EQ(stored_count(), 6u);
  EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity - 6);
}

TEST_F(BatchQueueing, AFullQueueRefusesTheFilesBeyondTheFreeSlots) {
  // Leaves exactly two free slots for a batch of four.
  auto held = engine_->reserve_queue_slots(engine::kQueueCapacity - 2);
  ASSERT_TRUE(held);
  // Two free slots: the refused empty file hands its slot on to the next
  // file, the last one finds the queue full.
  auto out = queue({file("a.mov"), file("empty.mov", ""), file("b.mov"), file("c.mov")});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0]);
  ASSERT_FALSE(out[1]);
  EXPECT_EQ(out[1].error().display(), "invalid input: empty files cannot be uploaded");
  EXPECT_TRUE(out[2]);
  ASSERT_FALSE(out[3]);
  // a.mov and b.mov take the two slots, so c.mov is refused although the file itself is fine.
  EXPECT_EQ(out[3].error().display(), "invalid input: " + engine::queue_full_message());
  EXPECT_EQ(stored_count(), 2u);
  EXPECT_EQ(engine_->queue_slots().available_permits(), 0u);
  // Gives the held slots back; TearDown expects the full capacity to be free again.
  held->clear();
}

}  // namespace
}  // namespace tessellane::upload
