// Session commands, browsing and the server change through the dispatcher,
// by name with JSON, against the development backend over loopback.
#include <fstream>

#include "checked.hpp"
#include "fixture.hpp"

namespace tessellane::commands::test {
namespace {

using SessionFlows = CommandsFixture;

// AuthState is a variant, and a link session (RoomScoped) gives false here just as SignedOut does.
// This asks for an account session, not for being signed in at all.
bool has_account_session(const api::AuthState& s) { return std::holds_alternative<api::AccountSession>(s); }

// A stand-in engine over the real state file: requeue is the store's claim,
// and the calls are recorded. Enough for the commands' own choices.
class StoreEngine final : public TransferEnginePort {
 public:
  // The store is shared with the test, so records the test saves are the ones the engine reads,
  // and the engine's writes show up when the test loads them again.
  explicit StoreEngine(std::shared_ptr<state::StateStore> store) : store_(std::move(store)) {}
  // The jobs and the transfers are two separate reads, and the first one to fail decides the
  // error.
  Result<QueueStatus> queue_status() const override {
    auto jobs = store_->list_transfer_jobs();
    if (!jobs) return fail(jobs.error());
    auto transfers = store_->list_transfers();
    if (!transfers) return fail(transfers.error());
    return QueueStatus{*jobs, *transfers};
  }
  Result<void> pause(const std::string&) const override { return {}; }
  Result<void> resume(const std::string&) const override { return {}; }
  // The id is recorded before the lookup, so cancelled also counts attempts on unknown ids. A
  // failed load and a missing record both answer not_found. The id is taken by value so that the
  // coroutine owns its copy across suspension.
  boost::asio::awaitable<Result<void>> cancel(std::string id) const override {
    cancelled.push_back(id);
    auto r = store_->load_transfer(id);
    if (!r || !*r) co_return fail(CoreError::not_found());
    auto rec = **r;
    rec.state = state::PersistedTransferState::Cancelled;
    rec.updated_at.clear();
    co_return store_->save_transfer(rec);
  }
  // The attempt is recorded before the claim, so retried shows what the commands asked for even
  // when the store answers false.
  boost::asio::awaitable<Result<bool>> retry_transfer(state::TransferRecord record) const override {
    retried.push_back(record.id);
    co_return store_->claim_transfer_retry(record.id);
  }
  boost::asio::awaitable<Result<std::uint64_t>> retry_transfers(
      std::vector<state::TransferRecord> records) const override {
    // The size has to be read before the move below, which leaves the vector's contents
    // unspecified.
    batches.push_back(records.size());
    // The qualified name runs the port's own batch code instead of calling this override again.
    // That code reaches retry_transfer for the single records, which is how one batch of two also
    // leaves two ids in retried.
    co_return co_await TransferEnginePort::retry_transfers(std::move(records));
  }
  Result<std::uint64_t> clear_completed() const override { return 0; }
  TransferSettingsValue transfer_settings() const override { return {}; }
  TransferSettingsValue set_transfer_settings(TransferSettingsValue s) const override { return s; }
  std::optional<std::uint64_t> global_bandwidth_limit() const override { return std::nullopt; }
  void set_global_bandwidth_limit(std::optional<std::uint64_t>) const override {}
  // Single uploads fail here on purpose: the batch command is expected to go through
  // queue_upload_into_job, and taking this path instead would surface as a state error.
  boost::asio::awaitable<Result<QueuedUploadIds>> queue_upload(UploadRequestValue) const override {
    co_return fail(CoreError::state("not here"));
  }
  boost::asio::awaitable<Result<std::string>> queue_upload_into_job(UploadRequestValue request,
                                                                    std::string job_id) const override {
    // The refusal comes before anything is recorded, so a refused file uses up no transfer id. The
    // suffix test matches the name in whatever directory the test put it.
    if (request.path.ends_with("refused.mov")) co_return fail(CoreError::invalid_input("refused by the engine"));
    uploads.push_back(request);
    upload_jobs.push_back(job_id);
    // The number is the count after the push, so ids start at t-1 and run without gaps over the
    // accepted uploads.
    co_return "t-" + std::to_string(uploads.size());
  }
  Result<state::TransferJobRecord> create_transfer_job(state::TransferKind kind, std::string room, std::string label,
                                                       std::optional<std::string> dest,
                                                       std::optional<std::string> folder) const override {
    // The counter goes up before the save and never comes down, so it counts jobs asked for,
    // including those later removed from the store.
    state::TransferJobRecord job{"job-" + std::to_string(++jobs), kind, room, label, dest, folder, "", ""};
    // The job goes into the real store, so a test can check the folder it was saved with and
    // whether the command removed it again.
    if (auto r = store_->save_transfer_job(job); !r) return fail(r.error());
    return job;
  }
  // The ids are fixed and nothing is written to the store, and the jobs counter stays untouched. A
  // test using this can check the request and the answer, but will find no job record.
  boost::asio::awaitable<Result<DownloadQueued>> queue_download(DownloadRequestValue request) const override {
    downloads.push_back(request);
    co_return DownloadQueued{"job-1", {"t-1"}, {}};
  }

