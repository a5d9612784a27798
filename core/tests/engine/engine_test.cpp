// The engine on a real store file: controls and state changes, attempt
// bookkeeping, queue slots, clearing and retention, retry and cancel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <unordered_set>

#include "../state/fixtures.hpp"
#include "fixture.hpp"
#include "log.hpp"

namespace tessellane::engine::testing {
namespace {

using state::TransferEventType;

// An upload side that keeps what it was asked to start (slot included).
struct RecordingUploads final : UploadPipeline {
  // The pipeline interface's start method is const, so everything it records has to be mutable.
  // The lock matters in the two-thread retry test, where starts can arrive from either pool
  // thread; the tests read the vectors without it once the retries have answered.
  mutable std::mutex mu;
  mutable std::vector<std::pair<TransferRecord, std::optional<std::string>>> started;
  // Keeping the slot stands in for a task that is still alive. As long as this object holds it,
  // the engine counts it as taken, which is why one started retry leaves 9999 of 10000 permits
  // free.
  mutable std::vector<QueueSlot> slots;
  // Nothing is run here: the record is stored away exactly as the engine handed it over and stays
  // queued in the store. Tests can therefore compare the started record with the stored one
  // without a worker changing either in between.
  void spawn_upload_worker(const asio::any_io_executor&, const TransferEngine&, TransferRecord record,
                           std::optional<std::string> folder_path, QueueSlot slot) const override {
    std::lock_guard lk(mu);
    started.emplace_back(std::move(record), std::move(folder_path));
    slots.push_back(std::move(slot));
  }
};

// A download side whose part cleanup deletes the partial file for real and
// notes the reason, then calls `after_cleanup` (when set) with the id: a
// hook in the middle of a sweep, after it read the queue and before it
// deletes anything.
struct PartCleaningDownloads final : DownloadPipeline {
  mutable std::vector<std::string> cleaned;  // "id:reason"
  std::function<void(const std::string&)> after_cleanup;
  // Choosing a manifest entry always fails, so a download that gets as far as its manifest cannot
  // go on to a real transfer. The tests on downloads look at claims, clean-up and slots, which all
  // happen without one.
  Result<api::DownloadManifestFile> select_download_manifest_target(const std::vector<api::DownloadManifestFile>&,
                                                                    const std::optional<std::string>&, std::string_view,
                                                                    std::uint64_t) const override {
    return fail(CoreError::state("not used here"));
  }
  asio::awaitable<Result<void>> run_download_with_url_renewal(TransferEngine, api::DownloadManifestFile, std::string,
                                                              std::string, std::filesystem::path, std::string,
                                                              std::uint64_t) const override {
    co_return fail(CoreError::state("not used here"));
  }
  // Left empty, so a failed download changes neither its record nor its partial file through this
  // fake. What a test finds in the store afterwards was put there by the engine or by the test
  // itself.
  void finalize_download_error(const TransferEngine&, std::string_view, const std::filesystem::path&,
                               const CoreError&) const override {}
  void cleanup_download_part_path(const state::StateStoreHandle&, std::string_view id,
                                  const std::filesystem::path& local_path, std::string_view reason) const override {
    // Builds the name by appending text, because path's += adds no separator where /= would. For
    // clip.mov and id 42 this gives clip.mov.42.part in the same folder, the same name the tests
    // use when they create a partial.
    std::filesystem::path part = local_path;
    part += "." + std::string(id) + ".part";
    std::error_code ec;
    // The error_code overload does not throw, and a missing file is not an error for it. That is
    // needed because the sweeps ask for clean-up of many downloads for which no partial was ever
    // created.
    std::filesystem::remove(part, ec);
    cleaned.push_back(std::string(id) + ":" + std::string(reason));
    // Called last, when the file is gone and the reason is noted. The hook may start another sweep
    // that enters this function again before the first call returns, so no work may be left to do
    // after it.
    if (after_cleanup) after_cleanup(std::string(id));
  }
};

std::string stamp(util::UtcTime t) { return util::format_rfc3339(t); }

// Checks that a copied engine is another handle on the same state, in both directions: events sent
// through either one reach a receiver made from the copy, and a control stored through the copy is
// read back through the original.
TEST_F(EngineTest, CopiesShareControlsAndProgress) {
  const TransferEngine copy = engine();
  EXPECT_EQ(engine().read_control("nobody").value(), TransferControl{});
  EXPECT_EQ(engine().control_count(), 0u) << "reading never inserts";

  // Sent before anyone subscribes, so it must not turn up later: the first event the new receiver
  // reads below is "a", not "before".
  engine().emit_progress(state::ProgressEvent{.transfer_id = "before"});  // no receiver: dropped quietly
  auto rx = copy.subscribe_progress();
  engine().emit_progress(state::ProgressEvent{.transfer_id = "a"});
  copy.emit_finalizing_progress("b", 10, 20, 3);
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->transfer_id, "a");
  // The finalizing report takes a single chunk number and uses it as both completed and total,
  // here 3 of 3. Speed is 0 and no time left is given, since no more bytes are moving at that
  // point.
  EXPECT_EQ(*second, (state::ProgressEvent{.transfer_id = "b",
                                           .state = state::TransferState::Finalizing,
                                           .bytes_transferred = 10,
                                           .total_bytes = 20,
                                           .speed_bps = 0,
                                           .eta_seconds = std::nullopt,
                                           .chunks_completed = 3,
                                           .chunks_total = 3}));
  EXPECT_FALSE(rx.try_recv());

  ASSERT_TRUE(copy.upsert_control("t", TransferControl{.bandwidth_limit_bps = 500, .tag = "x"}));
  EXPECT_EQ(engine().read_control("t")->bandwidth_limit_bps, 500u);
}

// What the progress stream carries of a report for a transfer its control
// holds: nothing of a cancelled one that is waiting or moving, a paused one
// as paused without speed or time left, and every finalising or final
// report as it was sent. A transfer without a control, or one resumed,
// is reported as sent.
TEST_F(EngineTest, ReportsOfAHeldTransferNeverSayItIsMoving) {
  using state::TransferState;
  // The fourth control has both flags set and shows which one wins: a running report is dropped as
  // for a cancelled transfer, not rewritten to paused.
  const TransferControl none{}, paused{.pause_requested = true}, cancelled{.cancel_requested = true},
      both{.pause_requested = true, .cancel_requested = true};
  struct Case {
    const char* what;
    std::optional<TransferControl> control;
    TransferState sent;
    std::optional<TransferState> published;  // none: dropped
  };
  const Case cases[] = {
      {"no control, running", std::nullopt, TransferState::Running, TransferState::Running},
      {"plain control, queued", none, TransferState::Queued, TransferState::Queued},
      {"paused, running", paused, TransferState::Running, TransferState::Paused},
      {"paused, queued", paused, TransferState::Queued, TransferState::Paused},
      {"paused, finalizing", paused, TransferState::Finalizing, TransferState::Finalizing},
      {"paused, completed", paused, TransferState::Completed, TransferState::Completed},
      {"cancelled, running", cancelled, TransferState::Running, std::nullopt},
      {"cancelled, queued", cancelled, TransferState::Queued, std::nullopt},
      {"cancelled and paused, running", both, TransferState::Running, std::nullopt},
      {"cancelled, cancelled", cancelled, TransferState::Cancelled, TransferState::Cancelled},
      {"cancelled, completed", cancelled, TransferState::Completed, TransferState::Completed},
  };
  auto rx = engine().subscribe_progress();
  int n = 0;
  for (const auto& c : cases) {
    // The number in the id is the row's position in the table. The steps after the loop resume
    // "held-2", the third row (paused, running), so rows inserted or moved before it would make
    // them act on a different case.
    const std::string id = fmt::format("held-{}", n++);
    // A row without a control leaves the id unknown to the engine, which is a different path from
    // an entry holding default values; the second row covers that one.
    if (c.control) {
      ASSERT_TRUE(engine().upsert_control(id, *c.control));
    }
    const state::ProgressEvent sent{.transfer_id = id,
                                    .state = c.sent,
                                    .bytes_transferred = 40,
                                    .total_bytes = 100,
                                    .speed_bps = 7,
                                    .eta_seconds = 8,
                                    .chunks_completed = 1,
                                    .chunks_total = 3};
    engine().emit_progress(sent);
    auto got = rx.try_recv();
    if (!c.published) {
      // The message is evaluated only when the expectation fails, which means an event is present.
      // That makes it fine to read through got here although it is empty in the passing case.
      EXPECT_FALSE(got) << c.what << ": published as " << to_string(got->state);
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": dropped";
    auto expected = sent;
    expected.state = *c.published;
    // Speed and time left are expected to be cleared only where the state was rewritten. The
    // paused row that sends Finalizing goes through unchanged and so keeps its 7 bytes per second
    // and 8 seconds.
    if (c.sent != *c.published) {
      expected.speed_bps = 0;
      expected.eta_seconds = std::nullopt;
    }
    EXPECT_EQ(*got, expected) << c.what;
  }
  // Resumed, it is reported running again.
  ASSERT_TRUE(engine().upsert_control("held-2", paused));
  ASSERT_TRUE(engine().resume("held-2"));
  engine().emit_progress(state::ProgressEvent{.transfer_id = "held-2", .state = TransferState::Running});
  auto after = rx.try_recv();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, TransferState::Running);
}

// Pausing an id the store does not know still leaves a control with the pause flag, so the request
// is not lost, but no event row is written. For a stored transfer both calls write an event and
// change just the pause flag, leaving its limit and tag in place.
TEST_F(EngineTest, PauseAndResumeKeepOverridesAndRecordEventsOnlyForKnownTransfers) {
  ASSERT_TRUE(engine().pause("ghost"));
  EXPECT_TRUE(engine().read_control("ghost")->pause_requested);
  EXPECT_TRUE(store()->events_for_transfer("ghost")->empty());

  auto r = save(sample_record(TransferKind::Download, PersistedTransferState::Running));
  ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.bandwidth_limit_bps = 9, .tag = "tag"}));
  ASSERT_TRUE(engine().pause(r.id));
  EXPECT_EQ(engine().read_control(r.id).value(),
            (TransferControl{.bandwidth_limit_bps = 9, .tag = "tag", .pause_requested = true}));
  ASSERT_TRUE(engine().resume(r.id));
  EXPECT_EQ(engine().read_control(r.id).value(), (TransferControl{.bandwidth_limit_bps = 9, .tag = "tag"}));
  auto events = store()->events_for_transfer(r.id).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, TransferEventType::Paused);
  EXPECT_EQ(events[1].event_type, TransferEventType::Resumed);
  // The caller of pause gives no direction; the event takes it from the kind of the stored record,
  // a download here.
  EXPECT_EQ(events[0].direction, TransferKind::Download);
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Running) << "the task moves the state, not pause";
}

