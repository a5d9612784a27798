// The upload pipeline end to end over loopback against the development
// backend: real files, a real SQLite store, real HTTP.
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "fixture.hpp"
#include "state/recovery.hpp"
#include "upload/parts.hpp"

namespace tessellane::upload::test {
namespace {

using state::PersistedTransferState;

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string crc_hex(std::string_view data) {
  transfer::Crc32 c;
  c.update(data);
  return transfer::crc32_hex(c.value());
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Uploads : public UploadTest {
 protected:
  // Queues `path` with the store taking none of its first PUT's body and
  // dropping that request a few seconds later without an answer, and
  // pauses it once that PUT has reached the store: the upload then has its
  // session, however slowly a loaded machine started it, and, paused when
  // its request ends, sends it again only once resumed. (A small body has
  // all gone into the sockets' buffers, so the pause lets its request wait
  // for an answer rather than cut it.) std::nullopt after a failure of the
  // test.
  std::optional<QueuedUpload> pause_during_first_put(const std::filesystem::path& path) {
    backend().fault({{"action", "stallBody"},
                     {"afterBytes", 0},
                     {"method", "PUT"},
                     {"pathPrefix", "/storage/uploads/"},
                     {"stallMs", 4000},
                     {"count", 1}});
    auto q = queue(path);
    EXPECT_TRUE(q) << q.error().display();
    if (!q) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (backend().requests("/storage/uploads/", "PUT").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(backend().requests("/storage/uploads/", "PUT").size(), 1u) << "the first PUT reaches the store";
    EXPECT_TRUE(engine_->pause(q->transfer_id));
    wait_for(q->transfer_id, PersistedTransferState::Paused);
    return *q;
  }
  // The PUTs after the stalled first one of pause_during_first_put().
  std::vector<json> puts_after_the_pause() {
    auto puts = backend().requests("/storage/uploads/", "PUT");
    if (!puts.empty()) puts.erase(puts.begin());
    return puts;
  }
  // The SHA-256 the room lists for an uploaded file.
  std::string listed_sha256(const std::string& name) {
    auto files = loop_.run(api_->list_files("room-aurora", std::nullopt, name));
    if (!files) return "listing failed: " + files.error().display();
    for (auto& f : files->files)
      if (f.original_name == name) return f.sha256.value_or("");
    return "not listed";
  }
  std::vector<state::ProgressEvent> drain(runtime::BroadcastReceiver<state::ProgressEvent>& rx) {
    std::vector<state::ProgressEvent> out;
    for (;;) {
      auto r = rx.try_recv();
      if (r) {
        out.push_back(*r);
        continue;
      }
      if (r.error().kind == runtime::RecvError::Kind::Lagged) continue;
      return out;
    }
  }
  // The events up to and including the end of `id`, then whatever follows
  // it shortly. The stored record turns final before the final event is
  // published, so a test that saw the record end waits for the event here.
  std::vector<state::ProgressEvent> drain_through_end(runtime::BroadcastReceiver<state::ProgressEvent>& rx,
                                                      const std::string& id) {
    using state::TransferState;
    std::vector<state::ProgressEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto ended = [&] {
      for (const auto& e : out)
        if (e.transfer_id == id && (e.state == TransferState::Completed || e.state == TransferState::Failed ||
                                    e.state == TransferState::Cancelled))
          return true;
      return false;
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      auto more = drain(rx);
      out.insert(out.end(), more.begin(), more.end());
      if (more.empty()) std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);  // a straggler after the end would show here
    auto rest = drain(rx);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // PUTs of part `n` that the object store accepted, per part number.
  std::map<int, int> accepted_part_puts() {
    std::map<int, int> out;
    for (auto& r : backend().requests("/storage/uploads/", "PUT")) {
      const std::string path = r["path"];
      auto at = path.rfind("/parts/");
      if (at != std::string::npos && r["status"] == 200) out[std::stoi(path.substr(at + 7))]++;
    }
    return out;
  }
  // The accepted parts once the storage has answered what it still had in
  // hand: a part whose upload the client abandoned when the transfer failed
  // may still be stored by a slow server after the failure is recorded.
  std::map<int, int> settled_part_puts() {
    auto last = accepted_part_puts();
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(100ms);
      auto now = accepted_part_puts();
      if (now != last) {
        last = std::move(now);
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since >= 700ms) {
        break;
      }
    }
    return last;
  }
  std::vector<std::string> error_texts(const std::string& id) {
    std::vector<std::string> out;
    auto rows = store_->errors_for_transfer(id).value();
    for (auto& e : rows) out.push_back(e.message);
    return out;
  }
};

TEST_F(Uploads, SinglePutOfASmallFile) {
  auto path = write_file("notes.txt", 1000, 7);
  auto rx = engine_->subscribe_progress();
  auto q = queue(path, "Docs");
  ASSERT_TRUE(q) << q.error().display();
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.transferred_bytes, 1000u);
  EXPECT_EQ(done.transfer_strategy, "direct_r2_single_put");
  EXPECT_EQ(done.storage_backend, "r2");
  const auto data = read_all(path);
  EXPECT_EQ(listed_sha256("notes.txt"), sha256_hex(data));

  auto init = backend().requests("/api/desktop-transfer/v1/uploads/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["json"]["planRequestId"], q->transfer_id);
  EXPECT_EQ(init[0]["json"]["fileSize"], "1000");
  EXPECT_EQ(init[0]["json"]["folderPath"], "Docs");
  auto complete = backend().requests("/api/desktop-transfer/v1/uploads/", "POST");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(complete.back()["json"], json({{"crc32", crc_hex(data)}}));

  auto events = drain_through_end(rx, q->transfer_id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().state, state::TransferState::Completed);
  for (auto& e : events) EXPECT_LE(e.bytes_transferred, e.total_bytes);
}

// A finished upload stops its progress reporter at once rather than letting
// it sleep out its interval: with a reporter interval far longer than the
// wait below, both a single PUT and a multipart upload still complete, and
// the last progress event is the Completed one.
TEST_F(Uploads, FinishingDoesNotWaitOutTheProgressInterval) {
  RigOptions slow_reporter;
  slow_reporter.timings.progress_interval = 120s;
  start_engine(slow_reporter);
  backend().config({{"multipartThresholdBytes", 6 * MiB}});
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* strategy;
  };
  for (const Case& c :
       {Case{"still.jpg", 300 * 1024, "direct_r2_single_put"}, Case{"clip.mov", 6 * MiB + 17, "direct_r2_multipart"}}) {
    SCOPED_TRACE(c.name);
    auto rx = engine_->subscribe_progress();
    auto q = queue(write_file(c.name, c.size, 11));
    ASSERT_TRUE(q) << q.error().display();
    auto done = wait_for(q->transfer_id, PersistedTransferState::Completed, 20s);
    EXPECT_EQ(done.state, PersistedTransferState::Completed);
    EXPECT_EQ(done.transfer_strategy, c.strategy);
    auto events = drain_through_end(rx, q->transfer_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, state::TransferState::Completed);
  }
}

TEST_F(Uploads, MultipartWithManyPartsAndTheCombinedCrc) {
  backend().config({{"maxPartBatchSize", 4}});
  const std::uint64_t size = 13 * 5 * MiB + 12345;  // 14 parts of 5 MiB
  auto path = write_file("reel.mov", size, 3);
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.transferred_bytes, size);
  EXPECT_EQ(done.transfer_strategy, "direct_r2_multipart");
  const auto data = read_all(path);
  EXPECT_EQ(listed_sha256("reel.mov"), sha256_hex(data));

  auto parts = accepted_part_puts();
  EXPECT_EQ(parts.size(), 14u);
  for (auto& [n, count] : parts) EXPECT_EQ(count, 1) << "part " << n;
  auto posts = backend().requests("/api/desktop-transfer/v1/uploads/", "POST");
  std::size_t sign_requests = 0;
  json completion;
  for (auto& r : posts) {
    const std::string p = r["path"];
    if (p.ends_with("/parts")) {
      ++sign_requests;
      EXPECT_LE(r["json"]["partNumbers"].size(), 4u);
    }
    if (p.ends_with("/complete")) completion = r["json"];
  }
  EXPECT_EQ(sign_requests, 4u);
  EXPECT_EQ(completion["crc32"], crc_hex(data));
  ASSERT_EQ(completion["parts"].size(), 14u);
  EXPECT_EQ(completion["parts"][0]["partNumber"], 1);
  EXPECT_EQ(completion["parts"][13]["partNumber"], 14);
}

TEST_F(Uploads, ResumeAfterAFailedAttemptSendsOnlyMissingParts) {
  backend().config({{"maxPartBatchSize", 2}});
  start_engine({.connections_per_file = 2});
  // The third signing request fails: the attempt ends with the parts signed
  // so far uploaded, and the next attempt resumes the session.
  backend().fault({{"action", "status"},
                   {"status", 503},
                   {"method", "POST"},
                   {"pathPrefix", "/api/desktop-transfer/v1/uploads/upl-"},
                   {"skip", 2},
                   {"count", 1}});
  const std::uint64_t size = 9 * 5 * MiB + 10;
  auto path = write_file("resume.bin", size, 5);
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.attempts, 1u);
  EXPECT_EQ(listed_sha256("resume.bin"), sha256_hex(read_all(path)));
  EXPECT_EQ(accepted_part_puts().size(), 10u);
  // A part stored before the resume's status read is never sent again. One
  // whose answer the failed attempt abandoned may be stored after that read
  // (a slow store finishing it anyway); sending that one again is right.
  const auto reads = backend().requests("/api/desktop-transfer/v1/uploads/upl-", "GET");
  ASSERT_GE(reads.size(), 1u);
  const int status_read = reads.front()["seq"];
  std::map<int, int> stored_before, accepted;
  for (auto& r : backend().requests("/storage/uploads/", "PUT")) {
    const std::string path = r["path"];
    const auto at = path.rfind("/parts/");
    if (at == std::string::npos || r["status"] != 200) continue;
    const int n = std::stoi(path.substr(at + 7));
    ++accepted[n];
    if (r["doneSeq"].get<int>() < status_read) ++stored_before[n];
  }
  ASSERT_FALSE(stored_before.empty()) << "the failed attempt stored no part";
  for (auto& [n, count] : stored_before) EXPECT_EQ(accepted[n], 1) << "part " << n << " was sent again";
  for (auto& [n, count] : accepted) EXPECT_LE(count, 2) << "part " << n;
}

TEST_F(Uploads, ResumeOnARestartedEngineWithTheSameDatabase) {
  start_engine({.connections_per_file = 2});
  backend().config({{"maxPartBatchSize", 2}});
  // A refusal that ends the transfer after some parts are stored.
  backend().fault({{"action", "status"},
                   {"status", 400},
                   {"body", {{"message", "try later"}}},
                   {"method", "POST"},
                   {"pathPrefix", "/api/desktop-transfer/v1/uploads/upl-"},
                   {"skip", 2},
                   {"count", 1}});
  const std::uint64_t size = 7 * 5 * MiB + 99;
  auto path = write_file("restart.bin", size, 9);
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  auto failed = wait_for(q->transfer_id, PersistedTransferState::Failed);
  ASSERT_TRUE(failed.remote_id);
  const auto before = settled_part_puts();
  ASSERT_GE(before.size(), 1u);

  start_engine();  // the restart: a new engine and pipeline on the same file
  auto requeued = loop_.run(engine_->retry_transfer(record(q->transfer_id)));
  ASSERT_TRUE(requeued && *requeued) << (requeued ? "" : requeued.error().display());
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.remote_id, failed.remote_id);
  EXPECT_EQ(listed_sha256("restart.bin"), sha256_hex(read_all(path)));
  auto after = accepted_part_puts();
  EXPECT_EQ(after.size(), 8u);
  for (auto& [n, count] : after) EXPECT_EQ(count, 1) << "part " << n << " was sent again";
  EXPECT_EQ(backend().requests("/api/desktop-transfer/v1/uploads/init").size(), 1u);
}

