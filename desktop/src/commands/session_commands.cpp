// Sign-in, share links, room sessions, health, restore, the launch claim,
// the backend address and room browsing.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "api/json_tree.hpp"
#include "api/record_fwd.hpp"
#include "backend_settings.hpp"
#include "commands/command_impl.hpp"
#include "commands/listings.hpp"
#include "log.hpp"
#include "url/backend_address.hpp"
#include "url/encoding.hpp"

namespace tessellane::commands {

namespace {

namespace fs = std::filesystem;

Json user_json(const std::optional<api::UserInfo>& user) { return api::to_json(user); }

// An absent value becomes JSON null, so its key is still written to the answer instead of being
// left out.
template <typename T>
Json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// An environment that sets no probe counts as having a keyring: this is true only when the probe
// exists and answers no. Callers use it to let a failed session step pass where it would otherwise
// be refused.
bool secrets_missing(const Ctx& ctx) { return ctx.env().secrets_available && !ctx.env().secrets_available(); }

// Whether "keep me signed in" took: null when it was not asked for (or the
// sign-in waits for its code), false when the keyring could not keep the
// session, so the page can tell the user the next start asks again, and
// "pending" while the keyring has not answered (a "session-saved" event
// tells the outcome once it does).
Json session_stored(auth::SessionStorage storage) {
  switch (storage) {
    case auth::SessionStorage::Stored: return true;
    case auth::SessionStorage::NotStored: return false;
    case auth::SessionStorage::Pending: return "pending";
    // Leaves the switch for the null at the end.
    case auth::SessionStorage::NotAsked: break;
  }
  return nullptr;
}

// Locks the summary's mutex itself, so a caller must not already hold it.
void clear_claim_summary(const AppState& state) {
  std::lock_guard lock(state.claim_summary->mutex);
  state.claim_summary->value.reset();
}

// isDefault is a plain string comparison, so the origin has to arrive in its normalized form.
// Callers pass either the result of normalize_backend_server_url or the string that
// write_persisted_backend_server_url gave back.
Answer backend_settings_answer(const Ctx& ctx, const std::string& origin) {
  nlohmann::ordered_json out;
  out["serverUrl"] = origin;
  out["defaultServerUrl"] = ctx.env().default_server_url;
  out["isDefault"] = origin == ctx.env().default_server_url;
  return Answer::of(out);
}

// Works on its own copy and removes every slash at the end, so a text made only of slashes comes
// back empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// An ordered_json keeps the keys in the order they are assigned here, so moving a line changes the
// text the page gets. The optional fields are written as null when absent.
nlohmann::ordered_json summary_ordered(const GlimmerholdClaimSummary& s) {
  nlohmann::ordered_json j;
  j["roomId"] = s.room_id;
  j["reviewRoomId"] = s.review_room_id;
  j["storageBackend"] = s.storage_backend ? nlohmann::ordered_json(*s.storage_backend) : nullptr;
  j["mediaIds"] = s.media_ids;
  j["label"] = s.label;
  j["folderPath"] = s.folder_path ? nlohmann::ordered_json(*s.folder_path) : nullptr;
  j["displayFolderPath"] = s.display_folder_path ? nlohmann::ordered_json(*s.display_folder_path) : nullptr;
  return j;
}

// Dumps the ordered form and parses it again, because the result has to be placed inside a Json
// tree. The list of fields thus stays in one place, summary_ordered.
Json summary_tree(const GlimmerholdClaimSummary& s) { return Json::parse(summary_ordered(s).dump()); }

// ---- account sign-in ----

boost::asio::awaitable<Outcome> cmd_login(Ctx ctx) {
  // Bad input is refused before auth is called. A sign-in that still needs its second step is
  // answered as a success too: the page reads requires2FA and passes pendingToken on to
  // cmd_verify_2fa.
  auto input = ctx.arguments().record<LoginInput>("input");
  if (!input) co_return refuse(input.error());
  auto signed_in = co_await ctx.state->auth.login(input->email, input->password, input->device_name, input->device_id,
                                                  input->remember);
  if (!signed_in) co_return refuse(signed_in.error().display());
  const auto& reply = signed_in->reply;
  Json out = Json::object();
  out["pendingToken"] = opt(reply.pending_token);
  out["requires2FA"] = opt(reply.requires_2fa);
  out["sessionStored"] = session_stored(signed_in->storage);
  out["user"] = user_json(reply.user);
  co_return Answer::of(out);
}

boost::asio::awaitable<Outcome> cmd_verify_2fa(Ctx ctx) {
  // The second step of a sign-in: the input carries the pending token from cmd_login's answer
  // along with the code. Device and remember are given again, as nothing here keeps them from the
  // first step. The answer has no pendingToken, since no further step follows.
  auto input = ctx.arguments().record<Verify2faInput>("input");
  if (!input) co_return refuse(input.error());
  auto signed_in = co_await ctx.state->auth.verify_2fa(input->pending_token, input->code, input->device_name,
                                                       input->device_id, input->remember);
  if (!signed_in) co_return refuse(signed_in.error().display());
  Json out = Json::object();
  out["sessionStored"] = session_stored(signed_in->storage);
  out["user"] = user_json(signed_in->reply.user);
  co_return Answer::of(out);
}

boost::asio::awaitable<Outcome> cmd_logout(Ctx ctx) {
  // The result is kept and looked at only after the claim summary has been cleared, so a sign-out
  // that fails still leaves no claim behind for cmd_current_glimmerhold_claim to show.
  auto r = co_await ctx.state->auth.logout();
  {
    std::lock_guard lock(ctx.state->claim_summary->mutex);
    ctx.state->claim_summary->value.reset();
  }
  // Without a Secret Service nothing was ever stored: the local sign-out
  // is the whole sign-out.
  if (!r && !secrets_missing(ctx)) co_return refuse(r.error().display());
  co_return Answer::of(Json{{"ok", true}});
}

// ---- share links, room sessions, health ----

boost::asio::awaitable<Outcome> cmd_resolve_link(Ctx ctx) {
  auto input = ctx.arguments().record<LinkResolveInput>("input");
  if (!input) co_return refuse(input.error());
  auto reply = co_await ctx.state->auth.resolve_link(input->link);
  if (!reply) co_return refuse(reply.error().display());
  co_return Answer::of(api::to_json(*reply));
}

boost::asio::awaitable<Outcome> cmd_login_link(Ctx ctx) {
  auto input = ctx.arguments().record<LinkLoginInput>("input");
  if (!input) co_return refuse(input.error());
  auto reply = co_await ctx.state->auth.login_link(input->link, input->password);
  if (!reply) co_return refuse(reply.error().display());
  Json out = Json::object();
  // The fields are picked one by one, unlike in cmd_resolve_link, which passes its whole reply on.
  // A field added to the reply reaches the page only once it is also added here.
  out["actor"] = api::to_json(reply->actor);
  out["label"] = reply->label;
  out["storageBackend"] = opt(reply->storage_backend);
  co_return Answer::of(out);
}

boost::asio::awaitable<Outcome> cmd_create_room_session(Ctx ctx) {
  auto input = ctx.arguments().record<RoomSessionInput>("input");
  if (!input) co_return refuse(input.error());
  auto reply = co_await ctx.state->auth.create_room_session(input->room_id);
  if (!reply) co_return refuse(reply.error().display());
  Json out = Json::object();
  out["room"] = api::to_json(reply->room);
  co_return Answer::of(out);
}

boost::asio::awaitable<Outcome> cmd_health(Ctx ctx) {
  auto reply = co_await ctx.state->api.health();
  if (!reply) co_return refuse(reply.error().display());
  co_return Answer::of(api::to_json(*reply));
}

// ---- session restore ----

boost::asio::awaitable<std::uint64_t> resume_interrupted_transfers(std::shared_ptr<AppState> state) {
  // Retries the transfers that were cut off, once a session is back. Each failure on the way is
  // logged and returned as 0 resumed, so trouble with the queue does not turn a restored session
  // into an error.
  auto listed = state->store->list_transfers();
  if (!listed) {
    log::warn(kCommandsTarget, "could not inspect interrupted transfers after session restore",
              {{"error", listed.error().display()}});
    co_return 0;
  }
  std::set<std::string> ids;
  for (const auto& r : *listed) {
    // State and marker must both match. A transfer that failed for another reason, or with no
    // error text, is not picked up here.
    if (r.state == state::PersistedTransferState::Failed && r.error && *r.error == kInterruptedMarker) {
      ids.insert(r.id);
    }
  }
  // Leaves before the engine is asked for, so a start with nothing to resume logs no warning about
  // an engine that is not available.
  if (ids.empty()) co_return 0;
  auto engine = engine_of(*state);
  if (!engine) {
    log::warn(kCommandsTarget, "could not resume interrupted transfers after session restore",
              {{"error", engine.error().display()}});
    co_return 0;
  }
  // The second listing decides: a transfer retried or cleared meanwhile is
  // left alone.
  auto again = state->store->list_transfers();
  if (!again) {
    log::warn(kCommandsTarget, "could not resume interrupted transfers after session restore",
              {{"error", again.error().display()}});
    co_return 0;
  }
  std::vector<state::TransferRecord> taken;
  for (auto& r : *again) {
    // Takes a record only if it was in the first listing and can still be retried. With ids {a, b}
    // and b cleared in between, only a is taken; a transfer c interrupted since then is not in ids
    // and stays as it is.
    if (ids.contains(r.id) && is_retryable_transfer_record(r)) taken.push_back(std::move(r));
  }
  // All of them in one claim: the restore answers once the claim is
  // stored, while the transfers start behind it.
  auto requeued = co_await (*engine)->retry_transfers(std::move(taken));
  if (!requeued) {
    log::warn(kCommandsTarget, "could not resume interrupted transfers after session restore",
              {{"error", requeued.error().display()}});
    co_return 0;
  }
  log::info(kCommandsTarget, "resumed interrupted transfers after session restore", {{"resumed", *requeued}});
  // The number is the one the engine reports, not the size of the list handed to it.
  co_return *requeued;
}

boost::asio::awaitable<Outcome> cmd_restore_session(Ctx ctx) {
  // Tries the stored link session first and the account second. A link restore that fails is only
  // logged, and one that finds nothing is silent; both go on to the account. Interrupted transfers
  // are resumed after either kind succeeds, since they need a session to run under.
  auto restored = co_await ctx.state->auth.restore_glimmerhold_from_store();
  if (!restored) {
    log::warn(kCommandsTarget, "Glimmerhold scoped session restore failed", {{"error", restored.error().display()}});
  } else if (*restored) {
    const std::uint64_t n = co_await resume_interrupted_transfers(ctx.state);
    Json out = Json::object();
    out["label"] = (*restored)->label;
    out["restored"] = true;
    out["resumedTransfers"] = n;
    out["roomId"] = (*restored)->room_id;
    out["sessionType"] = "link";
    co_return Answer::of(out);
  }
  auto account = co_await ctx.state->auth.refresh_from_store();
  // An Unauthorized error means there is no account session to return to, which is answered as
  // restored false and not as an error. Other errors are refused, unless the keyring is missing.
  if (!account) {
    // Without a Secret Service nothing can have been stored.
    if (account.error().kind() == ErrorKind::Unauthorized || secrets_missing(ctx)) {
      co_return Answer::of(Json{{"restored", false}});
    }
    co_return refuse(account.error().display());
  }
  const std::uint64_t n = co_await resume_interrupted_transfers(ctx.state);
  Json out = Json::object();
  // The session can be back without user details; email is then null while restored stays true.
  out["email"] = account->user ? Json(account->user->email) : Json(nullptr);
  out["restored"] = true;
  out["resumedTransfers"] = n;
  out["sessionType"] = "account";
  co_return Answer::of(out);
}

// ---- launch claim ----

boost::asio::awaitable<Outcome> cmd_claim_glimmerhold_launch(Ctx ctx) {
  auto input = ctx.arguments().record<GlimmerholdClaimInput>("input");
  if (!input) co_return refuse(input.error());
  // Trimmed before the checks for empty, so a value of nothing but whitespace is refused here and
  // the claim is never sent.
  const std::string server(url::trim_unicode_whitespace(input->server));
  const std::string token(url::trim_unicode_whitespace(input->launch_token));
  if (server.empty()) co_return refuse("server is required");
  if (token.empty()) co_return refuse("launchToken is required");
  auto reply = co_await ctx.state->auth.claim_glimmerhold_launch(server, token);
  if (!reply) co_return refuse(reply.error().display());
  // The values are given by position and must follow the order of the members in
  // GlimmerholdClaimSummary. Two texts swapped by mistake could still compile.
  GlimmerholdClaimSummary summary{reply->room_id, reply->review_room_id, reply->storage_backend,    reply->media_ids,
                                  reply->label,   reply->folder_path,    reply->display_folder_path};
  {
    std::lock_guard lock(ctx.state->claim_summary->mutex);
    // Stores a copy, so the local summary can go into the answer after the awaits below without
    // taking the mutex again. Because this comes before the download part, a refusal further down
    // still leaves the claim readable through cmd_current_glimmerhold_claim.
    ctx.state->claim_summary->value = summary;
  }
  Json job_id = nullptr;
  Json transfer_ids = Json::array();
  std::vector<DownloadQueueFailureValue> failures;
  // When no download is asked for, or the claim names no media, the engine is not touched and the
  // answer has jobId null and an empty transferIds.
  if (input->enqueue_download && !reply->media_ids.empty()) {
    const auto fallback = default_download_directory_path(ctx.env().paths);
    fs::path destination = fallback;
    if (input->destination_dir) {
      auto resolved = normalize_user_path(*input->destination_dir, fallback, ctx.env().paths);
      if (!resolved) co_return refuse(resolved.error());
      destination = *resolved;
    }
    auto engine = engine_of(*ctx.state);
    if (!engine) co_return refuse(engine.error().display());
    // (Named first: GCC 12 mishandles a braced temporary handed to a coroutine.)
    DownloadRequestValue request{reply->room_id, reply->media_ids, destination.string(), reply->label, {}};
    auto queued = co_await (*engine)->queue_download(std::move(request));
    if (!queued) co_return refuse(queued.error().display());
    // The claim has taken effect whatever the batch came to: a batch of
    // which every file was refused is answered with its refusals and no
    // job, as the signed-in claim it is, not as an error.
    if (queued->job_id) job_id = *queued->job_id;
    transfer_ids = queued->transfer_ids;
    failures = std::move(queued->failures);
  }
  Json out = Json::object();
  out["claim"] = summary_tree(summary);
  // The files left out of the batch, each with its reason, as
  // enqueue_download lists them: only when there are any.
  if (!failures.empty()) out["failures"] = download_failures_json(failures);
  out["jobId"] = job_id;
  out["transferIds"] = transfer_ids;
  co_return Answer::of(out);
}

Outcome cmd_current_glimmerhold_claim(const Ctx& ctx) {
  // The lock is held until the return, so the summary is turned into JSON before a sign-out or
  // another claim can change it.
  std::unique_lock lock(ctx.state->claim_summary->mutex, std::try_to_lock);
  if (!lock.owns_lock()) lock.lock();
  if (!ctx.state->claim_summary->value) return Answer::null();
  return Answer::of(summary_ordered(*ctx.state->claim_summary->value));
}

// ---- backend address ----

Outcome cmd_get_backend_settings(const Ctx& ctx) {
  // The client's address is normalized before it is compared with the default and shown, so the
  // page sees the same form that cmd_set_backend_settings works with.
  auto origin = url::normalize_backend_server_url(ctx.state->api.server_url().href());
  if (!origin) return refuse(origin.error());
  return backend_settings_answer(ctx, *origin);
}

boost::asio::awaitable<Outcome> cmd_set_backend_settings(Ctx ctx) {
  auto input = ctx.arguments().record<BackendSettingsInput>("input");
  if (!input) co_return refuse(input.error());
  // Checked before the lock is taken, so an unusable address is refused without waiting for
  // another change and without touching transfers or session.
  auto origin = url::normalize_backend_server_url(input->server_url);
  if (!origin) co_return refuse(origin.error());
  auto& state = *ctx.state;
  // Two changes never interleave: the second sees the first one's origin.
  auto guard = co_await ctx.shared->server_change.lock();
  if (!guard) co_return refuse(guard.error().display());
  // Slashes at the end are ignored on both sides. Otherwise saving the current address again could
  // count as a change, which would cancel the transfers and sign the user out.
  const bool same = strip_trailing_slashes(*origin) == strip_trailing_slashes(state.api.server_url().href());
  if (same) {
    // The same address is still written to disk and the breaker is reset, but transfers, session
    // and claim stay as they are.
    auto written = app::write_persisted_backend_server_url(*origin, ctx.env().state_dir);
    if (!written) co_return refuse(written.error());
    co_await state.api.breaker().reset();
    co_return backend_settings_answer(ctx, *written);
  }
  if (state.engine) {
    // From here the server really changes. Transfers are cancelled first, while the client still
    // points at the old server and the session still exists; the session and claim go next, and
    // the address last. A refusal returns at once, and the steps already done are not undone.
    auto status = state.engine->queue_status();
    if (!status) co_return refuse(status.error().display());
    for (const auto& t : status->transfers) {
      // Only these two states are skipped, so failed transfers are cancelled along with the
      // waiting and running ones.
      if (t.state == state::PersistedTransferState::Completed || t.state == state::PersistedTransferState::Cancelled) {
        continue;
      }
      auto cancelled = co_await state.engine->cancel(t.id);
      if (!cancelled) co_return refuse(cancelled.error().display());
    }
  }
  auto cleared = co_await state.auth.clear_local_session();
  // As at sign-out, a missing keyring does not stop the change, since it cannot hold a session to
  // clear.
  if (!cleared && !secrets_missing(ctx)) co_return refuse(cleared.error().display());
  clear_claim_summary(state);
  // The file is written before the client is switched, so if the write fails the running client
  // still uses the old address. The string the write returns is what the client, the callback and
  // the answer all use.
  auto written = app::write_persisted_backend_server_url(*origin, ctx.env().state_dir);
  if (!written) co_return refuse(written.error());
  if (auto set = state.api.set_server_url(*written); !set) co_return refuse(set.error().display());
  // The callback is optional. It runs after the client has switched, so a listener that asks for
  // the address gets the new one.
  if (ctx.env().backend_origin_changed) ctx.env().backend_origin_changed(*written);
  // Failures counted against the old server should not hold back the first requests to the new
  // one.
  co_await state.api.breaker().reset();
  co_return backend_settings_answer(ctx, *written);
}

// ---- room browsing ----

boost::asio::awaitable<Outcome> cmd_list_rooms(Ctx ctx) {
  auto reply = co_await ctx.state->auth.list_rooms();
  if (!reply) co_return refuse(reply.error().display());
  // The answer is built from finished JSON text, with no tree in between; the two listing bodies
  // below do the same.
  co_return Answer{api::to_text(*reply)};
}

namespace {

// Context and input are taken by value because the coroutine has to own them across its
// suspensions.
boost::asio::awaitable<Outcome> list_files_body(Ctx ctx, ListFilesInput input) {
  auto reply = co_await ctx.state->auth.list_files(input.room_id, input.folder, input.query, input.page, input.page_size);
  if (!reply) co_return refuse(reply.error().display());
  co_return Answer{api::to_text(*reply)};
}

boost::asio::awaitable<Outcome> list_manifest_body(Ctx ctx, std::string room, std::optional<std::string> folder) {
  (void)co_await ctx.state->auth.refresh_account_from_store_if_not_room_scoped();
  // The account refresh before this is best effort: its result is dropped, and the page sees only
  // what the listing itself returns. That refresh is needed here because this call goes to the api
  // client directly and not through auth.
  auto reply = co_await ctx.state->api.list_manifest(std::move(room), std::move(folder));
  if (!reply) co_return refuse(reply.error().display());
  co_return Answer{api::to_text(*reply)};
}

}  // namespace

// Both listings run through the set of listings: a few at once, and the
// page may cancel one it no longer needs by the request id it gave it.
boost::asio::awaitable<Outcome> cmd_list_files(Ctx ctx) {
  auto args = ctx.arguments();
  auto input = args.record<ListFilesInput>("input");
  if (!input) co_return refuse(input.error());
  auto request_id = args.opt_text("requestId");
  if (!request_id) co_return refuse(request_id.error());
  // The listings and the executor are copied out before the call that moves ctx. C++ leaves the
  // order of evaluating arguments open, so reading them from ctx in that same call could find it
  // already moved from.
  auto listings = ctx.shared->listings;
  auto ex = ctx.env().executor;
  // Calling list_files_body only creates the coroutine. Its request starts when it is awaited,
  // which is left to run, so a listing can wait its turn.
  co_return co_await listings->run(ex, std::move(*request_id), list_files_body(std::move(ctx), std::move(*input)));
}

boost::asio::awaitable<Outcome> cmd_list_manifest(Ctx ctx) {
  auto args = ctx.arguments();
  auto room = args.text("roomId");
  if (!room) co_return refuse(room.error());
  auto folder = args.opt_text("folder");
  if (!folder) co_return refuse(folder.error());
  auto request_id = args.opt_text("requestId");
  if (!request_id) co_return refuse(request_id.error());
  // Copied out before ctx is moved, for the same reason as in cmd_list_files.
  auto listings = ctx.shared->listings;
  auto ex = ctx.env().executor;
  co_return co_await listings->run(ex, std::move(*request_id),
                                   list_manifest_body(std::move(ctx), std::move(*room), std::move(*folder)));
}

// Answers null whether or not a listing of that id was running.
Outcome cmd_cancel_listing(const Ctx& ctx) {
  auto request_id = ctx.arguments().text("requestId");
  if (!request_id) return refuse(request_id.error());
  // The id is the one the page gave as requestId when it started the listing.
  ctx.shared->listings->cancel(*request_id);
  return Answer::null();
}

}  // namespace tessellane::commands