// Each row stores a state, asks for another and checks what remains. A change that lands on
// Completed or Failed also drops the control, because the transfer has ended; a refused change
// such as Completed to Failed drops nothing.
TEST_F(EngineTest, SetStateRefusesToLeaveCompletedOrCancelled) {
  struct Case {
    PersistedTransferState stored, asked, expected;
    bool control_kept;
  };
  using S = PersistedTransferState;
  const Case cases[] = {
      {S::Running, S::Completed, S::Completed, false},  {S::Completed, S::Failed, S::Completed, true},
      {S::Cancelled, S::Running, S::Cancelled, true},   {S::Running, S::Paused, S::Paused, true},
      {S::Failed, S::Queued, S::Queued, true},          {S::Running, S::Failed, S::Failed, false},
      {S::Cancelled, S::Cancelled, S::Cancelled, true},
  };
  for (const auto& c : cases) {
    auto r = save(sample_record(TransferKind::Upload, c.stored));
    ASSERT_TRUE(engine().upsert_control(r.id, {}));
    // Moves the test's wall clock on before the change, so that the updated_at check in the Paused
    // row compares with the time of this very call rather than with an earlier one.
    utc_ += 1s;
    ASSERT_TRUE(
        engine().set_state(r.id, c.asked, c.asked == S::Paused ? std::optional<std::string>("offline") : std::nullopt));
    auto after = load(r.id).value();
    EXPECT_EQ(after.state, c.expected) << to_string(c.stored) << "->" << to_string(c.asked);
    EXPECT_EQ(engine().has_control(r.id), c.control_kept) << to_string(c.stored) << "->" << to_string(c.asked);
    if (c.asked == S::Paused) {
      EXPECT_EQ(after.error, "offline");
      EXPECT_EQ(after.updated_at, stamp(utc_));
    }
  }
  // An id without a record is an error. It is kept apart from a refused change, which the rows
  // above show answering success while the record stays as it was.
  auto missing = engine().set_state("no-such-id", PersistedTransferState::Running, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found");
}

// A state change with its bytes and events is one store write: the bytes
// and the events of a stored change land with it, a refused change keeps
// the record and adds only the events meant for every case.
TEST_F(EngineTest, ChangeStateStoresBytesAndEventsWithTheStateOrOnlyTheUnconditionalEvents) {
  using S = PersistedTransferState;
  using T = TransferEventType;
  struct Case {
    S stored;
    bool expect_stored;
    std::vector<T> expect_events;
  };
  const Case cases[] = {
      {S::Running, true, {T::Started, T::ChunkCompleted, T::Completed}},
      {S::Cancelled, false, {T::Started, T::ChunkCompleted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.stored));
    auto rec = sample_record(TransferKind::Download, c.stored);
    rec.transferred_bytes = 10;
    rec.error = "kept unless stored";
    auto r = save(rec);
    ASSERT_TRUE(engine().upsert_control(r.id, {}));
    // The change keeps two event lists apart: events are written whatever happens to the state,
    // events_if_stored only when the new state was accepted. The cancelled row shows the
    // difference, since it ends up with the first list alone.
    TransferEngine::StateChange change;
    change.state = S::Completed;
    change.transferred_bytes = 4096;
    // The first event brings its own time, which must be stored as given and not replaced by the
    // engine's clock. The byte numbers follow from the record: it starts at 10 and the change sets
    // 4096, so 4086 bytes were added.
    change.events = {{T::Started, 0, std::nullopt, "2026-03-01T10:00:00+00:00"},
                     {T::ChunkCompleted, 4086, std::nullopt, {}}};
    change.events_if_stored = {{T::Completed, 4086, 7, {}}};
    auto done = engine().change_state(r.id, change);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, c.expect_stored);
    auto after = load(r.id).value();
    EXPECT_EQ(after.state, c.expect_stored ? S::Completed : c.stored);
    EXPECT_EQ(after.transferred_bytes, c.expect_stored ? 4096u : 10u);
    // The change carries no error text. When it is stored, that clears the old text, so a
    // completed transfer shows no stale failure; when it is refused, the old text must survive.
    EXPECT_EQ(after.error, c.expect_stored ? std::nullopt : std::optional<std::string>("kept unless stored"));
    EXPECT_EQ(engine().has_control(r.id), !c.expect_stored);
    auto events = store()->events_for_transfer(r.id).value();
    std::vector<T> types;
    for (const auto& e : events) {
      types.push_back(e.event_type);
      EXPECT_EQ(e.direction, TransferKind::Download);
    }
    // The order counts as well as the content: the unconditional events come first in the order
    // given, and the completion is added behind them.
    EXPECT_EQ(types, c.expect_events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].occurred_at, "2026-03-01T10:00:00+00:00");
  }
  auto missing = engine().change_state("no-such-id", TransferEngine::StateChange{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(store()->events_for_transfer("no-such-id")->empty());
}

// Finalising an error stores Failed with the error's display text, unless the record has already
// reached an end of its own. The same call on a cancelled or completed record leaves the state
// alone.
TEST_F(EngineTest, FinalizeErrorAndCancelCheck) {
  auto running = save(sample_record(TransferKind::Upload, PersistedTransferState::Running));
  engine().finalize_error(running.id, CoreError::network("reset by peer"));
  EXPECT_EQ(load(running.id)->state, PersistedTransferState::Failed);
  EXPECT_EQ(load(running.id)->error, "network error: reset by peer");

  auto cancelled = save(sample_record(TransferKind::Upload, PersistedTransferState::Cancelled));
  ASSERT_TRUE(engine().upsert_control(cancelled.id, {}));
  // The state stays cancelled, but the call still marks the end of the task, so the control entry
  // goes here. Without that, entries of cancelled transfers would pile up in the shared map.
  engine().finalize_error(cancelled.id, CoreError::state("transfer cancelled"));
  EXPECT_EQ(load(cancelled.id)->state, PersistedTransferState::Cancelled);
  EXPECT_FALSE(engine().has_control(cancelled.id));

  auto completed = save(sample_record(TransferKind::Upload, PersistedTransferState::Completed));
  engine().finalize_error(completed.id, CoreError::network("late"));
  EXPECT_EQ(load(completed.id)->state, PersistedTransferState::Completed);
  engine().finalize_error("missing", CoreError::network("x"));  // NotFound inside, swallowed

  auto queued = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  EXPECT_TRUE(engine().ensure_not_cancelled(queued.id));
  // The flag is set directly instead of through cancel, which would store the state itself. The
  // cancelled state found at the end can therefore only come from the check made by
  // ensure_not_cancelled.
  ASSERT_TRUE(engine().upsert_control(queued.id, TransferControl{.cancel_requested = true}));
  auto stop = engine().ensure_not_cancelled(queued.id);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), CoreError::state("transfer cancelled"));
  EXPECT_EQ(load(queued.id)->state, PersistedTransferState::Cancelled);
}