TEST_F(Uploads, PauseHoldsNewPartsAndResumeFinishes) {
  start_engine({.connections_per_file = 2});
  const std::uint64_t size = 6 * 5 * MiB;
  auto path = write_file("pause.bin", size, 11);
  auto q = queue(path, std::nullopt, 20 * MiB);  // paced so the pause lands mid-upload
  ASSERT_TRUE(q) << q.error().display();
  wait_for(q->transfer_id, PersistedTransferState::Running);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(engine_->pause(q->transfer_id));
  wait_for(q->transfer_id, PersistedTransferState::Paused);
  const auto puts_at_pause = backend().requests("/storage/uploads/", "PUT").size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(record(q->transfer_id).state, PersistedTransferState::Paused);
  EXPECT_EQ(backend().requests("/storage/uploads/", "PUT").size(), puts_at_pause) << "a part started while paused";
  ASSERT_TRUE(engine_->resume(q->transfer_id));
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.transferred_bytes, size);
  EXPECT_EQ(listed_sha256("pause.bin"), sha256_hex(read_all(path)));
}

// A job of many small files behind the three upload slots, with the object
// store taking no bytes and dropping each request a few seconds later: the
// job's pause holds all of them (the queued ones at once, the running ones
// once their requests end: their small bodies have all left, so the pause
// does not cut them), nothing reports them running meanwhile, the stall
// lifted and the running ones cancelled nothing starts until the resume,
// and the resume finishes the rest under the slot limit.
TEST_F(Uploads, APausedJobHoldsEveryFileUntilResumed) {
  backend().fault({{"action", "stallBody"},
                   {"afterBytes", 0},
                   {"method", "PUT"},
                   {"pathPrefix", "/storage/uploads/"},
                   {"stallMs", 6000},
                   {"count", -1}});
  auto rx = engine_->subscribe_progress();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    auto q = queue(write_file(fmt::format("job-{:02}.bin", i), 256 * 1024, 300 + i));
    ASSERT_TRUE(q) << q.error().display();
    ids.push_back(q->transfer_id);
  }
  auto count_in = [&](PersistedTransferState st) {
    return std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return record(id).state == st; });
  };
  auto wait_until = [&](auto done, std::chrono::seconds limit, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(done()) << what;
  };
  wait_until([&] { return backend().requests("/storage/uploads/", "PUT").size() >= 3; }, 30s,
             "three PUTs reach the stalled store");
  std::vector<std::string> running;
  for (const auto& id : ids) {
    if (record(id).state == PersistedTransferState::Running) running.push_back(id);
  }
  ASSERT_EQ(running.size(), 3u);

  for (const auto& id : ids) ASSERT_TRUE(engine_->pause(id));
  wait_until([&] { return count_in(PersistedTransferState::Paused) == 12; }, 30s, "every file of the job reads paused");
  EXPECT_EQ(engine_->upload_limiter().waiter_count(), 0u) << "a paused file still waits for a slot";
  drain(rx);
  std::this_thread::sleep_for(300ms);  // many progress intervals
  for (const auto& e : drain(rx)) {
    EXPECT_NE(e.state, state::TransferState::Running) << "a paused upload was reported running: " << e.transfer_id;
  }

  backend().control("DELETE", "/faults");
  for (const auto& id : running) ASSERT_TRUE(loop_.run(engine_->cancel(id)));
  const auto puts = backend().requests("/storage/uploads/", "PUT").size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_in(PersistedTransferState::Paused), 9) << "a paused file started";
  EXPECT_EQ(backend().requests("/storage/uploads/", "PUT").size(), puts) << "a paused file sent bytes";
  EXPECT_EQ(engine_->upload_limiter().active(), 0u);

  for (const auto& id : ids) {
    if (std::find(running.begin(), running.end(), id) == running.end()) {
      ASSERT_TRUE(engine_->resume(id));
    }
  }
  for (const auto& id : ids) {
    const bool cancelled = std::find(running.begin(), running.end(), id) != running.end();
    auto r = wait_for(id, cancelled ? PersistedTransferState::Cancelled : PersistedTransferState::Completed, 60000ms);
    if (!cancelled) {
      EXPECT_EQ(r.attempts, 0u) << "the pause cost an attempt";
    }
  }
  EXPECT_LE(engine_->upload_limiter().active(), 3u);
}