  // The port's methods are const, so the records they keep must be mutable. No lock guards them:
  // read them after the reply of the command that fills them has arrived.
  mutable std::vector<std::string> cancelled, retried;
  mutable std::vector<std::size_t> batches;  // the size of each retry_transfers call
  mutable std::vector<DownloadRequestValue> downloads;
  mutable std::vector<UploadRequestValue> uploads;
  // Filled together with uploads, so the same index in both gives an upload and the job it went
  // into.
  mutable std::vector<std::string> upload_jobs;
  mutable int jobs = 0;

 private:
  std::shared_ptr<state::StateStore> store_;
};

// Builds a record without saving it. Names derive from the id, so "i1" gives i1.mov and
// /tmp/i1.mov, and no such file is created. State and error are the two values the tests vary,
// because the restore and server change commands choose by them.
state::TransferRecord transfer(const std::string& id, state::PersistedTransferState st,
                               std::optional<std::string> error) {
  state::TransferRecord r;
  r.id = id;
  r.kind = state::TransferKind::Download;
  r.room_id = "room-aurora";
  r.file_name = id + ".mov";
  r.local_path = "/tmp/" + id + ".mov";
  r.total_bytes = 10;
  r.state = st;
  r.error = std::move(error);
  return r;
}

TEST_F(SessionFlows, TwoFactorSignInWithWrongAndRightCode) {
  // The right password alone must not sign in: the answer carries a pending token, and the auth
  // state is checked to hold no account session yet.
  const Reply first =
      call("login", {{"input", {{"email", "twofactor@tessellane.test"}, {"password", "demo-password"}}}});
  ASSERT_TRUE(first.ok) << first.text;
  const json v = first.value();
  EXPECT_EQ(v["requires2FA"], true);
  // This must stop the test on failure, since both verify_2fa calls below send this token back.
  ASSERT_TRUE(v["pendingToken"].is_string());
  // Key order is checked on the raw text, because comparing parsed JSON objects would not reveal
  // it.
  EXPECT_TRUE(first.text.starts_with(R"({"pendingToken":)")) << "keys in byte order: " << first.text;
  EXPECT_FALSE(has_account_session(io_.run(state_->api.auth_state())));

  const Reply wrong = call("verify_2fa", {{"input", {{"pendingToken", v["pendingToken"]}, {"code", "000000"}}}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.text, "server error 401: Invalid credentials: the two-factor code is not valid");

  // The same pending token is sent again after the wrong code, so a failed try must not use it up.
  const Reply right = call("verify_2fa", {{"input", {{"pendingToken", v["pendingToken"]}, {"code", "123456"}}}});
  ASSERT_TRUE(right.ok) << right.text;
  EXPECT_EQ(right.value()["user"]["email"], "twofactor@tessellane.test");
  EXPECT_EQ(right.value()["sessionStored"], true);
  EXPECT_TRUE(has_account_session(io_.run(state_->api.auth_state())));
  // Neither login nor verify_2fa was given a remember field here, yet the refresh token is stored:
  // leaving the field out counts as wanting to stay signed in.
  EXPECT_TRUE(secrets_->value(auth::kRefreshTokenEntry).has_value());
  // No token in any answer.
  EXPECT_EQ(right.text.find("Token"), std::string::npos);

  const Reply bad = call("login", {{"input", {{"email", "demo@tessellane.test"}, {"password", "nope"}}}});
  EXPECT_EQ(bad.text, "server error 401: Invalid credentials");
}

// "Keep me signed in" that the keyring cannot honour is said in the
// answer, so the page can tell the user the next start asks again; one the
// keyring has not answered yet (its password prompt open) is said to be on
// its way.
TEST_F(SessionFlows, SignInAnswerSaysWhetherTheSessionWasKept) {
  struct Case {
    const char* name;
    bool remember;
    bool keyring_refuses;
    bool keyring_silent;
    // A json value rather than a bool, because the answer has four forms: true, false, null when
    // keeping the session was not asked for, and the string "pending".
    json stored;
  };
  // The rows run in order against one fixture. The silent row has to stay last, because its stall
  // is lifted only at the end of the test and would hold for a row placed after it.
  const Case cases[] = {
      {"kept", true, false, false, true},
      {"keyring refuses", true, true, false, false},
      {"not asked", false, false, false, nullptr},
      {"keyring yet to answer", true, false, true, "pending"},
  };
  // The release sits in a destructor because a failing ASSERT returns from the test at once.
  // Without it the stalled store would stay stalled into the fixture's teardown.
  struct Release {
    auth::test::FakeSecretsStore& store;
    ~Release() { store.release(); }
  } release{*secrets_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyring_refuses) secrets_->fail_set(auth::kRefreshTokenEntry);
    if (c.keyring_silent) secrets_->stall();
    const Reply r =
        call("login",
             {{"input", {{"email", "demo@tessellane.test"}, {"password", "demo-password"}, {"remember", c.remember}}}});
    ASSERT_TRUE(r.ok) << r.text;
    // In the last row the store is still stalled at this point, so login has to answer without
    // waiting for the write to finish.
    EXPECT_EQ(r.value()["sessionStored"], c.stored) << r.text;
    EXPECT_TRUE(has_account_session(io_.run(state_->api.auth_state()))) << "signed in either way";
  }
}

TEST_F(SessionFlows, ShareLinksWithAndWithoutPassword) {
  const Reply resolved = call("resolve_link", {{"input", {{"link", "harbor-locked"}}}});
  ASSERT_TRUE(resolved.ok) << resolved.text;
  EXPECT_EQ(resolved.value()["requiresPassword"], true);
  EXPECT_TRUE(resolved.text.starts_with(R"({"canDownload":)")) << resolved.text;

  // A missing password and a wrong one get different texts, so the page can ask for a password in
  // the first case and report a mistake in the second.
  const Reply no_password = call("login_link", {{"input", {{"link", "harbor-locked"}}}});
  EXPECT_EQ(no_password.text, "server error 401: Password required");
  const Reply wrong = call("login_link", {{"input", {{"link", "harbor-locked"}, {"password", "x"}}}});
  EXPECT_EQ(wrong.text, "server error 401: Invalid password");
  const Reply ok = call("login_link", {{"input", {{"link", "harbor-locked"}, {"password", "harbor-pass"}}}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.value()["actor"]["roomId"], "room-harbor");
  EXPECT_EQ(ok.text.find("accessToken"), std::string::npos);
  // A link sign-in ends in a session limited to a room, not in an account session, so
  // has_account_session would be false here.
  EXPECT_TRUE(std::holds_alternative<api::RoomScoped>(io_.run(state_->api.auth_state())));

  const Reply open = call("login_link", {{"input", {{"link", "aurora-review"}}}});
  ASSERT_TRUE(open.ok) << open.text;
  // The request must carry the password key even though the caller gave none. back() picks the
  // latest login; the earlier ones in the same list were for the locked link, two of them with a
  // password, and would prove nothing.
  EXPECT_TRUE(backend().requests("/api/desktop-transfer/v1/auth/link/login").back()["json"].contains("password"));
  const Reply expired = call("resolve_link", {{"input", {{"link", "aurora-expired"}}}});
  EXPECT_EQ(expired.text, "server error 404: Link not found or expired");

  const Reply health = call("health");
  ASSERT_TRUE(health.ok) << health.text;
  EXPECT_EQ(health.value()["ok"], true);

  const Reply room = call("create_room_session", {{"input", {{"roomId", "room-aurora"}}}});
  ASSERT_TRUE(room.ok) << room.text;
  EXPECT_EQ(room.value()["room"]["roomId"], "room-aurora");
  // A room id of ".." would act as a step up if it were placed in a URL path, so it has to be
  // refused. The "." in the browsing test is the same rule.
  EXPECT_EQ(call("create_room_session", {{"input", {{"roomId", ".."}}}}).ok, false);
}

TEST_F(SessionFlows, BrowsingWithPagingAndManifest) {
  ASSERT_TRUE(sign_in_demo().ok);
  const Reply rooms = call("list_rooms");
  ASSERT_TRUE(rooms.ok) << rooms.text;
  EXPECT_EQ(rooms.value()["rooms"].size(), 3u);

  const Reply page2 = call("list_files", {{"input", {{"roomId", "room-aurora"}, {"page", 2}, {"pageSize", 10}}}});
  ASSERT_TRUE(page2.ok) << page2.text;
  // Unlike the login answer, this one is not in byte order: sorted keys would put "files" before
  // "room". Raw text is needed to see the difference.
  EXPECT_TRUE(page2.text.starts_with(R"({"room":)")) << "declared order: " << page2.text.substr(0, 40);
  EXPECT_EQ(page2.value()["files"].size(), 10u);
  EXPECT_EQ(page2.value()["pagination"]["page"], 2);
  // The latest recorded request is read, so this has to come before another list_files call for
  // the same room.
  const auto sent = backend().requests("/api/desktop-transfer/v1/rooms/room-aurora/files").back();
  EXPECT_EQ(sent["query"], "page=2&pageSize=10");

  // list_manifest takes its arguments at the top level, not wrapped in "input" as list_files does.
  const Reply manifest = call("list_manifest", {{"roomId", "room-aurora"}, {"folder", "Footage"}});
  ASSERT_TRUE(manifest.ok) << manifest.text;
  const json m = manifest.value();
  EXPECT_EQ(m["files"].size(), 4u);
  std::set<std::string> paths;
  // insert gives false in second for a path already in the set, so a folder listed twice fails
  // here.
  for (const auto& f : m["folders"]) EXPECT_TRUE(paths.insert(f["path"].get<std::string>()).second);
  EXPECT_EQ(m["hasMore"], false);
  // A null folder means the whole room: 36 files, against 4 for Footage alone.
  const Reply whole = call("list_manifest", {{"roomId", "room-aurora"}, {"folder", nullptr}});
  ASSERT_TRUE(whole.ok);
  EXPECT_EQ(whole.value()["files"].size(), 36u);

  EXPECT_EQ(call("list_files", {{"input", {{"roomId", "."}}}}).ok, false);
  const Reply denied = call("list_files", {{"input", {{"roomId", "room-nope"}}}});
  EXPECT_EQ(denied.text, "not found");
}

TEST_F(SessionFlows, LogoutEndsTheSessionEvenWithoutSecretService) {
  ASSERT_TRUE(sign_in_demo().ok);
  // The failure is switched on after the sign-in, so that there is a session to end and only the
  // logout meets the broken store.
  secrets_->fail_everything();
  const Reply failing = call("logout");
  EXPECT_FALSE(failing.ok);
  EXPECT_TRUE(failing.text.starts_with("state error: security keychain read failed")) << failing.text;
  // Logout reports the keyring error and still ends the session in the client. Returning early on
  // that error would leave the user signed in.
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(io_.run(state_->api.auth_state())));

  // With no Secret Service at all nothing was stored: sign-out says ok and
  // restore says "not restored".
  secrets_available_ = false;
  ASSERT_TRUE(sign_in_demo().ok);
  const Reply out = call("logout");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.value(), json({{"ok", true}}));
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(io_.run(state_->api.auth_state())));
  // The whole object is compared, so an extra key such as an error text would fail the test too.
  EXPECT_EQ(call("restore_session").value(), json({{"restored", false}}));
}