// Every end of a transfer reaches the progress stream, where the shell takes
// its notifications and tray counts from. A failure stored by the task's
// finalisation, a checksum mismatch as much as a network error, publishes
// Failed with the record's byte counts, once: storing the same failure again
// adds nothing, and neither does the end of a task whose transfer was
// cancelled or completed meanwhile (those published their own end).
TEST_F(EngineTest, AStoredFailureIsPublishedOnce) {
  // One receiver serves the whole test. An event left over from one step would be read by the
  // next, so each expected event is taken out before the repeated or refused call is checked for
  // silence.
  auto rx = engine().subscribe_progress();
  for (const CoreError& e : {CoreError::network("reset by peer"),
                             CoreError::checksum_mismatch("sha256 mismatch after download: expected aa, got bb")}) {
    auto r = save(sample_record(TransferKind::Download, PersistedTransferState::Running));
    engine().finalize_error(r.id, e);
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev) << e.display();
    // The counts 250 and 1000 are those of the sample record, not numbers passed by the caller.
    // Speed, time left and chunk counts keep their defaults, because a failure found at the end of
    // a task has none to report.
    EXPECT_EQ(*ev, (state::ProgressEvent{.transfer_id = r.id,
                                         .state = state::TransferState::Failed,
                                         .bytes_transferred = 250,
                                         .total_bytes = 1000}));
    engine().finalize_error(r.id, e);
    EXPECT_FALSE(rx.try_recv()) << "a repeated store of failed";
  }
  for (auto st : {PersistedTransferState::Cancelled, PersistedTransferState::Completed}) {
    auto r = save(sample_record(TransferKind::Upload, st));
    engine().finalize_error(r.id, CoreError::state("transfer cancelled"));
    EXPECT_FALSE(rx.try_recv()) << to_string(st);
  }
}

// A cancel whose remote release failed leaves a warning on the record. The
// task then notices the cancel at its own checks, each storing cancelled
// again, and its attempt loop ends with "transfer cancelled": none of that
// may replace the warning, and the cancellation is no failed attempt (no
// attempt count, no error row beside the release's own).
TEST_F(EngineTest, ACancelKeepsItsWarningThroughTheTasksStops) {
  auto r = sample_record(TransferKind::Upload, PersistedTransferState::Running);
  // A remote id is what makes cancel try to release something on the server. Without one there
  // would be no failed release and so no warning to protect.
  r.remote_id = "upload-9";
  r.attempts = 0;
  save(r);
  ASSERT_TRUE(run(engine().cancel(r.id)));  // signed out: the release fails
  const auto warning = load(r.id)->error;
  ASSERT_TRUE(warning && warning->starts_with("Stopped locally.")) << warning.value_or("");

  EXPECT_FALSE(engine().ensure_not_cancelled(r.id));
  // Storing cancelled again with no text counts as having nothing to say about the error, so the
  // warning stays. The last step of the test passes a text and does replace it.
  ASSERT_TRUE(engine().set_state(r.id, PersistedTransferState::Cancelled, std::nullopt));
  EXPECT_EQ(load(r.id)->error, warning);

  int attempts = 0;
  // The operation fails the way a task does when it notices its cancel. The retry loop must take
  // that as the end and not as a failed try: the lambda runs once and the record's attempt count
  // stays at 0.
  auto ended = run(engine().run_with_retry(r.id, [&]() -> asio::awaitable<Result<int>> {
    ++attempts;
    co_return fail(CoreError::state("transfer cancelled"));
  }));
  EXPECT_EQ(ended.error(), CoreError::state("transfer cancelled"));
  EXPECT_EQ(attempts, 1);
  engine().finalize_error(r.id, ended.error());
  auto after = load(r.id).value();
  EXPECT_EQ(after.state, PersistedTransferState::Cancelled);
  EXPECT_EQ(after.error, warning);
  EXPECT_EQ(after.attempts, 0u);
  auto rows = store()->errors_for_transfer(r.id).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error_kind, "remote_cancel_failed");

  // A write that brings a text of its own still stores it.
  ASSERT_TRUE(engine().set_state(r.id, PersistedTransferState::Cancelled, "stopped by the user"));
  EXPECT_EQ(load(r.id)->error, "stopped by the user");
}

// A failed attempt is written in two places: the record takes the count, text and time of the
// latest one, and a separate error row keeps the HTTP status and kind. Both times on the record
// come from the engine's clock at the call.
TEST_F(EngineTest, AttemptFailureIsKeptOnTheRecordAndAsARow) {
  auto r = save(sample_record(TransferKind::Upload, PersistedTransferState::Running));
  ASSERT_TRUE(engine().record_attempt_failure(r.id, 3, CoreError::rate_limited()));
  auto after = load(r.id).value();
  EXPECT_EQ(after.attempts, 3u);
  EXPECT_EQ(after.error, "rate limited");
  EXPECT_EQ(after.last_retry_at, stamp(utc_));
  EXPECT_EQ(after.updated_at, stamp(utc_));
  auto rows = store()->errors_for_transfer(r.id).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attempt, 3u);
  EXPECT_EQ(rows[0].http_status, 429);
  EXPECT_EQ(rows[0].error_kind, "rate_limited");
  EXPECT_EQ(rows[0].message, "rate limited");

  // A row can be written for an id that has no record. The failure is kept for diagnosis, but no
  // transfer record appears as a side effect.
  ASSERT_TRUE(engine().record_attempt_failure("unsaved", 1, CoreError::server(503, "busy")));
  auto orphan = store()->errors_for_transfer("unsaved").value();
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].http_status, 503);
  EXPECT_FALSE(load("unsaved"));
}

// A reservation either gets its full number of slots or takes none. With 9999 of 10000 taken, a
// request for 2 fails and must leave the last slot free; a version that took them one at a time
// would lose it on the way.
TEST_F(EngineTest, QueueSlotsAreTakenAllOrNone) {
  auto none = engine().reserve_queue_slots(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto most = engine().reserve_queue_slots(9999);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 9999u);
  auto two = engine().reserve_queue_slots(2);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().display(),
            "invalid input: the transfer queue is full (10000 active files); wait for work to finish or clear "
            "stopped transfers before adding more");
  EXPECT_EQ(engine().queue_slots().available_permits(), 1u);
  // The largest 64-bit count must be refused as it stands. If it were narrowed or added to the
  // number in use it could wrap round to a small value and appear to fit.
  auto huge = engine().reserve_queue_slots(~0ull);
  ASSERT_FALSE(huge);
  EXPECT_EQ(engine().queue_slots().available_permits(), 1u);
  // Slots are owned by the returned objects, so destroying them is the release; there is no
  // separate call to give them back.
  most->clear();
  EXPECT_EQ(engine().queue_slots().available_permits(), 10000u);
}

// Covers the text writer and the JSON value writer on an empty queue, where both must give empty
// arrays and not leave the keys out. With content, the queue's text has to equal the jobs' and
// transfers' own JSON joined together.
TEST_F(EngineTest, QueueStatusListsJobsAndTransfers) {
  EXPECT_EQ(to_json_text(engine().queue_status().value()), R"({"jobs":[],"transfers":[]})");
  EXPECT_EQ(to_json_value(engine().queue_status().value()).dump(), R"({"jobs":[],"transfers":[]})");
  auto job = engine().create_transfer_job(TransferKind::Download, "room-1", "2 files", "/dl", std::nullopt);
  ASSERT_TRUE(job);
  EXPECT_TRUE(util::is_uuid_text(job->id));
  EXPECT_EQ(job->created_at, stamp(utc_));
  auto r = sample_record();
  r.job_id = job->id;
  save(r);
  auto status = engine().queue_status().value();
  ASSERT_EQ(status.jobs.size(), 1u);
  EXPECT_EQ(status.jobs[0], *job);
  ASSERT_EQ(status.transfers.size(), 1u);
  EXPECT_EQ(to_json_text(status), "{\"jobs\":[" + state::to_json_text(*job) + "],\"transfers\":[" +
                                      state::to_json_text(status.transfers[0]) + "]}");
}