TEST_F(Uploads, PausedBodyCutByTheStoresIdleLimitIsSentAgainAfterResume) {
  start_engine({.connections_per_file = 1});
  backend().fault({{"action", "idleTimeout"},
                   {"idleMs", 300},
                   {"method", "PUT"},
                   {"pathPrefix", "/storage/uploads/"},
                   {"count", -1}});
  const std::uint64_t size = 3 * 5 * MiB;
  auto path = write_file("idle.bin", size, 12);
  auto q = queue(path, std::nullopt, 8 * MiB);
  ASSERT_TRUE(q) << q.error().display();
  wait_for(q->transfer_id, PersistedTransferState::Running);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(engine_->pause(q->transfer_id));
  wait_for(q->transfer_id, PersistedTransferState::Paused);
  std::this_thread::sleep_for(900ms);  // well past the store's idle limit
  ASSERT_TRUE(engine_->resume(q->transfer_id));
  backend().control("DELETE", "/faults");
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(listed_sha256("idle.bin"), sha256_hex(read_all(path)));
  EXPECT_EQ(done.attempts, 0u) << "the pause cost an attempt";
}

// A body cut while paused gives its part the attempt back, however often it
// happens: after more such cuts than a part has attempts, a real 5xx on the
// part is still retried in place and the transfer spends no attempt.
TEST_F(Uploads, BodiesCutWhilePausedNeverUseUpAPartsAttempts) {
  RigOptions options;
  options.connections_per_file = 1;
  start_engine(options);
  const int cuts = static_cast<int>(options.timings.part_retry.max_attempts) + 1;
  backend().fault({{"action", "idleTimeout"},
                   {"idleMs", 300},
                   {"method", "PUT"},
                   {"pathPrefix", "/storage/uploads/"},
                   {"count", cuts}});
  // The first PUT sent after the last pause is refused after its body.
  backend().fault({{"action", "status"}, {"status", 500}, {"method", "PUT"}, {"pathPrefix", "/storage/uploads/"}});
  const std::uint64_t size = 2 * 5 * MiB;
  auto path = write_file("cuts.bin", size, 36);
  auto q = queue(path, std::nullopt, 2 * MiB);  // a part takes seconds: each pause lands inside the first
  ASSERT_TRUE(q) << q.error().display();
  auto puts = [&] { return backend().requests("/storage/uploads/", "PUT").size(); };
  auto wait_puts = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (puts() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return puts() >= n;
  };
  ASSERT_TRUE(wait_puts(1));
  for (int cut = 1; cut <= cuts; ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(engine_->pause(q->transfer_id));
    wait_for(q->transfer_id, PersistedTransferState::Paused);
    std::this_thread::sleep_for(700ms);  // well past the store's idle limit
    ASSERT_TRUE(engine_->resume(q->transfer_id));
    // The cut body goes again once the pause is over.
    ASSERT_TRUE(wait_puts(static_cast<std::size_t>(cut) + 1));
  }
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed, 60000ms);
  EXPECT_EQ(done.attempts, 0u) << "a part ran out of attempts";
  EXPECT_EQ(listed_sha256("cuts.bin"), sha256_hex(read_all(path)));
}

