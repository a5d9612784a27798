// AppState: the shared services every command reaches, built once at
// start-up and alive until the process ends. Every member guards itself, so
// no command locks AppState as a whole.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_client/client.hpp"
#include "commands/download_checks.hpp"
#include "commands/engine_port.hpp"
#include "commands/queue_polls.hpp"
#include "net/health.hpp"
#include "session/auth_client.hpp"
#include "state/store.hpp"

namespace tessellane::commands {

// What the program keeps of the last launch claim, for the web UI.
struct GlimmerholdClaimSummary {
  std::string room_id;
  std::string review_room_id;
  std::optional<std::string> storage_backend;
  std::vector<std::string> media_ids;
  std::string label;
  std::optional<std::string> folder_path;
  std::optional<std::string> display_folder_path;
  friend bool operator==(const GlimmerholdClaimSummary&, const GlimmerholdClaimSummary&) = default;
};

struct ClaimSummarySlot {
  std::mutex mutex;
  std::optional<GlimmerholdClaimSummary> value;
};

struct AppState {
  api::ApiClient api;
  auth::AuthClient auth;
  // The transfer engine; null while the program runs without one.
  std::shared_ptr<TransferEnginePort> engine;
  net::OnlineProbe online;
  std::shared_ptr<state::StateStore> store;
  std::shared_ptr<ClaimSummarySlot> claim_summary = std::make_shared<ClaimSummarySlot>();
  // What queue_status keeps between the page's polls.
  std::shared_ptr<QueuePolls> queue_polls = std::make_shared<QueuePolls>();
  // The download batches reading the files already in their folder.
  std::shared_ptr<DownloadChecks> download_checks = std::make_shared<DownloadChecks>();
};

}  // namespace tessellane::commands