// Failed is retryable whatever its text. Paused is retryable only when the text begins with the
// breaker's wording in any letter case: a leading space already breaks the match, and the same
// text on a cancelled record does not help.
TEST(RetryableRecord, Rule) {
  struct Case {
    PersistedTransferState state;
    std::optional<std::string> error;
    bool retryable;
  };
  using S = PersistedTransferState;
  const Case cases[] = {
      {S::Failed, std::nullopt, true},       {S::Paused, "circuit open", true},   {S::Paused, "CIRCUIT Open", true},
      {S::Paused, " circuit open", false},   {S::Paused, "offline", false},       {S::Paused, std::nullopt, false},
      {S::Cancelled, "circuit open", false}, {S::Completed, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = sample_record(TransferKind::Upload, c.state);
    r.error = c.error;
    EXPECT_EQ(is_retryable_transfer_record(r), c.retryable) << to_string(c.state) << " " << c.error.value_or("-");
  }
}

// Adds records and jobs with chosen ages to the engine fixture. The sweeps decide by the stored
// updated_at and visit transfers newest first, so these stamps set both what is removed and in
// what order it happens.
class SweepTest : public EngineTest {
 protected:
  // The record is stored before it is returned, so a test that changes the returned copy, for
  // example its path or job, has to save it again. EXPECT is used because ASSERT would need a
  // function returning void.
  TransferRecord saved_at(PersistedTransferState st, std::string updated_at, TransferKind kind = TransferKind::Upload) {
    auto r = sample_record(kind, st);
    r.updated_at = std::move(updated_at);
    EXPECT_TRUE(store()->save_transfer(r));
    return r;
  }
  state::TransferJobRecord job_at(util::UtcTime t) {
    state::TransferJobRecord j{.id = util::new_uuid_v4(),
                               .kind = TransferKind::Upload,
                               .room_id = "room-1",
                               .label = "batch",
                               .created_at = stamp(t),
                               .updated_at = stamp(t)};
    EXPECT_TRUE(store()->save_transfer_job(j));
    return j;
  }
  bool job_exists(const std::string& id) { return store()->load_transfer_job(id).value().has_value(); }
};

// Puts finished and open transfers, and jobs of different ages, through one clear. A finished
// transfer must take its partial file, error rows and control with it, while running and paused
// ones stay untouched however old they are.
TEST_F(SweepTest, ClearCompletedRemovesFinishedTransfersTheirPartialsAndOldEmptyJobs) {
  auto pipeline = std::make_shared<PartCleaningDownloads>();
  engine().set_download_pipeline(pipeline);
  const auto old = utc_ - 2h;
  auto old_job = job_at(old);
  auto fresh_job = job_at(utc_ - 10min);  // a batch still being queued
  // As old as the job that goes, but the running transfer below is put into it. It must survive
  // because it still has a transfer, not because of its age.
  auto kept_job = job_at(old);

  auto done = saved_at(PersistedTransferState::Completed, stamp(old), TransferKind::Download);
  done.local_path = (dir_ / "clip.mov").string();
  ASSERT_TRUE(store()->save_transfer(done));
  const auto part = dir_ / ("clip.mov." + done.id + ".part");
  std::ofstream(part) << "partial";
  ASSERT_TRUE(store()->record_error(state::TransferError{.transfer_id = done.id, .attempt = 1, .error_kind = "x"}));
  ASSERT_TRUE(engine().upsert_control(done.id, {}));
  auto failed = saved_at(PersistedTransferState::Failed, stamp(old));
  auto cancelled = saved_at(PersistedTransferState::Cancelled, stamp(old));
  auto running = saved_at(PersistedTransferState::Running, stamp(old));
  running.job_id = kept_job.id;
  ASSERT_TRUE(store()->save_transfer(running));
  auto paused = saved_at(PersistedTransferState::Paused, stamp(old));

  auto removed = engine().clear_completed();
  ASSERT_TRUE(removed) << removed.error().display();
  // The three are the completed, the failed and the cancelled transfer. Removed jobs are not part
  // of the count.
  EXPECT_EQ(*removed, 3u);
  for (const auto* r : {&done, &failed, &cancelled}) EXPECT_FALSE(load(r->id)) << r->id;
  EXPECT_TRUE(load(running.id));
  EXPECT_TRUE(load(paused.id));
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(pipeline->cleaned, std::vector<std::string>{done.id + ":clear_completed"});
  EXPECT_TRUE(store()->errors_for_transfer(done.id)->empty());
  EXPECT_FALSE(engine().has_control(done.id));
  EXPECT_FALSE(job_exists(old_job.id));
  EXPECT_TRUE(job_exists(fresh_job.id)) << "a job younger than the grace period survives the sweep";
  EXPECT_TRUE(job_exists(kept_job.id));

  // A second clear finds nothing left and answers 0 as a success, so an empty queue is no error.
  EXPECT_EQ(engine().clear_completed().value(), 0u);
}

// Two jobs of the same age, one minute, have different fates. The first is emptied by this clear
// and goes with its transfers; the second had none to begin with, so it may still be filling up
// and the grace period protects it.
TEST_F(SweepTest, ClearCompletedLeavesNoEmptyJobBehindHoweverYoung) {
  auto pipeline = std::make_shared<PartCleaningDownloads>();
  engine().set_download_pipeline(pipeline);
  auto finished_job = job_at(utc_ - 1min);  // a batch that finished a minute ago
  auto filling_job = job_at(utc_ - 1min);   // a batch whose transfers are still being saved
  for (auto st : {PersistedTransferState::Completed, PersistedTransferState::Failed}) {
    auto r = sample_record(TransferKind::Upload, st);
    r.job_id = finished_job.id;
    r.updated_at = stamp(utc_);
    ASSERT_TRUE(store()->save_transfer(r));
  }

  auto removed = engine().clear_completed();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(job_exists(finished_job.id)) << "its transfers were cleared, so the job goes with them";
  EXPECT_TRUE(job_exists(filling_job.id));
  auto status = engine().queue_status();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->jobs.size(), 1u);
  EXPECT_EQ(status->jobs[0].id, filling_job.id);
}

// "Clear finished" over a large queue: the records go in one store
// transaction (a few for tens of thousands), not one synced commit each,
// with all that removing one record takes along (its error rows and events,
// its partial file, its control, and its job once no transfer is left in
// it).
TEST_F(SweepTest, ClearingThousandsIsOneCommitWithEverySideEffect) {
  auto pipeline = std::make_shared<PartCleaningDownloads>();
  engine().set_download_pipeline(pipeline);
  const auto old = utc_ - 2h;
  auto emptied_job = job_at(old);  // every transfer finished: goes
  auto mixed_job = job_at(old);    // one transfer still running: stays
  std::vector<TransferRecord> batch;
  const PersistedTransferState finished[] = {PersistedTransferState::Completed, PersistedTransferState::Failed,
                                             PersistedTransferState::Cancelled};
  // Kind alternates with i and state cycles through three values, so all six combinations occur
  // and exactly 750 records are downloads. The first 1000 belong to the job that empties, the
  // other 500 to the job that also holds the running transfer.
  for (int i = 0; i < 1500; ++i) {
    auto r = sample_record(i % 2 == 0 ? TransferKind::Upload : TransferKind::Download, finished[i % 3]);
    r.job_id = i < 1000 ? emptied_job.id : mixed_job.id;
    r.local_path = (dir_ / fmt::format("f{}.mov", i)).string();
    r.updated_at = stamp(old);
    batch.push_back(r);
  }
  auto running = sample_record(TransferKind::Download, PersistedTransferState::Running);
  running.job_id = mixed_job.id;
  batch.push_back(running);
  ASSERT_TRUE(store()->save_transfers(batch));
  // Takes the running transfer off again after the save. From here on batch holds just the 1,500
  // records that must go, and the loops below can index it without meeting the one that stays.
  batch.pop_back();
  // Every seventh record, 215 in all, gets an error row, an event and a control. As 7 shares no
  // factor with 2 or 3, the marked records are spread over both kinds and all three states.
  for (int i = 0; i < 1500; i += 7) {
    ASSERT_TRUE(
        store()->record_error(state::TransferError{.transfer_id = batch[i].id, .attempt = 1, .error_kind = "x"}));
    ASSERT_TRUE(
        store()->record_transfer_event(batch[i].id, batch[i].kind, TransferEventType::Started, 0, std::nullopt));
    ASSERT_TRUE(engine().upsert_control(batch[i].id, {}));
  }
  ASSERT_TRUE(store()->record_transfer_event(running.id, running.kind, TransferEventType::Started, 0, std::nullopt));
  // Index 1 is odd and therefore a download, which matters because partial files are cleaned up
  // for downloads. An even index would leave this file in place and fail the check further down.
  const auto part = std::filesystem::path(batch[1].local_path + "." + batch[1].id + ".part");
  std::ofstream(part) << "partial";

  // Created after the setup, so that the many writes above are not counted. The number is read
  // straight after the clear, before any other use of the store.
  state::CommitCounter commits(store());
  auto removed = engine().clear_completed();
  const int clear_commits = commits.commits();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 1500u);
  EXPECT_EQ(clear_commits, 1) << "one transaction for all 1,500 records";

  EXPECT_EQ(store()->count_transfers().value(), 1u);
  EXPECT_TRUE(load(running.id));
  EXPECT_EQ(store()->events_for_transfer(running.id)->size(), 1u);
  for (int i = 0; i < 1500; i += 7) {
    EXPECT_TRUE(store()->errors_for_transfer(batch[i].id)->empty()) << i;
    EXPECT_TRUE(store()->events_for_transfer(batch[i].id)->empty()) << i;
    EXPECT_FALSE(engine().has_control(batch[i].id)) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(pipeline->cleaned.size(), 750u) << "every download's partial is looked for";
  EXPECT_NE(std::ranges::find(pipeline->cleaned, batch[1].id + ":clear_completed"), pipeline->cleaned.end());
  EXPECT_FALSE(job_exists(emptied_job.id));
  EXPECT_TRUE(job_exists(mixed_job.id));
}

// The download is the newest record and so comes first in the sweep. Its partial cannot be cleaned
// up without the pipeline, so its record must stay: once that was deleted, nothing would point to
// the leftover file any more.
TEST_F(SweepTest, WithoutTheDownloadPipelineAFinishedDownloadIsKept) {
  auto done = saved_at(PersistedTransferState::Completed, stamp(utc_), TransferKind::Download);
  auto upload = saved_at(PersistedTransferState::Completed, stamp(utc_ - 1s));
  auto r = engine().clear_completed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::State);
  EXPECT_NE(r.error().message().find("download pipeline is not installed"), std::string::npos);
  EXPECT_TRUE(load(done.id)) << "nothing of the download is removed";
}