TEST_F(Uploads, CancelReleasesTheRemoteSession) {
  auto path = write_file("cancel.bin", 4 * 5 * MiB, 13);
  auto q = queue(path, std::nullopt, 4 * MiB);
  ASSERT_TRUE(q) << q.error().display();
  wait_for(q->transfer_id, PersistedTransferState::Running);
  std::this_thread::sleep_for(200ms);
  auto c = loop_.run(engine_->cancel(q->transfer_id));
  ASSERT_TRUE(c) << c.error().display();
  auto rec = wait_for(q->transfer_id, PersistedTransferState::Cancelled);
  ASSERT_TRUE(rec.remote_id);
  // Both the engine's cancel and the task's own stop release it; at least one DELETE.
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(backend().requests("/api/desktop-transfer/v1/uploads/" + *rec.remote_id, "DELETE").size(), 1u);
  EXPECT_EQ(session(*rec.remote_id)["status"], "cancelled");
  EXPECT_EQ(record(q->transfer_id).state, PersistedTransferState::Cancelled);
  // The part tasks notice the cancel at their next one-second watchdog tick;
  // let the task unwind before the rig is torn down.
  std::this_thread::sleep_for(1500ms);
}

// Cancelled while its bytes are moving, an upload is never reported as
// waiting or moving again: neither by the reports its task makes until it
// notices the cancel, nor by the last one as it stops.
TEST_F(Uploads, ACancelledUploadIsNeverReportedMovingAfterItsCancel) {
  auto rx = engine_->subscribe_progress();
  auto q = queue(write_file("cancel-moving.bin", 4 * 5 * MiB, 39), std::nullopt, 4 * MiB);
  ASSERT_TRUE(q) << q.error().display();
  const std::string id = q->transfer_id;
  std::vector<state::ProgressEvent> seen;
  auto moving = [&] {
    for (const auto& e : seen)
      if (e.transfer_id == id && e.state == state::TransferState::Running && e.bytes_transferred > 0) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!moving() && std::chrono::steady_clock::now() < deadline) {
    auto more = drain(rx);
    seen.insert(seen.end(), more.begin(), more.end());
    if (more.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(moving()) << "the upload was never reported with bytes sent";
  ASSERT_TRUE(loop_.run(engine_->cancel(id)));
  // The task has noticed the cancel and ended once the control is gone.
  while (engine_->has_control(id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(engine_->has_control(id)) << "the task did not end";
  auto after = drain_through_end(rx, id);
  bool ended = false;
  for (const auto& e : after) {
    if (e.transfer_id != id) continue;
    if (e.state == state::TransferState::Cancelled) ended = true;
    if (ended) {
      EXPECT_NE(e.state, state::TransferState::Running) << "reported running after its cancel";
      EXPECT_NE(e.state, state::TransferState::Queued) << "reported queued after its cancel";
    }
  }
  EXPECT_TRUE(ended) << "no cancelled event";
  EXPECT_EQ(record(id).state, PersistedTransferState::Cancelled);
}

// A stop (the program quitting) while uploads are sending and more wait for
// their slot leaves every one of them as a shutdown leaves it: the ones it
// cut off still read running, the others queued, none with an error text
// or an error row of the stop's own cancel; the next start then marks them
// all with the one text of an interrupted transfer.
TEST_F(Uploads, AStopDuringUploadsLeavesThemAsAShutdownDoes) {
  backend().fault({{"action", "stallBody"},
                   {"afterBytes", 0},
                   {"method", "PUT"},
                   {"pathPrefix", "/storage/uploads/"},
                   {"stallMs", 60000},
                   {"count", -1}});
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // Single PUTs and multipart uploads alike.
    const std::uint64_t size = i % 2 == 0 ? 256 * 1024 : 4 * 5 * MiB;
    auto q = queue(write_file(fmt::format("stop-{:02}.bin", i), size, 500 + i), std::nullopt, 4 * MiB);
    ASSERT_TRUE(q) << q.error().display();
    ids.push_back(q->transfer_id);
  }
  auto count_in = [&](PersistedTransferState st) {
    return std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return record(id).state == st; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((count_in(PersistedTransferState::Running) < 3 || backend().requests("/storage/uploads/", "PUT").size() < 3) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(count_in(PersistedTransferState::Running), 3) << "three uploads send into the stalled store";

  loop_.run(engine_->stop());
  EXPECT_EQ(count_in(PersistedTransferState::Running), 3);
  EXPECT_EQ(count_in(PersistedTransferState::Queued), 5);
  for (const auto& id : ids) {
    const auto r = record(id);
    EXPECT_FALSE(r.error) << r.file_name << ": " << *r.error;
    EXPECT_EQ(error_texts(id), std::vector<std::string>{}) << r.file_name;
  }
  backend().control("DELETE", "/faults");

  auto marked = state::mark_interrupted_transfers(*store_);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(*marked, ids.size());
  for (const auto& id : ids) {
    const auto r = record(id);
    EXPECT_EQ(r.state, PersistedTransferState::Failed);
    EXPECT_EQ(r.error, std::string(state::kInterruptedTransferError)) << r.file_name;
  }
}

// A cancel whose remote release fails keeps its warning for good: the task
// stopping afterwards stores cancelled again without a text and ends with
// "transfer cancelled", which is no failed attempt.
TEST_F(Uploads, ACancelKeepsTheWarningOfAFailedRelease) {
  backend().fault({{"action", "status"},
                   {"status", 500},
                   {"method", "DELETE"},
                   {"pathPrefix", "/api/desktop-transfer/v1/uploads/"},
                   {"count", -1}});
  auto q = queue(write_file("kept.bin", 4 * 5 * MiB, 35), std::nullopt, 4 * MiB);
  ASSERT_TRUE(q) << q.error().display();
  wait_for(q->transfer_id, PersistedTransferState::Running);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(loop_.run(engine_->cancel(q->transfer_id)));
  const auto warning = record(q->transfer_id).error;
  ASSERT_TRUE(warning && warning->starts_with("Stopped locally.")) << warning.value_or("");
  std::this_thread::sleep_for(3s);  // the task has noticed the cancel and ended
  EXPECT_FALSE(engine_->has_control(q->transfer_id)) << "the task is still running";
  auto after = record(q->transfer_id);
  EXPECT_EQ(after.state, PersistedTransferState::Cancelled);
  EXPECT_EQ(after.error, warning);
  EXPECT_EQ(after.attempts, 0u);
  auto rows = store_->errors_for_transfer(q->transfer_id).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error_kind, "remote_cancel_failed");
}

// A part refused just as a cancel lands is not sent again, and the next part
// does not start in the slot it leaves: the failure is checked against the
// cancel before any retry, and the cancel again once a slot is free. The
// watchdog's tick is far off here, so only those checks see it in time.
TEST_F(Uploads, APartRefusedAsACancelLandsIsNotSentAgain) {
  RigOptions options;
  options.connections_per_file = 1;
  options.engine_timings.upload_poll = 30s;
  start_engine(options);
  backend().fault({{"action", "status"},
                   {"status", 503},
                   {"afterMs", 2000},
                   {"method", "PUT"},
                   {"pathPrefix", "/storage/uploads/"}});
  auto q = queue(write_file("late-cancel.bin", 2 * 5 * MiB + 1, 37));
  ASSERT_TRUE(q) << q.error().display();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (backend().requests("/storage/uploads/", "PUT").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend().requests("/storage/uploads/", "PUT").size(), 1u);
  std::this_thread::sleep_for(500ms);  // the body is in; the answer is held
  ASSERT_TRUE(loop_.run(engine_->cancel(q->transfer_id)));
  wait_for_end(q->transfer_id, PersistedTransferState::Cancelled);
  std::this_thread::sleep_for(300ms);  // a second PUT would show by now
  EXPECT_EQ(backend().requests("/storage/uploads/", "PUT").size(), 1u)
      << "a part was sent after the cancel (the refused one again, or the next)";
}

TEST_F(Uploads, BacksOffOn5xxAnd429) {
  backend().fault({{"action", "status"}, {"status", 503}, {"path", "/api/desktop-transfer/v1/uploads/init"}});
  backend().fault({{"action", "status"},
                   {"status", 429},
                   {"headers", {{"Retry-After", "1"}}},
                   {"body", {{"message", "slow down"}}},
                   {"path", "/api/desktop-transfer/v1/uploads/init"}});
  auto path = write_file("busy.txt", 2000, 15);
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  auto errors = store_->errors_for_transfer(q->transfer_id).value();
  ASSERT_EQ(errors.size(), 2u);
  // Newest first.
  EXPECT_EQ(errors[0].http_status, 429);
  EXPECT_EQ(errors[1].http_status, 503);
  EXPECT_EQ(backend().requests("/api/desktop-transfer/v1/uploads/init").size(), 3u);
  EXPECT_EQ(done.transferred_bytes, 2000u);
}

TEST_F(Uploads, ExpiredPartAddressIsSignedAgain) {
  backend().fault({{"action", "status"},
                   {"status", 403},
                   {"method", "PUT"},
                   {"pathPrefix", "/storage/uploads/"},
                   {"body", "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>"}});
  const std::uint64_t size = 2 * 5 * MiB + 1;
  auto path = write_file("expired.bin", size, 17);
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  wait_for(q->transfer_id, PersistedTransferState::Completed);
  std::size_t single_part_signs = 0;
  for (auto& r : backend().requests("/api/desktop-transfer/v1/uploads/", "POST"))
    if (std::string(r["path"]).ends_with("/parts") && r["json"]["partNumbers"].size() == 1) ++single_part_signs;
  EXPECT_EQ(single_part_signs, 1u);
  EXPECT_EQ(listed_sha256("expired.bin"), sha256_hex(read_all(path)));
}

// A single PUT under the shared upload cap waits its turn behind what the
// other uploads booked, here for longer than its stall limit, before its
// first byte leaves. That wait is no stall: the upload spends no attempt.
TEST_F(Uploads, WaitingForTheSharedCapIsNoStall) {
  start_engine({.clock_factor = 150.0});
  const std::uint64_t cap = MiB;  // one stream: a stall limit of 300 s
  engine_->set_transfer_settings({5, 3, std::nullopt, cap});
  auto others = loop_.start(engine_->upload_bandwidth_limiter().throttle(cap, 400 * cap, 0ns));  // 400 s booked
  auto path = write_file("behind.txt", 4000, 29);
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed, 60000ms);
  EXPECT_EQ(done.attempts, 0u);
  EXPECT_TRUE(error_texts(q->transfer_id).empty()) << error_texts(q->transfer_id).front();
  EXPECT_EQ(listed_sha256("behind.txt"), sha256_hex(read_all(path)));
  others.wait();
}

// A single PUT whose whole body has gone and whose answer the storage holds
// back: a pause landing while it waits for that answer does not cut it (it
// would be sent again), so the file is sent once, and the upload ends once
// it is resumed.
TEST_F(Uploads, APausedSinglePutWaitingForItsAnswerIsSentOnce) {
  start_engine({.clock_factor = 10.0});  // the cut of a stalled paused body would come within 0.3 s
  backend().fault(
      {{"action", "delay"}, {"delayMs", 4000}, {"method", "PUT"}, {"pathPrefix", "/storage/uploads/"}, {"count", 1}});
  constexpr std::uint64_t kSize = 3000;  // all of it fits in the socket's buffers
  auto path = write_file("held.txt", kSize, 40);
  auto rx = engine_->subscribe_progress();
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool all_sent = false;
  while (!all_sent && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : drain(rx))
      if (e.transfer_id == q->transfer_id && e.bytes_transferred == kSize) all_sent = true;
    if (!all_sent) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(all_sent) << "the body never went";
  auto puts = backend().requests("/storage/uploads/", "PUT");
  ASSERT_EQ(puts.size(), 1u);
  ASSERT_TRUE(puts[0]["status"].is_null()) << "answered before the pause";
  ASSERT_TRUE(engine_->pause(q->transfer_id));
  // The storage answers the PUT it holds.
  while (std::chrono::steady_clock::now() < deadline) {
    puts = backend().requests("/storage/uploads/", "PUT");
    if (puts.size() > 1 || !puts[0]["status"].is_null()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(engine_->resume(q->transfer_id));
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.attempts, 0u);
  puts = backend().requests("/storage/uploads/", "PUT");
  ASSERT_EQ(puts.size(), 1u) << "the PUT was sent again";
  EXPECT_EQ(puts[0]["status"], 200);
  EXPECT_EQ(listed_sha256("held.txt"), sha256_hex(read_all(path)));
}

// A single PUT paused past the lifetime of its address: the storage refuses
// the old address with 403, and the upload takes a fresh one from the
// session's status, once, instead of failing for good.
TEST_F(Uploads, ASinglePutPausedPastItsAddressTakesAFreshOne) {
  auto path = write_file("late.txt", 3000, 31);
  auto q = pause_during_first_put(path);
  ASSERT_TRUE(q);
  backend().control("POST", "/expire-urls");
  ASSERT_TRUE(engine_->resume(q->transfer_id));
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.attempts, 0u);
  auto puts = puts_after_the_pause();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["status"], 403);
  EXPECT_EQ(puts[1]["status"], 200);
  EXPECT_EQ(listed_sha256("late.txt"), sha256_hex(read_all(path)));
}

// A fresh single-PUT address is taken only from a status answer about this
// very upload: one naming another upload ends the transfer, and nothing is
// sent to the address it carried.
TEST_F(Uploads, AStatusAnswerNamingAnotherUploadGivesNoFreshAddress) {
  auto q = pause_during_first_put(write_file("other.txt", 3000, 38));
  ASSERT_TRUE(q);
  auto paused = record(q->transfer_id);
  ASSERT_TRUE(paused.remote_id);
  backend().control("POST", "/upload-status", json{{"uploadId", *paused.remote_id}, {"uploadIdReply", "upl-other"}});
  backend().control("POST", "/expire-urls");
  ASSERT_TRUE(engine_->resume(q->transfer_id));
  auto failed = wait_for(q->transfer_id, PersistedTransferState::Failed);
  EXPECT_NE(failed.error.value_or("").find("upload status returned a different upload id"), std::string::npos)
      << failed.error.value_or("");
  auto puts = puts_after_the_pause();
  ASSERT_EQ(puts.size(), 1u) << "a PUT went to the address of another upload";
  EXPECT_EQ(puts[0]["status"], 403);
}

// An address the storage keeps refusing is signed again only once, and the
// storage's XML error reaches the user as its code and message.
TEST_F(Uploads, AStorageRefusalIsShownAsItsCodeAndMessage) {
  backend().fault({{"action", "status"},
                   {"status", 403},
                   {"method", "PUT"},
                   {"pathPrefix", "/storage/uploads/"},
                   {"count", -1},
                   {"contentType", "application/xml"},
                   {"body",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                    "<Message>Request has expired &amp; was refused</Message></Error>"}});
  auto q = queue(write_file("refused.txt", 2500, 32));
  ASSERT_TRUE(q) << q.error().display();
  auto failed = wait_for(q->transfer_id, PersistedTransferState::Failed);
  EXPECT_EQ(failed.error, "server error 403: AccessDenied: Request has expired & was refused");
  EXPECT_EQ(backend().requests("/storage/uploads/", "PUT").size(), 2u);
}

// A 5xx on one part is retried in place: the part goes again, the transfer
// spends no attempt, and the bytes of the refused try are taken back out of
// the progress, which never passes the file's size.
TEST_F(Uploads, APartRefusedWith5xxIsSentAgainInPlace) {
  start_engine({.connections_per_file = 2});
  backend().fault(
      {{"action", "status"}, {"status", 500}, {"method", "PUT"}, {"pathPrefix", "/storage/uploads/"}, {"count", 1}});
  const std::uint64_t size = 2 * 5 * MiB + 7;  // 3 parts
  auto path = write_file("retried.bin", size, 34);
  auto rx = engine_->subscribe_progress();
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.attempts, 0u);
  EXPECT_TRUE(error_texts(q->transfer_id).empty());
  EXPECT_EQ(backend().requests("/storage/uploads/", "PUT").size(), 4u);
  EXPECT_EQ(accepted_part_puts().size(), 3u);
  EXPECT_EQ(listed_sha256("retried.bin"), sha256_hex(read_all(path)));
  auto events = drain(rx);
  ASSERT_FALSE(events.empty());
  std::uint64_t most = 0;
  for (const auto& e : events) most = std::max(most, e.bytes_transferred);
  EXPECT_LE(most, size) << "the refused try was counted as well";
}

// A session that the backend now reports on another storage backend is not
// resumed: the retry refuses it with the session's own text and releases it.
TEST_F(Uploads, AResumedSessionOnAnotherStorageIsRefusedAndReleased) {
  backend().fault(
      {{"action", "status"}, {"status", 400}, {"method", "PUT"}, {"pathPrefix", "/storage/uploads/"}, {"count", 1}});
  auto q = queue(write_file("moved.txt", 900, 33));
  ASSERT_TRUE(q) << q.error().display();
  auto first = wait_for_end(q->transfer_id, PersistedTransferState::Failed);
  ASSERT_TRUE(first.remote_id);
  backend().control("POST", "/upload-status", json{{"uploadId", *first.remote_id}, {"storageBackend", "bunny"}});
  backend().control("DELETE", "/requests");
  ASSERT_TRUE(loop_.run(engine_->retry_transfer(record(q->transfer_id))).value());
  auto second = wait_for(q->transfer_id, PersistedTransferState::Failed);
  EXPECT_EQ(second.error,
            "invalid input: Glimmerhold requires direct R2 uploads, but this session uses 'bunny'. Switch the room to "
            "R2 and queue the upload again");
  EXPECT_TRUE(backend().requests("/storage/uploads/", "PUT").empty());
  EXPECT_EQ(backend().requests("/api/desktop-transfer/v1/uploads/" + *first.remote_id, "DELETE").size(), 1u);
}

TEST_F(Uploads, StallWatchdogCutsAStuckPut) {
  // 300 s of stall pass in 5 s: long enough that the retried PUT on a loaded
  // machine is not taken for a stalled one too.
  start_engine({.clock_factor = 60.0});
  backend().fault({{"action", "stallBody"},
                   {"afterBytes", 65536},
                   {"method", "PUT"},
                   {"pathPrefix", "/storage/uploads/"},
                   {"stallMs", 60000}});
  auto path = write_file("stall.bin", 6 * MiB, 19);
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed, 60000ms);
  EXPECT_EQ(done.attempts, 1u);
  EXPECT_EQ(error_texts(q->transfer_id),
            std::vector<std::string>{"network error: upload made no progress for 300 seconds"});
  EXPECT_EQ(listed_sha256("stall.bin"), sha256_hex(read_all(path)));
}