TEST_F(SessionFlows, RestoreRequeuesExactlyTheInterruptedTransfers) {
  auto engine = std::make_shared<StoreEngine>(store_);
  state_->engine = engine;
  // Selection needs both this exact text and the Failed state. Of the five records, "near" differs
  // in its last character, "other" has another error and "paused" has the text but the wrong
  // state, which leaves i1 and i2.
  const std::string marker = "The app closed before this transfer finished. Retry to resume it.";
  ASSERT_TRUE(store_->save_transfer(transfer("i1", state::PersistedTransferState::Failed, marker)));
  ASSERT_TRUE(store_->save_transfer(transfer("i2", state::PersistedTransferState::Failed, marker)));
  ASSERT_TRUE(store_->save_transfer(transfer("near", state::PersistedTransferState::Failed,
                                             "The app closed before this transfer finished. Retry to resume it!")));
  ASSERT_TRUE(store_->save_transfer(transfer("other", state::PersistedTransferState::Failed, "network error: x")));
  ASSERT_TRUE(store_->save_transfer(transfer("paused", state::PersistedTransferState::Paused, marker)));

  // Nothing stored: not restored, and nothing requeued.
  EXPECT_EQ(call("restore_session").value(), json({{"restored", false}}));
  EXPECT_TRUE(engine->retried.empty());

  ASSERT_TRUE(sign_in_demo(true).ok);
  // Only the client's session in memory is dropped; the stored refresh token stays. That puts the
  // app where a fresh start would find it.
  io_.run(state_->api.clear_auth());
  const Reply restored = call("restore_session");
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(restored.value(), json({{"email", "demo@tessellane.test"},
                                    {"restored", true},
                                    {"resumedTransfers", 2},
                                    {"sessionType", "account"}}));
  // Sorted first because the order in which the transfers are retried is not part of what is
  // checked.
  std::sort(engine->retried.begin(), engine->retried.end());
  EXPECT_EQ(engine->retried, (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(engine->batches, (std::vector<std::size_t>{2})) << "all interrupted transfers in one batch";
  const auto near = found(store_->load_transfer("near"));
  ASSERT_TRUE(near);
  EXPECT_EQ(near->state, state::PersistedTransferState::Failed);

  // A second restore finds no marker left.
  const Reply again = call("restore_session");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.value()["resumedTransfers"], 0);

  // The backend unreachable: the error text, the stored token kept.
  backend().fault({{"pathPrefix", "/api/desktop-transfer/v1/auth/refresh"},
                   {"action", "status"},
                   {"status", 503},
                   {"body", {{"message", "down"}}}});
  const Reply down = call("restore_session");
  EXPECT_EQ(down.text, "server error 503: down");
  // A server that is down says nothing about whether the token is still valid. Deleting it on a
  // 503 would force a new sign-in after a passing outage.
  EXPECT_TRUE(secrets_->value(auth::kRefreshTokenEntry).has_value());
}

TEST_F(SessionFlows, LaunchClaimKeepsSummaryAndRefusesOtherOrigins) {
  auto engine = std::make_shared<StoreEngine>(store_);
  state_->engine = engine;
  EXPECT_EQ(call("current_glimmerhold_claim").text, "null");
  // Both fields are blank here and the server is the one named, which fixes the order of the
  // checks. Whitespace alone counts as empty.
  EXPECT_EQ(call("claim_glimmerhold_launch", {{"input", {{"server", "  "}, {"launchToken", " "}}}}).text,
            "server is required");
  EXPECT_EQ(call("claim_glimmerhold_launch", {{"input", {{"server", backend().origin()}, {"launchToken", "\n"}}}}).text,
            "launchToken is required");
  const Reply other = call("claim_glimmerhold_launch",
                           {{"input", {{"server", "http://localhost:1"}, {"launchToken", "launch-aurora-day1"}}}});
  EXPECT_EQ(other.text, "invalid input: This link targets http://localhost:1, but Glimmerhold is connected to " +
                            backend().origin() + ". Change Connection settings before opening it");
  // The refusal has to come before any exchange: the launch token must not be sent to the
  // connected backend when the link names another server.
  EXPECT_TRUE(backend().requests("/api/desktop-transfer/v1/auth/glimmerhold").empty());

  // The spaces and the trailing slash are there to show that the server is normalised before it is
  // compared with the connected origin.
  const Reply claimed = call("claim_glimmerhold_launch", {{"input",
                                                           {{"server", " " + backend().origin() + "/ "},
                                                            {"launchToken", "launch-aurora-day1"},
                                                            {"destinationDir", "~/Claimed"}}}});
  ASSERT_TRUE(claimed.ok) << claimed.text;
  const json c = claimed.value();
  EXPECT_EQ(c["jobId"], "job-1");
  EXPECT_EQ(c["transferIds"], json({"t-1"}));
  EXPECT_EQ(c["claim"]["mediaIds"], json({"med-aur-002", "med-aur-003", "med-aur-004"}));
  EXPECT_EQ(claimed.text.find("accessToken"), std::string::npos);
  ASSERT_EQ(engine->downloads.size(), 1u);
  // The leading "~" is expanded to the fixture's home directory before the engine sees the
  // request, so the engine gets a full path.
  EXPECT_EQ(engine->downloads[0].destination_dir, (dir_ / "home" / "Claimed").string());
  EXPECT_EQ(engine->downloads[0].room_id, "room-aurora");
  EXPECT_TRUE(secrets_->value(auth::kGlimmerholdSessionEntry).has_value());

  const Reply current = call("current_glimmerhold_claim");
  ASSERT_TRUE(current.ok);
  EXPECT_TRUE(current.text.starts_with(R"({"roomId":"room-aurora","reviewRoomId":)")) << current.text;

  // The stored launch session comes back at the next start.
  io_.run(state_->api.clear_auth());
  const Reply restored = call("restore_session");
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(restored.value()["sessionType"], "link");
  EXPECT_EQ(restored.value()["roomId"], "room-aurora");
  // A link session belongs to no account, so the key is left out entirely rather than sent as
  // null.
  EXPECT_FALSE(restored.value().contains("email"));

  ASSERT_TRUE(call("logout").ok);
  // Logout has to drop the claim along with the session, or the page would still show a launch it
  // can no longer use.
  EXPECT_EQ(call("current_glimmerhold_claim").text, "null");
}

TEST_F(SessionFlows, ServerChangeCancelsUnfinishedTransfersAndSignsOut) {
  auto engine = std::make_shared<StoreEngine>(store_);
  state_->engine = engine;
  using S = state::PersistedTransferState;
  // One transfer for each of six states. The first element spells out std::pair so that the list's
  // type can be deduced; the others convert to it.
  for (auto [id, st] : {std::pair{"q", S::Queued},
                        {"r", S::Running},
                        {"p", S::Paused},
                        {"f", S::Failed},
                        {"c", S::Completed},
                        {"x", S::Cancelled}}) {
    ASSERT_TRUE(store_->save_transfer(transfer(id, st, std::nullopt)));
  }
  ASSERT_TRUE(sign_in_demo().ok);

  // Same origin (trailing slash, spaces): file rewritten, nothing cancelled.
  const Reply same = call("set_backend_settings", {{"input", {{"serverUrl", " " + backend().origin() + "/ "}}}});
  ASSERT_TRUE(same.ok) << same.text;
  // The answer gives the origin without the spaces and slash that were typed, and the full text
  // also pins the order of the keys.
  EXPECT_EQ(same.text, R"({"serverUrl":")" + backend().origin() +
                           R"(","defaultServerUrl":"https://files.tessellane.test","isDefault":false})");
  EXPECT_TRUE(engine->cancelled.empty());
  EXPECT_TRUE(has_account_session(io_.run(state_->api.auth_state())));
  EXPECT_TRUE(fs::exists(dir_ / "state" / "backend-settings.json"));
  EXPECT_TRUE(origins_changed().empty()) << "the same origin is no change of server";

  EXPECT_EQ(call("set_backend_settings", {{"input", {{"serverUrl", "  "}}}}).text, "Backend URL is required.");
  EXPECT_EQ(call("set_backend_settings", {{"input", {{"serverUrl", "http://example.com"}}}}).text,
            "Backend URL must use HTTPS outside this computer.");

  // Two changes at once run one after the other: cancels happen once.
  auto p1 = std::make_shared<std::promise<Reply>>();
  // Sharing the promises keeps each alive as long as its callback and lets the lambdas be copied,
  // which a captured promise would prevent. A second reply to one command would make set_value
  // throw.
  auto p2 = std::make_shared<std::promise<Reply>>();
  shell::CommandReply r1("set_backend_settings", [p1](bool ok, std::string t) { p1->set_value({ok, t}); });
  shell::CommandReply r2("set_backend_settings", [p2](bool ok, std::string t) { p2->set_value({ok, t}); });
  const json to_default = {{"input", {{"serverUrl", "https://files.tessellane.test"}}}};
  // Both go straight to the dispatcher before either future is waited on, so they can overlap.
  // Using call would finish the first change before the second began.
  dispatcher_->dispatch("set_backend_settings", to_default, r1);
  dispatcher_->dispatch("set_backend_settings", to_default, r2);
  const Reply a = p1->get_future().get();
  const Reply b = p2->get_future().get();
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_TRUE(b.ok) << b.text;
  auto sorted = engine->cancelled;
  std::sort(sorted.begin(), sorted.end());
  // Failed counts as unfinished since it could still be retried, so four of the six are cancelled
  // and "c" and "x" are left alone. If both changes had cancelled, ids would appear twice.
  EXPECT_EQ(sorted, (std::vector<std::string>{"f", "p", "q", "r"}));
  // The page's policy follows the new origin once the client uses it: the
  // first change reports it, the second finds it in force already.
  EXPECT_EQ(origins_changed(), std::vector<std::string>{"https://files.tessellane.test"});
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(io_.run(state_->api.auth_state())));
  // The refresh token belongs to the old server, so it has to go with the session; otherwise the
  // next restore would offer it to the new one.
  EXPECT_FALSE(secrets_->value(auth::kRefreshTokenEntry).has_value());
  EXPECT_EQ(call("get_backend_settings").value(), json({{"defaultServerUrl", "https://files.tessellane.test"},
                                                        {"isDefault", true},
                                                        {"serverUrl", "https://files.tessellane.test"}}));
  const auto completed = found(store_->load_transfer("c"));
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->state, S::Completed);
}