// The records lie on both sides of the 30-day limit, and some are past it but must stay for
// another reason. Three go: the failed one of 31 days, the download of 40 days and the one stamped
// with an offset.
TEST_F(SweepTest, RetentionRemovesOnlyFinishedTransfersOlderThanThirtyDays) {
  auto pipeline = std::make_shared<PartCleaningDownloads>();
  engine().set_download_pipeline(pipeline);
  auto old_failed = saved_at(PersistedTransferState::Failed, stamp(utc_ - std::chrono::days(31)));
  auto recent_failed = saved_at(PersistedTransferState::Failed, stamp(utc_ - std::chrono::days(29)));
  auto old_download =
      saved_at(PersistedTransferState::Completed, stamp(utc_ - std::chrono::days(40)), TransferKind::Download);
  // A year old but still running. Age alone never removes a transfer; its state has to be a
  // finished one as well.
  auto old_running = saved_at(PersistedTransferState::Running, stamp(utc_ - std::chrono::days(365)));
  // Finished, but with a time that cannot be parsed, so its age is unknown. The sweep keeps it and
  // logs a warning instead of treating it as very old, and goes on with the others.
  auto garbled = saved_at(PersistedTransferState::Cancelled, "yesterday");
  // Wall clock exactly 30 days before now at +02:00 is two hours earlier in
  // UTC: past the cutoff.
  auto offset = saved_at(PersistedTransferState::Completed, "2026-11-15T09:00:00+02:00");
  // Lies exactly on the cutoff and is kept, because only strictly earlier times go. The record
  // above, 09:00 at +02:00, is 07:00 UTC and falls before it, although compared as plain text it
  // would sort after it.
  auto just_inside = saved_at(PersistedTransferState::Completed, "2026-11-15T08:00:00+00:00");
  auto old_job = job_at(utc_ - std::chrono::days(31));

  log::Capture capture;
  auto removed = engine().maintenance();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(load(old_failed.id));
  EXPECT_FALSE(load(old_download.id));
  EXPECT_FALSE(load(offset.id));
  EXPECT_TRUE(load(recent_failed.id));
  EXPECT_TRUE(load(old_running.id));
  EXPECT_TRUE(load(garbled.id));
  EXPECT_TRUE(load(just_inside.id)) << "not strictly earlier than the cutoff";
  EXPECT_EQ(pipeline->cleaned, std::vector<std::string>{old_download.id + ":retention"});
  EXPECT_FALSE(job_exists(old_job.id));
  EXPECT_NE(capture.text().find("WARN tessellane_link_core::engine: retention skipped transfer with invalid "
                                "timestamp transfer_id=\"" +
                                garbled.id + "\" updated_at=\"yesterday\""),
            std::string::npos)
      << capture.text();

  // The record with the unreadable time is still in the store after the first sweep, so the second
  // one meets it again and must repeat the warning.
  log::Capture again;
  ASSERT_TRUE(engine().maintenance());
  EXPECT_NE(again.text().find("retention skipped transfer with invalid timestamp"), std::string::npos)
      << "reported at every sweep";
}

// "Retry failed" answered while a sweep is removing what it found finished
// (here: from inside the sweep's first partial-file cleanup, after it read
// the queue and before it deleted anything). The sweep holds the records it
// took, so the retry requeues none of them: every one goes, with its
// partial file and control, and the sweep counts what it removed. Failed
// transfers the sweep did not take (too young for retention) are requeued
// by that same retry and keep their record, control and partial file.
TEST_F(SweepTest, ARetryDuringTheSweepRequeuesNothingItRemoves) {
  struct Way {
    const char* name;
    bool retention;
    bool at_once;  // retry_records_at_once (the command) or retry_failed_transfers (one by one)
  };
  const Way ways[] = {{"clear, retry all at once", false, true},
                      {"clear, retry one by one", false, false},
                      {"retention, retry all at once", true, true},
                      {"retention, retry one by one", true, false}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    auto uploads = std::make_shared<RecordingUploads>();
    auto downloads = std::make_shared<PartCleaningDownloads>();
    engine().set_upload_pipeline(uploads);
    engine().set_download_pipeline(downloads);
    const auto old = utc_ - std::chrono::days(40);
    const auto recent = utc_ - std::chrono::days(1);
    auto part_of = [](const TransferRecord& r) { return std::filesystem::path(r.local_path + "." + r.id + ".part"); };
    // Saves the record again with a path that contains its own id, so partial files of different
    // records never collide, and creates the file on disk for the fake pipeline to delete.
    auto with_partial = [&](TransferRecord r) {
      r.local_path = (dir_ / fmt::format("{}.mov", r.id)).string();
      r.remote_id = "dl-1";
      r.media_id = "m-" + r.id;
      EXPECT_TRUE(store()->save_transfer(r));
      std::ofstream(part_of(r)) << "partial";
      return r;
    };
    using S = PersistedTransferState;
    // Its clean-up is the moment at which the retry is let in. It is a download because the fake's
    // hook runs from partial-file clean-up, and the hook compares ids so that no other download
    // sets the retry off.
    const auto done = with_partial(saved_at(S::Completed, stamp(old), TransferKind::Download));
    std::vector<TransferRecord> taken = {with_partial(saved_at(S::Failed, stamp(old), TransferKind::Download))};
    for (int i = 0; i < 3; ++i) taken.push_back(saved_at(S::Failed, stamp(old)));
    // One day old: too young for the retention sweep but finished, so a clear takes them too. The
    // same two records are therefore survivors in one kind of sweep and victims in the other.
    const std::vector<TransferRecord> young = {with_partial(saved_at(S::Failed, stamp(recent), TransferKind::Download)),
                                               saved_at(S::Failed, stamp(recent))};
    for (const auto& r : taken) ASSERT_TRUE(engine().upsert_control(r.id, {}));

    // One by one, a download asks for its manifest before its claim, and
    // this backend never answers: that way retries the uploads only.
    std::vector<TransferRecord> retry = taken;
    retry.insert(retry.end(), young.begin(), young.end());
    if (!way.at_once) std::erase_if(retry, [](const auto& r) { return r.kind == TransferKind::Download; });
    std::optional<Result<std::uint64_t>> retried;
    downloads->after_cleanup = [&](const std::string& id) {
      // Lets the retry run once, and only at the clean-up of the completed download. Later
      // clean-ups in the same sweep pass straight through.
      if (retried || id != done.id) return;
      std::unordered_set<std::string> ids;
      for (const auto& r : retry) ids.insert(r.id);
      // Started and polled rather than run to the end, since the sweep is still on the stack below
      // this call. A retry that waited for the sweep would not be done after the poll, and the
      // check that follows would report it.
      auto r = way.at_once ? start(engine().retry_records_at_once(retry)) : start(engine().retry_failed_transfers(ids));
      poll();
      ASSERT_TRUE(r.done()) << "the retry did not answer during the sweep";
      retried = r.value();
    };

    auto removed = way.retention ? engine().maintenance() : engine().clear_completed();
    // The hook refers to variables of this loop pass, while the engine keeps the pipeline until
    // the next one is set. Clearing it makes sure nothing calls into them after they are gone.
    downloads->after_cleanup = nullptr;
    ASSERT_TRUE(removed) << removed.error().display();
    // A failed ASSERT inside the hook leaves just the hook, not the test. This check catches that
    // case, and also a sweep that never reached the clean-up.
    ASSERT_TRUE(retried) << "the sweep cleaned up no partial file";
    ASSERT_TRUE(*retried) << retried->error().display();

    // What the sweep took is gone with its partial and control, whatever
    // the retry answered; what the retry requeued is there, queued, with
    // its control and partial file, and was started.
    for (const auto& r : taken) {
      EXPECT_FALSE(load(r.id)) << r.id;
      EXPECT_FALSE(engine().has_control(r.id)) << r.id;
    }
    EXPECT_FALSE(load(done.id));
    EXPECT_FALSE(std::filesystem::exists(part_of(done)));
    EXPECT_FALSE(std::filesystem::exists(part_of(taken[0]))) << "the partial of a removed transfer was kept";
    std::set<std::string> requeued;
    for (const auto& r : young) {
      auto stored = load(r.id);
      const bool retried_now = std::ranges::any_of(retry, [&](const auto& x) { return x.id == r.id; });
      if (!way.retention) {
        EXPECT_FALSE(stored) << r.id;
        continue;
      }
      ASSERT_TRUE(stored) << "the sweep removed what it did not take";
      if (retried_now) requeued.insert(r.id);
      // The recording pipeline never runs an upload, so a retried one is still queued here. One
      // that the retry did not name keeps its failed state and has no control.
      if (r.kind == TransferKind::Upload) {
        EXPECT_EQ(stored->state, retried_now ? S::Queued : S::Failed);
        EXPECT_EQ(engine().has_control(r.id), retried_now);
      }
      // A requeued download looks for its manifest entry next, which this
      // backend cannot give: it fails again, its partial file kept.
      if (r.kind == TransferKind::Download) {
        EXPECT_TRUE(std::filesystem::exists(part_of(r))) << "the partial of a kept transfer was removed";
      }
      // Emptying the store by hand keeps the four ways independent. A survivor left behind would
      // be swept or counted again in the next pass.
      ASSERT_TRUE(store()->delete_transfer(r.id));  // out of the next way's queue
    }
    // Expected are 0 for both clears, where the sweep holds everything, 2 for retention with the
    // retry all at once, and 1 for retention one by one, where the young download was left out of
    // the request.
    EXPECT_EQ(**retried, requeued.size()) << "the retry counted transfers the sweep then removed";
    std::set<std::string> started;
    for (const auto& [record, folder] : uploads->started) started.insert(record.id);
    std::erase_if(requeued, [&](const std::string& id) { return id == young[0].id; });  // a download
    EXPECT_EQ(started, requeued) << "an upload the sweep removed was started";
    // The taken records are four and the completed download makes five, which is the answer for
    // retention. A clear also removes the two young ones and answers seven.
    EXPECT_EQ(*removed, taken.size() + 1 + (way.retention ? 0 : young.size()));
    EXPECT_EQ(store()->count_transfers().value(), 0u);
  }
}

