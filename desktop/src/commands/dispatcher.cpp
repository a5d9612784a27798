/*
 * Looks up a named call in a fixed table, gives it a context and runs its handler in one of three
 * places: as a task on the executor, on a single command thread, or on the calling thread. Each
 * handler's outcome passes through deliver, which sends the answer or logs and sends the error.
 * Calls share one Shared object, which holds the environment, the state lock and the listings. The
 * state is fetched once per call, before the handler starts, so it must be registered before
 * commands that take it can run.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/post.hpp>

#include "commands/command_impl.hpp"
#include "commands/listings.hpp"
#include "log.hpp"
#include "runtime/task.hpp"

namespace tessellane::commands {

namespace {

// One row of the table. Exactly one of the two handler pointers is set, and mode tells which:
// async for RunMode::Async, sync for the other two. The builders below keep that pairing.
struct Entry {
  std::string_view name;
  RunMode mode;
  bool takes_state;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
  // A synchronous command that reaches only the engine and the store, never
  // GTK or the desktop: it runs on the dispatcher's command thread.
  bool off_main = false;
};

constexpr Entry A(std::string_view n, bool st, AsyncHandler h) { return Entry{n, RunMode::Async, st, nullptr, h}; }
constexpr Entry S(std::string_view n, bool st, SyncHandler h) { return Entry{n, RunMode::Sync, st, h, nullptr}; }
// Runs just as S does, since dispatch tests only for Async; the difference shows in what
// Dispatcher::table reports.
constexpr Entry I(std::string_view n, bool st, SyncHandler h) { return Entry{n, RunMode::Inline, st, h, nullptr}; }
// Meant for rows built with S or I. On an Async row the mark would do nothing, because dispatch
// handles those before it looks at off_main.
constexpr Entry Q(Entry e) {
  e.off_main = true;
  return e;
}

// The command table, in the order the web UI's documentation lists it.
const std::array kEntries = {
    A("login", true, cmd_login),
    A("verify_2fa", true, cmd_verify_2fa),
    A("logout", true, cmd_logout),
    A("resolve_link", true, cmd_resolve_link),
    A("login_link", true, cmd_login_link),
    A("create_room_session", true, cmd_create_room_session),
    A("health", true, cmd_health),
    A("restore_session", true, cmd_restore_session),
    A("claim_glimmerhold_launch", true, cmd_claim_glimmerhold_launch),
    S("current_glimmerhold_claim", true, cmd_current_glimmerhold_claim),
    S("get_backend_settings", true, cmd_get_backend_settings),
    A("set_backend_settings", true, cmd_set_backend_settings),
    A("list_rooms", true, cmd_list_rooms),
    A("list_files", true, cmd_list_files),
    A("list_manifest", true, cmd_list_manifest),
    I("cancel_listing", false, cmd_cancel_listing),
    S("pick_upload_files", false, cmd_pick_upload_files),
    S("pick_upload_folders", false, cmd_pick_upload_folders),
    A("enqueue_upload", true, cmd_enqueue_upload),
    A("enqueue_upload_many", true, cmd_enqueue_upload_many),
    A("enqueue_download", true, cmd_enqueue_download),
    S("download_check_status", true, cmd_download_check_status),
    Q(S("queue_status", true, cmd_queue_status)),
    Q(S("pause_transfer", true, cmd_pause_transfer)),
    Q(S("resume_transfer", true, cmd_resume_transfer)),
    A("cancel_transfer", true, cmd_cancel_transfer),
    Q(S("pause_job", true, cmd_pause_job)),
    Q(S("resume_job", true, cmd_resume_job)),
    A("cancel_job", true, cmd_cancel_job),
    A("cancel_all_transfers", true, cmd_cancel_all_transfers),
    A("retry_all_failed", true, cmd_retry_all_failed),
    Q(S("get_transfer_errors", true, cmd_get_transfer_errors)),
    A("clear_completed_transfers", true, cmd_clear_completed_transfers),
    Q(I("get_transfer_settings", true, cmd_get_transfer_settings)),
    Q(S("set_transfer_settings", true, cmd_set_transfer_settings)),
    Q(S("get_global_bandwidth_limit", true, cmd_get_global_bandwidth_limit)),
    Q(S("set_global_bandwidth_limit", true, cmd_set_global_bandwidth_limit)),
    Q(I("get_network_status", true, cmd_get_network_status)),
    A("check_for_updates", true, cmd_check_for_updates),
    A("install_update", true, cmd_install_update),
    S("get_log_path", false, cmd_get_log_path),
    S("reveal_log_folder", false, cmd_reveal_log_folder),
    I("reveal_in_finder", false, cmd_reveal_in_finder),
    S("pick_download_directory", false, cmd_pick_download_directory),
    S("default_download_directory", false, cmd_default_download_directory),
    S("test_notification", false, cmd_test_notification),
    S("notify_transfer_complete", false, cmd_notify_transfer_complete),
    I("notify_transfer_failed", false, cmd_notify_transfer_failed),
    I("is_autostart_enabled", false, cmd_is_autostart_enabled),
    S("set_autostart_enabled", false, cmd_set_autostart_enabled),
    S("current_deep_link_intents", false, cmd_current_deep_link_intents),
    S("set_close_behavior", false, cmd_set_close_behavior),
    S("get_close_behavior", false, cmd_get_close_behavior),
    I("add_watch", true, cmd_add_watch),
    S("update_watch", true, cmd_update_watch),
    S("remove_watch", true, cmd_remove_watch),
    S("pick_watch_folder", false, cmd_pick_watch_folder),
    A("sync_now", true, cmd_sync_now),
    S("sync_status", true, cmd_sync_status),
    S("list_conflicts", true, cmd_list_conflicts),
    S("resolve_conflict", true, cmd_resolve_conflict),
    S("build_support_bundle_cmd", true, cmd_build_support_bundle_cmd),
    S("get_report", true, cmd_get_report),
    S("list_transfer_records", true, cmd_list_transfer_records),
    S("export_report_json", true, cmd_export_report),
    S("export_report_csv", true, cmd_export_report),
    S("get_daily_bandwidth", true, cmd_get_daily_bandwidth),
    A("get_preview_url", true, cmd_get_preview_url),
    A("rename_file", true, cmd_rename_file),
};
// The array takes its size from the rows, so adding or dropping a command stops the build until
// this count is changed with it.
static_assert(kEntries.size() == 69);

const Entry* find_entry(std::string_view name) {
  // The shortest name is "login" with 5 characters, and the longest, such as
  // "get_global_bandwidth_limit", have 26. A new command outside this range would never be found
  // unless the bounds are widened.
  if (name.size() < 5 || name.size() > 26) return nullptr;
  for (const auto& e : kEntries) {
    if (e.name.size() == name.size() && e.name == name) return &e;
  }
  return nullptr;
}

// Compact text with non-ASCII characters left as they are. Invalid UTF-8 is replaced instead of
// making dump throw, so a stray byte in a file name cannot cost the whole answer.
std::string json_text(const auto& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A command's failure goes to the page and, whole, to the log: the page
// may show a long text cut short. A listing the page cancelled ended as it
// asked, which is no fault.
void refuse_call(const shell::CommandReply& reply, std::string text) {
  // A cancelled listing is known by its text alone, so listings must end with exactly
  // kListingCancelled to stay out of the warnings.
  if (text == kListingCancelled) {
    log::debug(kCommandsTarget, "command cancelled by the page", {{"command", reply.command()}});
  } else {
    log::warn(kCommandsTarget, "command failed", {{"command", reply.command()}, {"error", text}});
  }
  // Moved only here, after the log has used the text.
  reply.fail(std::move(text));
}

void deliver(const shell::CommandReply& reply, Outcome outcome) {
  if (outcome) {
    reply.ok_text(std::move(outcome->text));
  } else {
    refuse_call(reply, std::move(outcome).error());
  }
}

// Runs a synchronous command's body; a body that throws fails its call
// instead of taking its thread down.
void run_sync(const Entry& entry, const Ctx& ctx, const shell::CommandReply& reply) {
  try {
    deliver(reply, entry.sync(ctx));
  } catch (const std::exception& e) {
    refuse_call(reply, fmt::format("command {} failed: {}", entry.name, e.what()));
  }
}

// Takes its parameters by value because the coroutine can still be running after dispatch has
// returned, when references to dispatch's locals would dangle.
boost::asio::awaitable<void> run_async(AsyncHandler handler, Ctx ctx, shell::CommandReply reply) {
  Outcome out = co_await handler(std::move(ctx));
  deliver(reply, std::move(out));
}

}  // namespace

Answer Answer::of(const Json& value) { return Answer{json_text(value)}; }
Answer Answer::of(const nlohmann::ordered_json& value) { return Answer{json_text(value)}; }

// Hands out shared ownership, so the engine stays alive for as long as the caller holds the
// result.
Result<std::shared_ptr<TransferEnginePort>> engine_of(const AppState& state) {
  if (!state.engine) return fail(CoreError::state("transfer engine is not running"));
  return state.engine;
}

Dispatcher::Shared::Shared() : listings(std::make_shared<Listings>()) {}

// The pool has exactly one thread. The arrival order of the queue commands rests on that, and a
// second thread would let a pause and a resume overtake each other.
Dispatcher::Dispatcher(CommandEnvironment env)
    : s_(std::make_shared<Shared>()), command_thread_(std::make_unique<boost::asio::thread_pool>(1)) {
  s_->env = std::move(env);
}

// Waits only for the command thread. Tasks already spawned on the executor are not waited for;
// their Ctx shares s_, so Shared can outlive the dispatcher.
Dispatcher::~Dispatcher() {
  // Calls not yet started are dropped (each answers "ended without an
  // answer"); the one running finishes first.
  command_thread_->stop();
  command_thread_->join();
}

// Takes the same lock as Shared::state(), so a call sees either the old state or the new one.
// Calls that already fetched their state keep it.
void Dispatcher::set_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(s_->state_mu);
  s_->env.state = std::move(state);
}

// The desktop handlers read env.desktop without this lock, so the registration has to come before
// the first call.
void Dispatcher::set_desktop(std::shared_ptr<DesktopFacilities> desktop) {
  std::lock_guard lock(s_->state_mu);
  s_->env.desktop = std::move(desktop);
}

// Built once, on first use. The names are views of the string literals in kEntries and stay valid
// for the whole run.
const std::vector<CommandInfo>& Dispatcher::table() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& e : kEntries) out.push_back(CommandInfo{e.name, e.mode});
    return out;
  }();
  return infos;
}

// False means only that the name is unknown and the reply was left untouched. For a known command
// the result is true even when the call is refused, because the reply has then been used or handed
// on.
bool Dispatcher::dispatch(std::string_view name, const nlohmann::json& args, const shell::CommandReply& reply) {
  const Entry* entry = find_entry(name);
  if (!entry) return false;
  // The context owns copies of the name and arguments, since the handler may run after the
  // caller's are gone. Its state stays null for commands that do not take it.
  Ctx ctx{s_, nullptr, std::string(entry->name), args};
  // Answers the call itself when the state is missing, so a false result means return without
  // replying again. It writes into ctx by reference and must run before ctx is moved away.
  auto obtain_state = [&]() -> bool {
    if (!entry->takes_state) return true;
    ctx.state = s_->state();
    if (ctx.state) return true;
    reply.fail(fmt::format(
        "command {} needs the application state `state`, which is not registered yet; try again once the program "
        "has started",
        entry->name));
    return false;
  };
  if (entry->mode == RunMode::Async) {
    // Without an executor there is nowhere to run the task, so the call fails at once instead of
    // staying unanswered.
    if (!s_->env.executor) {
      reply.fail(fmt::format("command {} cannot run: the run time is not available", entry->name));
      return true;
    }
    if (!obtain_state()) return true;
    runtime::spawn(s_->env.executor, run_async(entry->async, std::move(ctx), reply), std::string(entry->name));
    return true;
  }
  if (!obtain_state()) return true;
  // The entry pointer may be captured as it is, because kEntries lives as long as the program. The
  // context is moved and the reply copied into the posted work.
  if (entry->off_main) {
    // One thread, so these calls still run one at a time in arrival order.
    boost::asio::post(*command_thread_, [entry, ctx = std::move(ctx), reply] { run_sync(*entry, ctx, reply); });
    return true;
  }
  // The remaining commands run here on the caller's thread and are answered before dispatch
  // returns, so a slow handler holds up that thread.
  run_sync(*entry, ctx, reply);
  return true;
}

}  // namespace tessellane::commands