TEST_F(Uploads, FinalisationPhasesInAnyLetterCaseAndPadding) {
  backend().config({{"finalizeDelayMs", 400}});
  auto rx = engine_->subscribe_progress();
  auto path = write_file("final.txt", 3000, 21);
  auto q = queue(path);
  ASSERT_TRUE(q) << q.error().display();
  // Style every status reply of the session once it exists.
  for (int i = 0; i < 200 && !record(q->transfer_id).remote_id; ++i) std::this_thread::sleep_for(5ms);
  auto rid = record(q->transfer_id).remote_id;
  ASSERT_TRUE(rid);
  backend().control("POST", "/upload-status", json{{"uploadId", *rid}, {"statusStyle", "padded"}});
  wait_for(q->transfer_id, PersistedTransferState::Completed);
  bool saw_finalizing = false;
  for (auto& e : drain(rx)) saw_finalizing |= e.state == state::TransferState::Finalizing;
  EXPECT_TRUE(saw_finalizing);
  EXPECT_GE(backend().requests("/api/desktop-transfer/v1/uploads/" + *rid + "/status").size(), 1u);
}

TEST_F(Uploads, FinalisationFailureAndChangedStatusesEndTheTransfer) {
  backend().config({{"finalizeDelayMs", 200}, {"finalizeFailMessage", "transcode failed"}});
  auto rx = engine_->subscribe_progress();
  auto a = queue(write_file("bad-final.txt", 500, 23));
  ASSERT_TRUE(a);
  EXPECT_EQ(wait_for(a->transfer_id, PersistedTransferState::Failed).error, "state error: transcode failed");
  auto events = drain_through_end(rx, a->transfer_id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().state, state::TransferState::Failed) << "the end reaches the progress stream";

  // A status that names another size: the resumed try refuses it.
  backend().config({{"finalizeDelayMs", 0}, {"finalizeFailMessage", nullptr}});
  backend().fault(
      {{"action", "status"}, {"status", 503}, {"method", "PUT"}, {"pathPrefix", "/storage/uploads/"}, {"count", -1}});
  auto b = queue(write_file("size.txt", 700, 24));
  ASSERT_TRUE(b);
  for (int i = 0; i < 400 && !record(b->transfer_id).remote_id; ++i) std::this_thread::sleep_for(5ms);
  auto rid = record(b->transfer_id).remote_id;
  ASSERT_TRUE(rid);
  backend().control("POST", "/upload-status", json{{"uploadId", *rid}, {"fileSize", "701"}});
  EXPECT_EQ(wait_for(b->transfer_id, PersistedTransferState::Failed).error,
            "state error: upload status size changed from 700 to 701");
}