// A clear of more records than one store transaction takes: every chunk is
// deleted whole, and the answer is every record.
TEST_F(SweepTest, AClearOfSeveralStoreTransactionsRemovesEveryRecord) {
  const PersistedTransferState finished[] = {PersistedTransferState::Completed, PersistedTransferState::Failed,
                                             PersistedTransferState::Cancelled};
  std::vector<TransferRecord> batch;
  // Uploads only, so the sweep needs no download pipeline. With 2,048 records to a transaction,
  // 4,100 records split into 2,048, 2,048 and 4, which gives the three commits expected below.
  for (int i = 0; i < 4100; ++i) batch.push_back(sample_record(TransferKind::Upload, finished[i % 3]));
  ASSERT_TRUE(store()->save_transfers(batch));
  state::CommitCounter commits(store());
  auto removed = engine().clear_completed();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 4100u);
  EXPECT_EQ(commits.commits(), 3) << "2,048 records per transaction";
  EXPECT_EQ(store()->count_transfers().value(), 0u);
}

// A download whose partial file cannot be cleaned up (no download pipeline)
// ends the sweep with its error; the records listed before it are removed
// all the same, it and the records after it stay.
TEST_F(SweepTest, ARecordThatCannotBeCleanedUpEndsTheSweepAfterTheOnesBeforeIt) {
  // The stamps are one second apart to fix the sweep order: two uploads, then the download that
  // cannot be cleaned up, then two more. The outcome depends on this order alone, as all five are
  // finished.
  auto first = saved_at(PersistedTransferState::Completed, stamp(utc_));
  auto second = saved_at(PersistedTransferState::Failed, stamp(utc_ - 1s));
  auto download = saved_at(PersistedTransferState::Completed, stamp(utc_ - 2s), TransferKind::Download);
  auto after = saved_at(PersistedTransferState::Cancelled, stamp(utc_ - 3s));
  auto failed_after = saved_at(PersistedTransferState::Failed, stamp(utc_ - 4s));
  for (const auto* r : {&first, &second, &download, &after, &failed_after}) {
    ASSERT_TRUE(engine().upsert_control(r->id, {}));
  }
  auto r = engine().clear_completed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::State);
  EXPECT_NE(r.error().message().find("download pipeline is not installed"), std::string::npos);
  for (const auto* gone : {&first, &second}) {
    EXPECT_FALSE(load(gone->id)) << "listed before the download, yet kept";
    EXPECT_FALSE(engine().has_control(gone->id));
  }
  for (const auto* kept : {&download, &after, &failed_after}) {
    EXPECT_TRUE(load(kept->id));
    EXPECT_TRUE(engine().has_control(kept->id));
  }
  // The sweep is over: what it kept is no longer held, and can be retried.
  auto uploads = std::make_shared<RecordingUploads>();
  engine().set_upload_pipeline(uploads);
  // A retry passes over records a sweep is holding. That this one is accepted shows the hold was
  // given up on the error path too; otherwise the transfer could not be retried after a failed
  // clear.
  auto retried = run(engine().retry_records_at_once({*load(failed_after.id)}));
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(*retried, 1u);
  EXPECT_EQ(state_of(failed_after.id), PersistedTransferState::Queued);
  ASSERT_EQ(uploads->started.size(), 1u);
  EXPECT_EQ(uploads->started[0].first.id, failed_after.id);
}

// A record the sweep held but did not delete (its attempt loop stored it
// running again meanwhile) keeps its control, and so the pause and the
// limit set on it.
TEST_F(SweepTest, ARecordTheSweepKeptKeepsItsControl) {
  auto pipeline = std::make_shared<PartCleaningDownloads>();
  engine().set_download_pipeline(pipeline);
  // The newest of the three and the only download, so the hook runs once, when the sweep has read
  // the queue but has not yet deleted the failed record behind it.
  auto download = saved_at(PersistedTransferState::Completed, stamp(utc_), TransferKind::Download);
  auto failed = saved_at(PersistedTransferState::Failed, stamp(utc_ - 1s));
  auto done = saved_at(PersistedTransferState::Completed, stamp(utc_ - 2s));
  for (const auto* r : {&download, &failed, &done}) ASSERT_TRUE(engine().upsert_control(r->id, {}));
  TransferControl limited{.bandwidth_limit_bps = 4096, .tag = "kept"};
  ASSERT_TRUE(engine().upsert_control(failed.id, limited));
  pipeline->after_cleanup = [&](const std::string&) {
    // Failed to Running is an accepted change and keeps the control. When the delete comes, the
    // stored state is no longer a finished one, so the record must be passed over although the
    // sweep had picked it.
    ASSERT_TRUE(engine().set_state(failed.id, PersistedTransferState::Running, std::nullopt));
    ASSERT_TRUE(engine().pause(failed.id));
  };

  auto removed = engine().clear_completed();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(load(download.id));
  EXPECT_FALSE(load(done.id));
  EXPECT_FALSE(engine().has_control(done.id));
  ASSERT_TRUE(load(failed.id));
  ASSERT_TRUE(engine().has_control(failed.id)) << "the control of a transfer still running went";
  // The expected control is the one set before the sweep plus the pause made during it. Comparing
  // it whole shows that the limit of 4096 and the tag were neither reset nor replaced by a new
  // entry.
  limited.pause_requested = true;
  EXPECT_EQ(engine().read_control(failed.id).value(), limited);
  ASSERT_TRUE(engine().resume(failed.id));
  EXPECT_FALSE(engine().read_control(failed.id)->pause_requested);
  EXPECT_EQ(engine().read_control(failed.id)->bandwidth_limit_bps, 4096u);
}

// A clear run from inside the retention sweep's clean-up removes what both
// found; the retention sweep, deleting after it, counts none of those again.
TEST_F(SweepTest, TwoSweepsAtOnceCountEachRecordOnce) {
  auto pipeline = std::make_shared<PartCleaningDownloads>();
  engine().set_download_pipeline(pipeline);
  const auto old = utc_ - std::chrono::days(40);
  std::vector<TransferRecord> olds = {saved_at(PersistedTransferState::Completed, stamp(old), TransferKind::Download)};
  // Three failed uploads join the download, all past the 30 days, which makes four records that
  // both sweeps find. The cancelled one an hour old can be taken by the clear alone.
  for (int i = 0; i < 3; ++i) olds.push_back(saved_at(PersistedTransferState::Failed, stamp(old - 1s * i)));
  auto young = saved_at(PersistedTransferState::Cancelled, stamp(utc_ - 1h));
  std::optional<Result<std::uint64_t>> cleared;
  pipeline->after_cleanup = [&](const std::string&) {
    if (cleared) return;
    // Sets the mark before the inner clear starts. That clear cleans up the same download and
    // enters this hook again; with the mark still empty it would start yet another clear, without
    // end.
    cleared.emplace(0);  // the clear's own clean-up comes back here
    *cleared = engine().clear_completed();
  };

  auto retained = engine().maintenance();
  ASSERT_TRUE(retained) << retained.error().display();
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(*cleared) << cleared->error().display();
  EXPECT_EQ(**cleared, olds.size() + 1);
  // The inner clear deletes all five records, so the retention sweep has nothing left and must
  // answer 0. If it counted what it picked and not what it deleted, the sum would be nine.
  EXPECT_EQ(**cleared + *retained, olds.size() + 1) << "a record was counted by both sweeps";
  EXPECT_EQ(store()->count_transfers().value(), 0u);
}

// ---- retry ---------------------------------------------------------------------------