TEST_F(SessionFlows, UploadBatchQueuesAdmittedFilesIntoOneJob) {
  auto engine = std::make_shared<StoreEngine>(store_);
  state_->engine = engine;
  fs::create_directories(dir_ / "Day1" / "A");
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the command looks at file sizes.
  std::ofstream(dir_ / "Day1" / "b.mov") << "bb";
  std::ofstream(dir_ / "Day1" / "A" / "c.mov") << "cc";
  std::ofstream(dir_ / "Day1" / "empty.mov");
  std::ofstream(dir_ / "Day1" / "refused.mov") << "x";
  const Reply r =
      call("enqueue_upload_many",
           {{"input",
             {{"roomId", "room-aurora"}, {"paths", {(dir_ / "Day1").string()}}, {"folderPath", "Project X\\Day 2"}}}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.text.starts_with(R"({"failed":[)")) << r.text;
  const json v = r.value();
  EXPECT_EQ(v["label"], "Day1");
  EXPECT_EQ(v["jobId"], "job-1");
  ASSERT_EQ(v["queued"].size(), 2u);
  // The target is the normalised folder, then the name of the dropped directory, then the path
  // inside it: "Project X/Day 2" + "Day1" + "A". The file in A comes before b.mov, and so gets
  // t-1.
  EXPECT_EQ(v["queued"][0], json({{"folderPath", "Project X/Day 2/Day1/A"},
                                  {"path", (dir_ / "Day1" / "A" / "c.mov").string()},
                                  {"transferId", "t-1"}}));
  EXPECT_EQ(v["queued"][1]["folderPath"], "Project X/Day 2/Day1");
  // The two failures have different sources: the command itself turns away the empty file, while
  // the other text comes from the engine. Neither makes the whole call fail.
  EXPECT_EQ(
      v["failed"],
      json::array({json{{"error", "Empty files cannot be uploaded."}, {"path", (dir_ / "Day1" / "empty.mov").string()}},
                   json{{"error", "invalid input: refused by the engine"},
                        {"path", (dir_ / "Day1" / "refused.mov").string()}}}));
  // The job keeps the folder as typed; each file its normalised folder.
  const auto job = found(store_->load_transfer_job("job-1"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->folder_path, "Project X\\Day 2");
  EXPECT_EQ(engine->upload_jobs, (std::vector<std::string>{"job-1", "job-1"}));

  // Nothing queued: the job is removed, its id still answered.
  const Reply none =
      call("enqueue_upload_many",
           {{"input",
             {{"roomId", "room-aurora"},
              {"paths", {(dir_ / "Day1" / "empty.mov").string(), (dir_ / "Day1" / "refused.mov").string()}},
              {"label", "   "}}}});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.value()["jobId"], "job-2");
  // A label of spaces counts as none, and with two paths given the label is made from their
  // number.
  EXPECT_EQ(none.value()["label"], "2 files");
  EXPECT_EQ(none.value()["queued"], json::array());
  const auto removed = store_->load_transfer_job("job-2");
  // The load itself must succeed and come back empty. Checking only for a missing job would let a
  // store error pass as a removal.
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(*removed);

  EXPECT_EQ(call("enqueue_upload_many", {{"input", {{"roomId", "r"}, {"paths", {" ", ""}}}}}).text,
            "No upload files were provided.");
  // Blank paths are dropped before a job is made. The count stays at the two jobs from the calls
  // above; a job created and then removed would have made it three.
  EXPECT_EQ(engine->jobs, 2);
}

}  // namespace
}  // namespace tessellane::commands::test