TEST_F(Uploads, RefusedPlansReleaseTheSessionAndFailedSourceChecksKeepIt) {
  // A room outside R2: refused, released.
  auto harbor = loop_.run(queue_upload(*engine_, UploadRequest{"room-harbor", write_file("h.wav", 800, 25), {}}));
  ASSERT_TRUE(harbor);
  auto failed = wait_for(harbor->transfer_id, PersistedTransferState::Failed);
  EXPECT_EQ(failed.error,
            "invalid input: Glimmerhold requires direct R2 uploads, but this room uses 'bunny'. Switch the room to R2 "
            "and queue the upload again");
  EXPECT_EQ(backend().requests("/api/desktop-transfer/v1/uploads/", "DELETE").size(), 1u);

  // A file touched after a failure: the retry refuses it and keeps the session.
  backend().control("DELETE", "/requests");
  backend().fault({{"action", "status"},
                   {"status", 400},
                   {"method", "POST"},
                   {"pathPrefix", "/api/desktop-transfer/v1/uploads/upl-"},
                   {"count", 1}});
  auto path = write_file("touched.bin", 2 * 5 * MiB + 3, 26);
  auto q = queue(path);
  ASSERT_TRUE(q);
  auto first = wait_for_end(q->transfer_id, PersistedTransferState::Failed);
  ASSERT_TRUE(first.remote_id);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 5s);
  ASSERT_TRUE(loop_.run(engine_->retry_transfer(record(q->transfer_id))).value());
  auto second = wait_for(q->transfer_id, PersistedTransferState::Failed);
  EXPECT_EQ(second.error, "invalid input: upload source changed after it was queued; queue the current file again");
  EXPECT_TRUE(backend().requests("/api/desktop-transfer/v1/uploads/", "DELETE").empty());
  EXPECT_EQ(session(*first.remote_id)["status"], "uploading");
}