TEST_F(EngineTest, RetryRequeuesAFailedUploadAndRefusesOthers) {
  // Follows one failed upload through a retry: refused without a pipeline, then requeued with a
  // clean record, then refused because it is queued already. Slots are checked at the end to show
  // that just the started transfer keeps one.
  auto uploads = std::make_shared<RecordingUploads>();
  auto job = engine().create_transfer_job(TransferKind::Upload, "room-1", "clip", std::nullopt, "/shots").value();
  auto r = sample_record();
  r.job_id = job.id;
  r.remote_id = "up-1";
  r.attempts = 4;
  r.last_retry_at = "2026-12-01T00:00:00+00:00";
  save(r);

  auto missing = run(engine().retry_transfer(r));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::state("upload pipeline is not installed"));
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Failed) << "nothing claimed without a pipeline";

  engine().set_upload_pipeline(uploads);
  // A leftover cancel flag would stop the new task at its first check. The retry must replace the
  // whole control, tag included, with a default one, as the check after the start confirms.
  ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.tag = "old", .cancel_requested = true}));
  auto ok = run(engine().retry_transfer(r));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(*ok);
  ASSERT_EQ(uploads->started.size(), 1u);
  const auto& [record, folder] = uploads->started[0];
  EXPECT_EQ(record.state, PersistedTransferState::Queued);
  EXPECT_EQ(record.attempts, 0u);
  EXPECT_FALSE(record.error || record.last_retry_at);
  EXPECT_EQ(record.storage_backend, "r2");
  EXPECT_EQ(folder, "/shots") << "the job's folder when the record has none";
  // The record handed to the worker and the stored one have to be equal, or the worker would start
  // out from values that the store does not have.
  EXPECT_EQ(load(r.id).value(), record);
  EXPECT_EQ(engine().read_control(r.id).value(), TransferControl{});
  EXPECT_EQ(engine().queue_slots().available_permits(), 9999u) << "the task holds its slot";

  // A transfer that is not up for retry gives false and not an error, so a caller working through
  // a list can skip it. The completed one below is answered the same way and stays unchanged.
  auto again = run(engine().retry_transfer(*load(r.id)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a queued transfer is not claimed";
  auto completed = save(sample_record(TransferKind::Upload, PersistedTransferState::Completed));
  EXPECT_FALSE(run(engine().retry_transfer(completed)).value());
  EXPECT_EQ(load(completed.id).value(), completed);
  EXPECT_EQ(engine().queue_slots().available_permits(), 9999u) << "refused retries keep no slot";
}

// Shows the order of the checks: first the pipeline, then the download id. Both refusals come
// before the record is claimed, so it is still failed, and any slot taken along the way has been
// returned.
TEST_F(EngineTest, RetryOfADownloadNeedsItsDownloadId) {
  auto download = save(sample_record(TransferKind::Download));
  auto missing = run(engine().retry_transfer(download));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::state("download pipeline is not installed"));

  engine().set_download_pipeline(std::make_shared<PartCleaningDownloads>());
  auto r = run(engine().retry_transfer(download));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::state("cannot retry download without download_id"));
  EXPECT_EQ(engine().queue_slots().available_permits(), 10000u);
  EXPECT_EQ(state_of(download.id), PersistedTransferState::Failed);
}

TEST_F(EngineTest, RetryWithAFullQueueFails) {
  engine().set_upload_pipeline(std::make_shared<RecordingUploads>());
  // The result must stay in a variable, because its slots are released when it is destroyed. Held
  // here, it keeps the queue full while the retry asks for one more.
  auto all = engine().reserve_queue_slots(10000).value();
  auto r = save(sample_record());
  auto full = run(engine().retry_transfer(r));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Failed);
}

// Two threads retry the same failed record at once. Both hold the same copy that says failed, so
// the choice cannot rest on that copy; the claim in the store has to let one through and refuse
// the other.
TEST_F(EngineTest, RetryClaimsRacingFromTwoThreadsLetExactlyOneWin) {
  auto uploads = std::make_shared<RecordingUploads>();
  engine().set_upload_pipeline(uploads);
  asio::io_context pool;
  // Keeps run() from returning while the pool has no work, as between two rounds. Without it the
  // threads could end early and the futures of a later round would never be fulfilled.
  auto guard = asio::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { pool.run(); });
  constexpr int kRounds = 40;
  int single_winner = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto r = save(sample_record());
    // Each retry gets a strand of its own, so the two may run in parallel while each coroutine
    // stays sequential within itself. A shared strand would put them in order and there would be
    // no race to test.
    auto a = asio::co_spawn(asio::make_strand(pool), engine().retry_transfer(r), asio::use_future);
    auto b = asio::co_spawn(asio::make_strand(pool), engine().retry_transfer(r), asio::use_future);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    // One true and one false is the single good outcome. Two trues would mean two tasks for one
    // transfer, two falses a transfer that nobody picked up.
    if (*ra != *rb) ++single_winner;
  }
  // Letting go of the guard allows run() to return once the work is done. Joining before the final
  // checks means that no pool thread is still adding to the recorded starts when they are read.
  guard.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(single_winner, kRounds);
  EXPECT_EQ(uploads->started.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(engine().queue_slots().available_permits(), 10000u - kRounds);
}

