// The plain value types the whole program uses to talk about transfers.
//
// A TransferRecord is one file transfer, a TransferJobRecord the user action
// that groups several, TransferError and TransferEvent are entries of a
// transfer's error history and event log, DailyBandwidth one day's byte
// totals. The watch, sync-state and conflict records belong to folder
// synchronisation, which has tables but no feature yet.
//
// Records only ever travel outwards as JSON. Two forms exist:
//   to_json_text(record)      compact text, members in declared order, every
//                             member present (absent optionals as null);
//   nlohmann::json j = record (records_json.hpp): a value tree whose objects
//                             keep their keys sorted, for command results that
//                             are built as trees first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessellane::state {

// Direction of a transfer; stored and written as "download" / "upload".
enum class TransferKind : std::uint8_t { Download, Upload };

// Stored state of a transfer. Completed, Failed and Cancelled are terminal.
enum class PersistedTransferState : std::uint8_t { Queued, Running, Paused, Completed, Failed, Cancelled };

// Kind of an event-log entry.
enum class TransferEventType : std::uint8_t { Started, ChunkCompleted, Completed, Failed, Cancelled, Paused, Resumed };

std::string_view to_string(TransferKind kind);
std::string_view to_string(PersistedTransferState state);
std::string_view to_string(TransferEventType type);

// Exact, case-sensitive parsing of the texts above; none for anything else.
std::optional<TransferKind> transfer_kind_from_str(std::string_view text);
std::optional<PersistedTransferState> persisted_state_from_str(std::string_view text);
std::optional<TransferEventType> transfer_event_type_from_str(std::string_view text);

bool is_terminal(PersistedTransferState state);

// One file transfer. Ids are UUID v4 texts; times RFC 3339 UTC texts.
struct TransferRecord {
  std::string id;
  TransferKind kind = TransferKind::Download;
  std::optional<std::string> job_id;
  std::optional<std::string> remote_id;          // upload session / download batch id
  std::optional<std::string> media_id;           // room file of a download
  std::optional<std::string> transfer_strategy;  // "direct_r2_multipart", "direct_r2_download", ...
  std::optional<std::string> storage_backend;    // "r2" once an upload session exists
  std::string room_id;
  std::string file_name;
  std::string local_path;                  // upload source or download target
  std::optional<std::string> folder_path;  // remote folder of an upload
  std::uint64_t total_bytes = 0;
  std::optional<std::int64_t> source_modified_ns;
  std::uint64_t transferred_bytes = 0;
  PersistedTransferState state = PersistedTransferState::Queued;
  std::optional<std::string> error;
  std::string updated_at;  // blank: the store stamps the current time
  std::uint32_t attempts = 0;
  std::optional<std::string> last_retry_at;

  friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

// One user action (an upload or download batch).
struct TransferJobRecord {
  std::string id;
  TransferKind kind = TransferKind::Download;
  std::string room_id;
  std::string label;
  std::optional<std::string> destination_path;  // local folder of a download batch
  std::optional<std::string> folder_path;       // remote folder of an upload batch
  std::string created_at;                       // blank: takes the update time
  std::string updated_at;                       // blank: the store stamps the current time

  friend bool operator==(const TransferJobRecord&, const TransferJobRecord&) = default;
};

// One entry of a transfer's error history. `id` is assigned by the store;
// whatever a caller puts there is ignored when recording.
struct TransferError {
  std::int64_t id = 0;
  std::string transfer_id;
  std::string occurred_at;  // blank: the store stamps the current time
  std::uint32_t attempt = 0;
  std::optional<std::uint16_t> http_status;
  std::string error_kind;  // CoreError kind string or another short word
  std::string message;

  friend bool operator==(const TransferError&, const TransferError&) = default;
};

// One entry of a transfer's event log (no JSON form).
struct TransferEvent {
  std::int64_t id = 0;
  std::string transfer_id;
  TransferKind direction = TransferKind::Download;
  TransferEventType event_type = TransferEventType::Started;
  std::int64_t bytes_delta = 0;
  std::string occurred_at;
  std::optional<std::int64_t> duration_ms;

  friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

// Byte totals of completed chunks of one UTC day ("YYYY-MM-DD").
struct DailyBandwidth {
  std::string date;
  std::uint64_t download_bytes = 0;
  std::uint64_t upload_bytes = 0;

  friend bool operator==(const DailyBandwidth&, const DailyBandwidth&) = default;
};

// A watched folder. The texts are kept as given; the numeric lower bounds
// (parallelism 1, rescan 10 s, stability 100 ms, bandwidth 0) apply on read.
struct WatchTargetRecord {
  std::string id;
  std::string room_id;
  std::string local_path;
  std::string direction;          // "push" by default in the schema
  std::string ignore_patterns;    // "[]" by default
  std::string conflict_strategy;  // "rename" by default
  bool propagate_deletes = false;
  std::uint64_t max_parallelism = 3;
  std::optional<std::uint64_t> bandwidth_limit_bps;
  std::uint64_t rescan_interval_secs = 300;
  std::uint64_t stability_ms = 2000;
  bool enabled = true;
  std::optional<std::string> last_run_at;
  std::optional<std::string> remote_prefix;

  friend bool operator==(const WatchTargetRecord&, const WatchTargetRecord&) = default;
};

// Known state of one file inside a watched folder, keyed by (watch_id, relative_path).
struct SyncStateRecord {
  std::string watch_id;
  std::string relative_path;
  std::optional<std::int64_t> mtime_millis;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> server_media_id;
  std::string last_seen_at;
  std::string status;

  friend bool operator==(const SyncStateRecord&, const SyncStateRecord&) = default;
};

// A conflict found while syncing; pending while resolved_at is absent.
struct SyncConflictRecord {
  std::string id;
  std::string watch_id;
  std::string relative_path;
  std::string original_path;
  std::string renamed_path;
  std::string detected_at;
  std::optional<std::string> resolved_at;

  friend bool operator==(const SyncConflictRecord&, const SyncConflictRecord&) = default;
};

// Compact JSON, members in declared order, camelCase keys, nulls written.
std::string to_json_text(const TransferRecord& r);
std::string to_json_text(const TransferJobRecord& r);
std::string to_json_text(const TransferError& e);
std::string to_json_text(const DailyBandwidth& d);

}  // namespace tessellane::state