TEST_F(Uploads, QueueingRefusesWhatCannotBeUploaded) {
  auto empty = write_file("empty.txt", 0);
  auto link = dir_ / "link.txt";
  std::filesystem::create_symlink(write_file("target.txt", 10), link);
  auto bad_dir = dir_ / std::string("caf\xe9");
  std::filesystem::create_directories(bad_dir);
  std::ofstream(bad_dir / "ok.txt") << "bytes";
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {empty, "invalid input: empty files cannot be uploaded"},
      {link, "invalid input: symlinks cannot be uploaded; choose the original file"},
      {dir_, "invalid input: file_path must reference a regular file"},
      {dir_ / std::string("\xff.txt"), "invalid input: file_path has no filename"},
      {bad_dir / "ok.txt",
       "invalid input: file_path is not valid UTF-8 text and could not be reopened later; rename the file or its "
       "folder"},
  };
  for (const auto& c : cases) {
    auto r = queue(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), c.error) << c.path;
  }
  EXPECT_TRUE(engine_->queue_status().value().transfers.empty());
  EXPECT_TRUE(backend().requests("/api/desktop-transfer/v1/uploads/init").empty());
}

TEST_F(Uploads, FileSwappedForALinkAfterTheCheckIsNotRead) {
  start_engine({.connections_per_file = 1});
  const std::uint64_t size = 3 * 5 * MiB;
  auto path = write_file("swap.bin", size, 27);
  auto secret = write_file("secret.bin", size, 28);
  auto q = queue(path, std::nullopt, 10 * MiB);
  ASSERT_TRUE(q);
  wait_for(q->transfer_id, PersistedTransferState::Running);
  // Replace the file by a link to another file of the same size.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(secret, path);
  auto rec = wait_for(q->transfer_id, PersistedTransferState::Failed);
  EXPECT_NE(rec.error.value_or("").find("upload"), std::string::npos) << rec.error.value_or("");
  // No byte of the link's target reached the store as a completed object.
  EXPECT_EQ(listed_sha256("swap.bin"), "not listed");
}

}  // namespace
}  // namespace tessellane::upload::test