// The three records give the three possible answers: requeued, not retryable, error. An error is
// only logged when something else was requeued, but becomes the answer when nothing was; a list
// with nothing to retry answers 0.
TEST_F(EngineTest, RetryRecordsCountsAndKeepsTheFirstError) {
  engine().set_upload_pipeline(std::make_shared<RecordingUploads>());
  auto a = save(sample_record());
  auto b = save(sample_record(TransferKind::Upload, PersistedTransferState::Completed));
  auto c = save(sample_record(TransferKind::Download));  // no download pipeline
  log::Capture capture;
  auto n = run(engine().retry_records({a, b, c}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_NE(capture.text().find("retry_all: requeue failed transfer_id=\"" + c.id + "\""), std::string::npos);

  auto only_error = run(engine().retry_records({c}));
  ASSERT_FALSE(only_error);
  EXPECT_EQ(only_error.error(), CoreError::state("download pipeline is not installed"));
  EXPECT_EQ(run(engine().retry_records({b})).value(), 0u);

  auto d = save(sample_record());
  auto e = save(sample_record());
  // The ids are a filter, not an order to requeue: the completed transfer is named but skipped,
  // and the failed one that is not named stays failed.
  EXPECT_EQ(run(engine().retry_failed_transfers({d.id, b.id})).value(), 1u);
  EXPECT_EQ(state_of(d.id), PersistedTransferState::Queued);
  EXPECT_EQ(state_of(e.id), PersistedTransferState::Failed);
}

// Requeuing a large batch (the session restore's interrupted queue) must not
// cost a synced claim and a save per transfer: the whole claim is one commit.
TEST_F(EngineTest, RetryAtOnceClaimsTheWholeBatchInOneCommit) {
  auto uploads = std::make_shared<RecordingUploads>();
  engine().set_upload_pipeline(uploads);
  engine().set_download_pipeline(std::make_shared<PartCleaningDownloads>());
  auto job = engine().create_transfer_job(TransferKind::Upload, "room-1", "clip", std::nullopt, "/shots").value();
  std::vector<TransferRecord> batch;
  for (int i = 0; i < 300; ++i) {
    auto r = sample_record();
    r.job_id = job.id;
    r.remote_id = "up-" + std::to_string(i);
    r.attempts = 3;
    r.error = "The app closed before this transfer finished. Retry to resume it.";
    batch.push_back(save(r));
  }
  // Two records that must not be claimed are mixed into the batch of 300. Neither may hold up the
  // rest or cost a commit of its own: the first is skipped silently, the second is logged as an
  // error.
  auto done = save(sample_record(TransferKind::Upload, PersistedTransferState::Completed));
  auto no_id = save(sample_record(TransferKind::Download));  // a download without its download id
  batch.push_back(done);
  batch.push_back(no_id);
  // The first record carries a leftover cancel. The batch path has to replace old controls just as
  // the single retry does, or this one transfer would stop as soon as it started.
  ASSERT_TRUE(engine().upsert_control(batch[0].id, TransferControl{.tag = "old", .cancel_requested = true}));

  // Starts counting after the 300 single saves above. The result is read before the loads below,
  // so it covers the retry alone.
  state::CommitCounter commits(store());
  log::Capture capture;
  auto n = run(engine().retry_records_at_once(batch));
  const int batch_commits = commits.commits();
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 300u);
  EXPECT_EQ(batch_commits, 1) << "one transaction for the whole batch";
  EXPECT_NE(capture.text().find("retry_all: requeue failed transfer_id=\"" + no_id.id + "\""), std::string::npos);

  ASSERT_EQ(uploads->started.size(), 300u);
  for (const auto& [record, folder] : uploads->started) {
    EXPECT_EQ(record.state, PersistedTransferState::Queued);
    EXPECT_EQ(record.attempts, 0u);
    EXPECT_FALSE(record.error || record.last_retry_at);
    EXPECT_EQ(record.storage_backend, "r2");
    EXPECT_EQ(folder, "/shots");
    EXPECT_EQ(load(record.id).value(), record) << "the started record is the stored one";
  }
  EXPECT_EQ(engine().read_control(batch[0].id).value(), TransferControl{}) << "a fresh control";
  EXPECT_EQ(load(done.id).value(), done);
  EXPECT_EQ(state_of(no_id.id), PersistedTransferState::Failed);
  // The batch had 302 entries. The two that were not started must have returned their slots, or
  // every large retry would shrink the queue for good.
  EXPECT_EQ(engine().queue_slots().available_permits(), 10000u - 300u) << "only the started tasks keep slots";

  // Claimed already: a second batch requeues nothing and keeps no slot.
  std::vector<TransferRecord> again;
  for (const auto& [record, folder] : uploads->started) again.push_back(record);
  EXPECT_EQ(run(engine().retry_records_at_once(again)).value(), 0u);
  EXPECT_EQ(uploads->started.size(), 300u);
  EXPECT_EQ(engine().queue_slots().available_permits(), 10000u - 300u);
}

// The task of a test transfer: waits for the breaker once it holds its slot, then ends.
asio::awaitable<void> wait_for_circuit_then_end(TransferEngine engine, std::string id,
                                                Result<TransferLimitPermit> permit, std::shared_ptr<int> ended) {
  // Engine and id come in as values, so they live in the coroutine's frame for as long as it
  // waits. The permit does too, which means the transfer keeps its limiter slot throughout the
  // wait.
  if (permit) (void)co_await engine.wait_for_circuit(id);
  ++*ended;
}

// A task waiting for the breaker stores its record paused/"circuit open",
// which the retry claim takes (that is how such a record is picked up again
// after a restart). While that task is alive, a retry would start a second
// one beside it: two attempt loops racing their state writes, holding two
// slots. Retry leaves such a transfer alone, upload or download, and takes
// it again once its task has ended.
TEST_F(EngineTest, RetryLeavesATransferWhoseTaskIsAlive) {
  auto uploads = std::make_shared<RecordingUploads>();
  engine().set_upload_pipeline(uploads);
  engine().set_download_pipeline(std::make_shared<PartCleaningDownloads>());
  // Five failures in a row open the breaker, which the next line confirms. It has to be open
  // before the tasks start, or they would pass straight through and end.
  for (int i = 0; i < 5; ++i) run(breaker().record_failure());
  ASSERT_EQ(breaker().state(), net::CircuitState::Open);
  auto ended = std::make_shared<int>(0);
  std::vector<TransferRecord> waiting;
  for (auto kind : {TransferKind::Upload, TransferKind::Download}) {
    auto r = sample_record(kind, PersistedTransferState::Queued);
    r.remote_id = "remote-1";
    save(r);
    engine().spawn_with_permit(
        io_.get_executor(), kind == TransferKind::Upload ? engine().upload_limiter() : engine().download_limiter(),
        r.id,
        [self = engine(), id = r.id, ended](Result<TransferLimitPermit> permit) {
          // The lambda hands its captures to a free coroutine as arguments instead of being a
          // coroutine itself. Captures belong to the lambda object and would be gone if it were
          // destroyed while the task still waits.
          return wait_for_circuit_then_end(self, id, std::move(permit), ended);
        },
        "circuit waiter");
    waiting.push_back(r);
  }
  advance(2s, 1s);
  for (const auto& r : waiting) {
    auto now = load(r.id).value();
    ASSERT_EQ(now.state, PersistedTransferState::Paused);
    // By its stored state the record does qualify for a retry. The refusal that follows can
    // therefore only come from the engine knowing that the transfer's task is still alive.
    ASSERT_TRUE(is_retryable_transfer_record(now)) << now.error.value_or("");
    auto retried = run(engine().retry_transfer(now));
    ASSERT_TRUE(retried) << to_string(r.kind) << ": " << retried.error().display();
    EXPECT_FALSE(*retried) << to_string(r.kind);
    EXPECT_EQ(load(r.id).value(), now) << "left as it was";
  }
  EXPECT_EQ(run(engine().retry_failed_transfers({waiting[0].id, waiting[1].id})).value(), 0u);
  EXPECT_TRUE(uploads->started.empty());
  // These waiters were spawned directly and never took queue slots, so a full count shows that
  // none of the refused retries kept one.
  EXPECT_EQ(engine().queue_slots().available_permits(), 10000u);

  run(breaker().reset());
  poll();
  ASSERT_EQ(*ended, 2);
  // Puts the record into a state that is retryable beyond doubt, whatever the ended task left
  // behind. The one thing that differs from the refused tries is then that no task is alive.
  ASSERT_TRUE(engine().set_state(waiting[0].id, PersistedTransferState::Failed, "network error: reset"));
  auto again = run(engine().retry_transfer(load(waiting[0].id).value()));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(*again) << "the task is gone";
  EXPECT_EQ(uploads->started.size(), 1u);
}

// ---- cancel -------------------------------------------------------------------------------

TEST_F(EngineTest, CancelStopsEveryOpenStateAndReportsIt) {
  // A failed transfer counts as open too, because it could still be retried. Only the completed
  // and the already cancelled ones are final.
  for (auto st : {PersistedTransferState::Queued, PersistedTransferState::Running, PersistedTransferState::Paused,
                  PersistedTransferState::Failed}) {
    auto r = save(sample_record(TransferKind::Upload, st));
    ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.pause_requested = true}));
    // A new receiver for each state, so the event read below belongs to this pass and not to the
    // one before.
    auto rx = engine().subscribe_progress();
    auto done = run(engine().cancel(r.id));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(state_of(r.id), PersistedTransferState::Cancelled) << to_string(st);
    // Cancel does not add its flag to the old control but leaves one with the cancel flag alone. A
    // pause still set would otherwise compete with the cancel in a task that checks both.
    EXPECT_EQ(engine().read_control(r.id).value(), (TransferControl{.cancel_requested = true}));
    auto events = store()->events_for_transfer(r.id).value();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, TransferEventType::Cancelled);
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, (state::ProgressEvent{.transfer_id = r.id,
                                         .state = state::TransferState::Cancelled,
                                         .bytes_transferred = 250,
                                         .total_bytes = 1000}));
  }
}

// Cancelling a completed transfer is a success that changes nothing, and no control is made for
// it. An unknown id is an error, because there is no record to cancel.
TEST_F(EngineTest, CancelLeavesFinishedTransfersAndUnknownIdsAlone) {
  auto completed = save(sample_record(TransferKind::Upload, PersistedTransferState::Completed));
  ASSERT_TRUE(run(engine().cancel(completed.id)));
  EXPECT_EQ(load(completed.id).value(), completed);
  EXPECT_FALSE(engine().has_control(completed.id));

  auto unknown = run(engine().cancel("no-such-transfer"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found");
  EXPECT_FALSE(engine().has_control("no-such-transfer")) << "no control entry is left behind";
  // Pausing an unknown id does leave a control behind. The cancel that fails for the same id has
  // to remove it, as no task will ever end and clean it up.
  ASSERT_TRUE(engine().pause("paused-ghost"));
  EXPECT_FALSE(run(engine().cancel("paused-ghost")));
  EXPECT_FALSE(engine().has_control("paused-ghost"));
}

TEST_F(EngineTest, CancelKeepsAFailedRemoteReleaseAsTheErrorText) {
  auto r = sample_record(TransferKind::Upload, PersistedTransferState::Running);
  r.remote_id = "upload-7";
  // Starting from 0 makes the row's attempt number telling: the error row is filed under attempt
  // 1, though the record has counted none.
  r.attempts = 0;
  save(r);
  log::Capture capture;
  ASSERT_TRUE(run(engine().cancel(r.id)));  // signed out: the release cannot happen
  auto after = load(r.id).value();
  EXPECT_EQ(after.state, PersistedTransferState::Cancelled);
  // Only the beginning is compared, since the text goes on with the reason of the failure. The
  // error row must hold the same full text as the record, so both places tell the user the same
  // thing.
  const std::string expected = "Stopped locally. Harborkeep could not confirm remote upload cleanup: ";
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->substr(0, expected.size()), expected);
  auto rows = store()->errors_for_transfer(r.id).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error_kind, "remote_cancel_failed");
  EXPECT_EQ(rows[0].attempt, 1u);
  EXPECT_EQ(rows[0].message, *after.error);
  EXPECT_NE(capture.text().find("local cancellation succeeded but remote upload cleanup failed"), std::string::npos);
}

// The state is stored before the partial is cleaned up. When the clean-up fails, cancel answers
// the error but the transfer is cancelled all the same, so its task stops even though the file is
// still there.
TEST_F(EngineTest, CancelOfADownloadRemovesItsPartial) {
  auto pipeline = std::make_shared<PartCleaningDownloads>();
  auto r = save(sample_record(TransferKind::Download, PersistedTransferState::Running));
  auto without = run(engine().cancel(r.id));
  ASSERT_FALSE(without) << "the partial cannot be removed without the download side";
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Cancelled);

  engine().set_download_pipeline(pipeline);
  auto r2 = save(sample_record(TransferKind::Download, PersistedTransferState::Paused));
  ASSERT_TRUE(run(engine().cancel(r2.id)));
  // The list names the second download alone. The first was cancelled before this pipeline was
  // installed, and nothing goes back to clean up after it.
  EXPECT_EQ(pipeline->cleaned, std::vector<std::string>{r2.id + ":cancelled"});
}

}  // namespace
}  // namespace tessellane::engine::testing
