// Enumeration texts and JSON forms of the transfer records and the progress event.
#include "state/records.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "state/progress.hpp"
#include "state/records_json.hpp"
#include "util/utf8.hpp"

namespace tessellane::state {

namespace {

// Turns the transfer enumerations into their texts and back, and builds the JSON forms of the
// records. Each text table is indexed by the numeric value of its enumeration, so the entries must
// stay in enumerator order. For JSON, one template per record builds the value tree, and its type
// parameter decides whether keys are sorted or keep their order. The to_json_text functions build
// the ordered tree and write it through compact(), while the to_json overloads hand the same tree
// to the caller.
constexpr std::array<std::string_view, 2> kKindTexts = {"download", "upload"};
constexpr std::array<std::string_view, 6> kStateTexts = {"queued",    "running", "paused",
                                                         "completed", "failed",  "cancelled"};
constexpr std::array<std::string_view, 7> kEventTexts = {"started",   "chunk_completed", "completed", "failed",
                                                         "cancelled", "paused",          "resumed"};
// These texts are capitalised and include Finalizing, so they differ from the stored texts in both
// spelling and position. No parser here reads them back.
constexpr std::array<std::string_view, 7> kLiveStateTexts = {"Queued",    "Running", "Finalizing", "Paused",
                                                             "Completed", "Failed",  "Cancelled"};

// The position of the matching text becomes the enumerator: "paused" is entry 2 of kStateTexts and
// gives PersistedTransferState::Paused, while "Paused" gives none. N must equal the number of
// texts, since a spare entry would be empty and would match an empty input.
template <typename E, std::size_t N>
std::optional<E> parse_exact(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Text for a tree: the tree's writer refuses bytes that are not UTF-8
// (dump() throws), so such bytes, as in a Latin-1 path, become U+FFFD here,
// exactly as the compact text form writes them.
std::string tree_text(const std::string& s) { return util::is_valid_utf8(s) ? s : util::to_utf8_lossy(s); }

// J appears only in the return type, so callers must name it; T is deduced from the argument. An
// absent value becomes an explicit null, which keeps the key in the object.
template <typename J, typename T>
J optional_value(const std::optional<T>& v) {
  if (!v) return J(nullptr);
  // Strings need the UTF-8 repair before they enter the tree; numbers go in unchanged and stay
  // JSON numbers.
  if constexpr (std::is_same_v<T, std::string>) {
    return J(tree_text(*v));
  } else {
    return J(*v);
  }
}

// Members are added in declared order; with nlohmann::json the tree sorts
// them, with ordered_json it keeps this order.
template <typename J>
J transfer_json(const TransferRecord& r) {
  J j = J::object();
  j["id"] = tree_text(r.id);
  j["kind"] = to_string(r.kind);
  j["jobId"] = optional_value<J>(r.job_id);
  j["remoteId"] = optional_value<J>(r.remote_id);
  j["mediaId"] = optional_value<J>(r.media_id);
  j["transferStrategy"] = optional_value<J>(r.transfer_strategy);
  j["storageBackend"] = optional_value<J>(r.storage_backend);
  j["roomId"] = tree_text(r.room_id);
  j["fileName"] = tree_text(r.file_name);
  j["localPath"] = tree_text(r.local_path);
  j["folderPath"] = optional_value<J>(r.folder_path);
  j["totalBytes"] = r.total_bytes;
  // Written as a plain 64-bit number. A reader that holds numbers as doubles rounds values beyond
  // 9007199254740992, which a nanosecond count can easily exceed.
  j["sourceModifiedNs"] = optional_value<J>(r.source_modified_ns);
  j["transferredBytes"] = r.transferred_bytes;
  j["state"] = to_string(r.state);
  j["error"] = optional_value<J>(r.error);
  j["updatedAt"] = tree_text(r.updated_at);
  j["attempts"] = r.attempts;
  j["lastRetryAt"] = optional_value<J>(r.last_retry_at);
  return j;
}

template <typename J>
J job_json(const TransferJobRecord& r) {
  J j = J::object();
  j["id"] = tree_text(r.id);
  j["kind"] = to_string(r.kind);
  j["roomId"] = tree_text(r.room_id);
  j["label"] = tree_text(r.label);
  j["destinationPath"] = optional_value<J>(r.destination_path);
  j["folderPath"] = optional_value<J>(r.folder_path);
  j["createdAt"] = tree_text(r.created_at);
  j["updatedAt"] = tree_text(r.updated_at);
  return j;
}

template <typename J>
J error_json(const TransferError& e) {
  J j = J::object();
  j["id"] = e.id;
  j["transferId"] = tree_text(e.transfer_id);
  j["occurredAt"] = tree_text(e.occurred_at);
  j["attempt"] = e.attempt;
  // A present status is a number such as 404; an error without one gives null, not 0.
  j["httpStatus"] = optional_value<J>(e.http_status);
  j["errorKind"] = tree_text(e.error_kind);
  j["message"] = tree_text(e.message);
  return j;
}

template <typename J>
J daily_json(const DailyBandwidth& d) {
  J j = J::object();
  j["date"] = tree_text(d.date);
  j["downloadBytes"] = d.download_bytes;
  j["uploadBytes"] = d.upload_bytes;
  return j;
}

// Unlike the records above, the progress event uses snake_case keys, so its readers cannot share
// key names with them. Only eta_seconds can be null.
template <typename J>
J progress_json(const ProgressEvent& e) {
  J j = J::object();
  j["transfer_id"] = tree_text(e.transfer_id);
  j["state"] = to_string(e.state);
  j["bytes_transferred"] = e.bytes_transferred;
  j["total_bytes"] = e.total_bytes;
  j["speed_bps"] = e.speed_bps;
  j["eta_seconds"] = optional_value<J>(e.eta_seconds);
  j["chunks_completed"] = e.chunks_completed;
  j["chunks_total"] = e.chunks_total;
  return j;
}

// Compact output; invalid UTF-8 in a text is replaced rather than throwing,
// so a path with odd bytes can still be shown.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Array indexing is unchecked here and in the three overloads below, so the value must be a
// declared enumerator. The returned view points at a string literal and stays valid for the whole
// run.
std::string_view to_string(TransferKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view to_string(PersistedTransferState state) { return kStateTexts[static_cast<std::size_t>(state)]; }
std::string_view to_string(TransferEventType type) { return kEventTexts[static_cast<std::size_t>(type)]; }
std::string_view to_string(TransferState state) { return kLiveStateTexts[static_cast<std::size_t>(state)]; }

std::optional<TransferKind> transfer_kind_from_str(std::string_view text) {
  return parse_exact<TransferKind>(kKindTexts, text);
}
std::optional<PersistedTransferState> persisted_state_from_str(std::string_view text) {
  return parse_exact<PersistedTransferState>(kStateTexts, text);
}
std::optional<TransferEventType> transfer_event_type_from_str(std::string_view text) {
  return parse_exact<TransferEventType>(kEventTexts, text);
}

// The other three states, Queued, Running and Paused, are the ones mark_interrupted_transfers
// turns into Failed at start-up.
bool is_terminal(PersistedTransferState state) {
  return state == PersistedTransferState::Completed || state == PersistedTransferState::Failed ||
         state == PersistedTransferState::Cancelled;
}

// Maps by name because the two text tables do not line up: "paused" is entry 2 of the stored
// texts, but entry 2 of the live texts is "Finalizing". No stored state yields Finalizing.
TransferState live_state_of(PersistedTransferState state) {
  switch (state) {
    case PersistedTransferState::Queued: return TransferState::Queued;
    case PersistedTransferState::Running: return TransferState::Running;
    case PersistedTransferState::Paused: return TransferState::Paused;
    case PersistedTransferState::Completed: return TransferState::Completed;
    case PersistedTransferState::Failed: return TransferState::Failed;
    case PersistedTransferState::Cancelled: return TransferState::Cancelled;
  }
  // Reached only when the value is none of the enumerators, for example after a cast from an
  // unchecked number.
  return TransferState::Queued;
}

// The ordered tree is what keeps "id" first; a sorted tree would begin with "attempts".
std::string to_json_text(const TransferRecord& r) { return compact(transfer_json<nlohmann::ordered_json>(r)); }
std::string to_json_text(const TransferJobRecord& r) { return compact(job_json<nlohmann::ordered_json>(r)); }
std::string to_json_text(const TransferError& e) { return compact(error_json<nlohmann::ordered_json>(e)); }
std::string to_json_text(const DailyBandwidth& d) { return compact(daily_json<nlohmann::ordered_json>(d)); }
std::string to_json_text(const ProgressEvent& e) { return compact(progress_json<nlohmann::ordered_json>(e)); }

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the records'
// namespace. Sorted and ordered trees are distinct types and need one overload each. The
// assignment replaces whatever j held before.
void to_json(nlohmann::json& j, const TransferRecord& r) { j = transfer_json<nlohmann::json>(r); }
void to_json(nlohmann::ordered_json& j, const TransferRecord& r) { j = transfer_json<nlohmann::ordered_json>(r); }
void to_json(nlohmann::json& j, const TransferJobRecord& r) { j = job_json<nlohmann::json>(r); }
void to_json(nlohmann::ordered_json& j, const TransferJobRecord& r) { j = job_json<nlohmann::ordered_json>(r); }
void to_json(nlohmann::json& j, const TransferError& e) { j = error_json<nlohmann::json>(e); }
void to_json(nlohmann::ordered_json& j, const TransferError& e) { j = error_json<nlohmann::ordered_json>(e); }
void to_json(nlohmann::json& j, const DailyBandwidth& d) { j = daily_json<nlohmann::json>(d); }
void to_json(nlohmann::ordered_json& j, const DailyBandwidth& d) { j = daily_json<nlohmann::ordered_json>(d); }
void to_json(nlohmann::json& j, const ProgressEvent& e) { j = progress_json<nlohmann::json>(e); }
void to_json(nlohmann::ordered_json& j, const ProgressEvent& e) { j = progress_json<nlohmann::ordered_json>(e); }

}  // namespace tessellane::state
