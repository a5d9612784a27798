// Internal to the command layer: the call context, answers and the
// handlers of every command group.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/mutex.hpp"

namespace tessellane::commands {

// A success answer as its JSON text: from a value tree (keys sorted) or an
// ordered value (keys in the order written).
struct Answer {
  std::string text;
  static Answer of(const Json& value);
  static Answer of(const nlohmann::ordered_json& value);
  static Answer null() { return Answer{"null"}; }
};

using Outcome = std::expected<Answer, std::string>;

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

class Listings;  // commands/listings.hpp, which needs Outcome from here

struct Dispatcher::Shared {
  Shared();  // in dispatcher.cpp, where Listings is complete

  CommandEnvironment env;
  std::mutex state_mu;
  // Server changes run one at a time.
  runtime::AsyncMutex server_change;
  // The page's listings: a few at once, each cancellable by its request id.
  std::shared_ptr<Listings> listings;

  std::shared_ptr<AppState> state() {
    std::lock_guard lock(state_mu);
    return env.state;
  }
};

// The context handed to a command body.
struct Ctx {
  std::shared_ptr<Dispatcher::Shared> shared;
  std::shared_ptr<AppState> state;  // set when the command takes it
  std::string command;
  Json args;

  Args arguments() const { return Args(command, args); }
  CommandEnvironment& env() const { return shared->env; }
};

using SyncHandler = Outcome (*)(const Ctx&);
using AsyncHandler = boost::asio::awaitable<Outcome> (*)(Ctx);

// ---- handlers, by group ----
#define TL_SYNC(name) Outcome name(const Ctx& ctx)
#define TL_ASYNC(name) boost::asio::awaitable<Outcome> name(Ctx ctx)

// session
TL_ASYNC(cmd_login);
TL_ASYNC(cmd_verify_2fa);
TL_ASYNC(cmd_logout);
TL_ASYNC(cmd_resolve_link);
TL_ASYNC(cmd_login_link);
TL_ASYNC(cmd_create_room_session);
TL_ASYNC(cmd_health);
TL_ASYNC(cmd_restore_session);
TL_ASYNC(cmd_claim_glimmerhold_launch);
TL_SYNC(cmd_current_glimmerhold_claim);
TL_SYNC(cmd_get_backend_settings);
TL_ASYNC(cmd_set_backend_settings);
TL_ASYNC(cmd_list_rooms);
TL_ASYNC(cmd_list_files);
TL_ASYNC(cmd_list_manifest);
TL_SYNC(cmd_cancel_listing);
// uploads and queue
TL_SYNC(cmd_pick_upload_files);
TL_SYNC(cmd_pick_upload_folders);
TL_ASYNC(cmd_enqueue_upload);
TL_ASYNC(cmd_enqueue_upload_many);
TL_ASYNC(cmd_enqueue_download);
TL_SYNC(cmd_download_check_status);
TL_SYNC(cmd_queue_status);
TL_SYNC(cmd_pause_transfer);
TL_SYNC(cmd_resume_transfer);
TL_ASYNC(cmd_cancel_transfer);
TL_SYNC(cmd_pause_job);
TL_SYNC(cmd_resume_job);
TL_ASYNC(cmd_cancel_job);
TL_ASYNC(cmd_cancel_all_transfers);
TL_ASYNC(cmd_retry_all_failed);
TL_SYNC(cmd_get_transfer_errors);
TL_ASYNC(cmd_clear_completed_transfers);
TL_SYNC(cmd_get_transfer_settings);
TL_SYNC(cmd_set_transfer_settings);
TL_SYNC(cmd_get_global_bandwidth_limit);
TL_SYNC(cmd_set_global_bandwidth_limit);
TL_SYNC(cmd_get_network_status);
TL_ASYNC(cmd_check_for_updates);
TL_ASYNC(cmd_install_update);
// desktop
TL_SYNC(cmd_get_log_path);
TL_SYNC(cmd_reveal_log_folder);
TL_SYNC(cmd_reveal_in_finder);
TL_SYNC(cmd_pick_download_directory);
TL_SYNC(cmd_default_download_directory);
TL_SYNC(cmd_test_notification);
TL_SYNC(cmd_notify_transfer_complete);
TL_SYNC(cmd_notify_transfer_failed);
TL_SYNC(cmd_is_autostart_enabled);
TL_SYNC(cmd_set_autostart_enabled);
TL_SYNC(cmd_current_deep_link_intents);
TL_SYNC(cmd_set_close_behavior);
TL_SYNC(cmd_get_close_behavior);
// features not offered
TL_SYNC(cmd_add_watch);
TL_SYNC(cmd_update_watch);
TL_SYNC(cmd_remove_watch);
TL_SYNC(cmd_pick_watch_folder);
TL_ASYNC(cmd_sync_now);
TL_SYNC(cmd_sync_status);
TL_SYNC(cmd_list_conflicts);
TL_SYNC(cmd_resolve_conflict);
TL_SYNC(cmd_build_support_bundle_cmd);
TL_SYNC(cmd_get_report);
TL_SYNC(cmd_list_transfer_records);
TL_SYNC(cmd_export_report);
TL_SYNC(cmd_get_daily_bandwidth);
TL_ASYNC(cmd_get_preview_url);
TL_ASYNC(cmd_rename_file);

#undef TL_SYNC
#undef TL_ASYNC

// Shared pieces.
inline constexpr std::string_view kInterruptedMarker =
    "The app closed before this transfer finished. Retry to resume it.";
inline constexpr std::string_view kCommandsTarget = "tessellane_link::commands";

// The engine, or the state error of a program running without one.
Result<std::shared_ptr<TransferEnginePort>> engine_of(const AppState& state);

// The "failures" member of a download answer: each file left out of the
// batch as {error, fileName, transferId}.
Json download_failures_json(const std::vector<DownloadQueueFailureValue>& failures);

// Requeues the transfers start-up recovery marked interrupted; never fails.
boost::asio::awaitable<std::uint64_t> resume_interrupted_transfers(std::shared_ptr<AppState> state);

// The claim summary as written straight (keys in field order).
nlohmann::ordered_json summary_ordered(const GlimmerholdClaimSummary& s);
Json summary_tree(const GlimmerholdClaimSummary& s);

}  // namespace tessellane::commands
