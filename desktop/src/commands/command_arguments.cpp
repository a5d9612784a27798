/*
 * Turns one command's raw JSON arguments into a checked JSON object with a fixed set of keys. A
 * static table maps each command name to its argument specs, and decode_command_arguments walks
 * those specs in order, reading each through Args. Scalars are converted directly; records are
 * parsed into their struct by read_record and written back by a canonical overload, which drops
 * unknown keys and fills in defaults. The first failure ends the walk, and its text goes back to
 * the caller. The tables are constant and nothing is kept between calls.
 */
#include "commands/command_arguments.hpp"

#include <fmt/format.h>

#include <array>

namespace tessellane::commands {

namespace {

using K = ArgumentKind;

// One row of the command table. Both members are views: the name points at a string literal and
// the span at one of the static arrays below, so copies of a row, and spans handed out from it,
// stay valid for the life of the program.
struct CommandSpec {
  std::string_view name;
  std::span<const ArgumentSpec> arguments;
};

// Shorthand for a required record. Its name must equal what record_name<T>() returns for a type
// tested in read_record_by_name, or decoding ends in "no reader for the record ...". Optional
// records are spelled out in full because their kind differs.
constexpr ArgumentSpec record(std::string_view key, std::string_view name) { return {key, K::Record, name}; }

// The element type and size are written out here because an empty initializer gives the compiler
// nothing to deduce them from, unlike the arrays that follow.
constexpr std::array<ArgumentSpec, 0> kNone{};
constexpr std::array kLogin{record("input", "LoginInput")};
constexpr std::array kVerify{record("input", "Verify2faInput")};
constexpr std::array kResolveLink{record("input", "LinkResolveInput")};
constexpr std::array kLoginLink{record("input", "LinkLoginInput")};
constexpr std::array kRoomSession{record("input", "RoomSessionInput")};
constexpr std::array kClaim{record("input", "GlimmerholdClaimInput")};
constexpr std::array kBackend{record("input", "BackendSettingsInput")};
// requestId is a sibling of input, not a member of it: the call looks like {"input": {...},
// "requestId": "r1"}. Without requestId the decoded object still carries it, as null.
constexpr std::array kListFiles{record("input", "ListFilesInput"), ArgumentSpec{"requestId", K::OptionalText, {}}};
constexpr std::array kListManifest{ArgumentSpec{"roomId", K::Text, {}}, ArgumentSpec{"folder", K::OptionalText, {}},
                                   ArgumentSpec{"requestId", K::OptionalText, {}}};
// Shared by cancel_listing and download_check_status. Here requestId is required, while the
// listing commands accept calls without it.
constexpr std::array kRequestId{ArgumentSpec{"requestId", K::Text, {}}};
constexpr std::array kUpload{record("input", "UploadInput")};
constexpr std::array kUploadMany{record("input", "UploadManyInput")};
constexpr std::array kDownload{record("input", "DownloadInput")};
// Several commands point at this one array, as they do at kJobId, kWatchId, kReport and kExport. A
// change to a shared array changes the arguments of every command that uses it; give a command its
// own array if it must differ.
constexpr std::array kTransferId{ArgumentSpec{"transferId", K::Text, {}}};
constexpr std::array kJobId{ArgumentSpec{"jobId", K::Text, {}}};
// The key is "settings" rather than "input", and the record name lacks the struct's "Input"
// suffix. The string has to agree with record_name<TransferSettingsInput>(), not with the C++ type
// name.
constexpr std::array kSettings{record("settings", "TransferSettings")};
constexpr std::array kLimit{ArgumentSpec{"limitBps", K::OptionalU64, {}}};
// All four are optional, so an empty call is valid: {} decodes to {"limit": null, "more": null,
// "revision": null, "since": null}.
constexpr std::array kQueueStatus{ArgumentSpec{"revision", K::OptionalU64, {}},
                                  ArgumentSpec{"since", K::OptionalU64, {}}, ArgumentSpec{"limit", K::OptionalU64, {}},
                                  ArgumentSpec{"more", K::OptionalU64, {}}};
constexpr std::array kPath{ArgumentSpec{"path", K::Text, {}}};
constexpr std::array kDefaultPath{ArgumentSpec{"defaultPath", K::OptionalText, {}}};
constexpr std::array kFileName{ArgumentSpec{"fileName", K::Text, {}}};
constexpr std::array kFailed{ArgumentSpec{"fileName", K::Text, {}}, ArgumentSpec{"reason", K::Text, {}}};
constexpr std::array kEnabled{ArgumentSpec{"enabled", K::Bool, {}}};
constexpr std::array kHide{ArgumentSpec{"hideToTray", K::Bool, {}}};
constexpr std::array kWatchAdd{record("input", "WatchAddInput")};
constexpr std::array kWatchUpdate{record("input", "WatchUpdateInput")};
constexpr std::array kWatchId{ArgumentSpec{"watchId", K::Text, {}}};
constexpr std::array kConflicts{record("input", "ConflictsInput")};
constexpr std::array kConflictId{ArgumentSpec{"conflictId", K::Text, {}}};
constexpr std::array kDestPath{ArgumentSpec{"destPath", K::Text, {}}};
// Order decides which error is seen: if fromIso is missing and filter is malformed, only the
// fromIso failure is reported. filter may be absent or null, and both decode to null.
constexpr std::array kReport{ArgumentSpec{"fromIso", K::Text, {}}, ArgumentSpec{"toIso", K::Text, {}},
                             ArgumentSpec{"filter", K::OptionalRecord, "ReportFilter"}};
constexpr std::array kExport{ArgumentSpec{"fromIso", K::Text, {}}, ArgumentSpec{"toIso", K::Text, {}},
                             ArgumentSpec{"filter", K::OptionalRecord, "ReportFilter"},
                             ArgumentSpec{"destPath", K::Text, {}}};
constexpr std::array kDays{ArgumentSpec{"days", K::U32, {}}};
constexpr std::array kMedia{ArgumentSpec{"roomId", K::Text, {}}, ArgumentSpec{"mediaId", K::Text, {}}};
constexpr std::array kRename{ArgumentSpec{"roomId", K::Text, {}}, ArgumentSpec{"mediaId", K::Text, {}},
                             ArgumentSpec{"newName", K::Text, {}}};

// Names must be unique, since lookup takes the first match and a later duplicate would never be
// reached. A command with no arguments still needs a row with kNone, otherwise it counts as
// unknown.
const std::array kCommands{
    CommandSpec{"login", kLogin},
    CommandSpec{"verify_2fa", kVerify},
    CommandSpec{"logout", kNone},
    CommandSpec{"resolve_link", kResolveLink},
    CommandSpec{"login_link", kLoginLink},
    CommandSpec{"create_room_session", kRoomSession},
    CommandSpec{"health", kNone},
    CommandSpec{"restore_session", kNone},
    CommandSpec{"claim_glimmerhold_launch", kClaim},
    CommandSpec{"current_glimmerhold_claim", kNone},
    CommandSpec{"get_backend_settings", kNone},
    CommandSpec{"set_backend_settings", kBackend},
    CommandSpec{"list_rooms", kNone},
    CommandSpec{"list_files", kListFiles},
    CommandSpec{"list_manifest", kListManifest},
    CommandSpec{"cancel_listing", kRequestId},
    CommandSpec{"pick_upload_files", kNone},
    CommandSpec{"pick_upload_folders", kNone},
    CommandSpec{"enqueue_upload", kUpload},
    CommandSpec{"enqueue_upload_many", kUploadMany},
    CommandSpec{"enqueue_download", kDownload},
    CommandSpec{"download_check_status", kRequestId},
    CommandSpec{"queue_status", kQueueStatus},
    CommandSpec{"pause_transfer", kTransferId},
    CommandSpec{"resume_transfer", kTransferId},
    CommandSpec{"cancel_transfer", kTransferId},
    CommandSpec{"pause_job", kJobId},
    CommandSpec{"resume_job", kJobId},
    CommandSpec{"cancel_job", kJobId},
    CommandSpec{"cancel_all_transfers", kNone},
    CommandSpec{"retry_all_failed", kNone},
    CommandSpec{"get_transfer_errors", kTransferId},
    CommandSpec{"clear_completed_transfers", kNone},
    CommandSpec{"get_transfer_settings", kNone},
    CommandSpec{"set_transfer_settings", kSettings},
    CommandSpec{"get_global_bandwidth_limit", kNone},
    CommandSpec{"set_global_bandwidth_limit", kLimit},
    CommandSpec{"get_network_status", kNone},
    CommandSpec{"check_for_updates", kNone},
    CommandSpec{"install_update", kNone},
    CommandSpec{"get_log_path", kNone},
    CommandSpec{"reveal_log_folder", kNone},
    CommandSpec{"reveal_in_finder", kPath},
    CommandSpec{"pick_download_directory", kDefaultPath},
    CommandSpec{"default_download_directory", kNone},
    CommandSpec{"test_notification", kNone},
    CommandSpec{"notify_transfer_complete", kFileName},
    CommandSpec{"notify_transfer_failed", kFailed},
    CommandSpec{"is_autostart_enabled", kNone},
    CommandSpec{"set_autostart_enabled", kEnabled},
    CommandSpec{"current_deep_link_intents", kNone},
    CommandSpec{"set_close_behavior", kHide},
    CommandSpec{"get_close_behavior", kNone},
    CommandSpec{"add_watch", kWatchAdd},
    CommandSpec{"update_watch", kWatchUpdate},
    CommandSpec{"remove_watch", kWatchId},
    CommandSpec{"pick_watch_folder", kNone},
    CommandSpec{"sync_now", kWatchId},
    CommandSpec{"sync_status", kNone},
    CommandSpec{"list_conflicts", kConflicts},
    CommandSpec{"resolve_conflict", kConflictId},
    CommandSpec{"build_support_bundle_cmd", kDestPath},
    CommandSpec{"get_report", kReport},
    CommandSpec{"list_transfer_records", kReport},
    CommandSpec{"export_report_json", kExport},
    CommandSpec{"export_report_csv", kExport},
    CommandSpec{"get_daily_bandwidth", kDays},
    CommandSpec{"get_preview_url", kMedia},
    CommandSpec{"rename_file", kRename},
};

// Derived from kCommands, with its size taken from there too, so the list of names can't drift
// from the table. It must stay below kCommands, because it reads the rows while it is being
// initialized.
const std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> out{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].name;
  return out;
}();

// An empty optional becomes an explicit null, so the key remains in the output. This overload is
// preferred for texts; the template below does the same for numbers.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <typename N>
Json opt(const std::optional<N>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Takes an already parsed record, so defaults show up as real values. With email "a", password "b"
// and the rest left at their defaults, the result is {"deviceId": null, "deviceName": null,
// "email": "a", "password": "b", "remember": true}.
Json canonical(const LoginInput& v) {
  return Json{{"email", v.email},
              {"password", v.password},
              {"deviceName", opt(v.device_name)},
              {"deviceId", opt(v.device_id)},
              {"remember", v.remember}};
}
Json canonical(const Verify2faInput& v) {
  return Json{{"pendingToken", v.pending_token},
              {"code", v.code},
              {"deviceName", opt(v.device_name)},
              {"deviceId", opt(v.device_id)},
              {"remember", v.remember}};
}
// A list holding one pair whose first element is a string is taken by the JSON library as an
// object, so this gives {"link": ...} and not a nested array.
Json canonical(const LinkResolveInput& v) { return Json{{"link", v.link}}; }
Json canonical(const LinkLoginInput& v) { return Json{{"link", v.link}, {"password", opt(v.password)}}; }
Json canonical(const RoomSessionInput& v) { return Json{{"roomId", v.room_id}}; }
Json canonical(const BackendSettingsInput& v) { return Json{{"serverUrl", v.server_url}}; }
Json canonical(const ListFilesInput& v) {
  return Json{{"roomId", v.room_id},
              {"page", opt(v.page)},
              {"pageSize", opt(v.page_size)},
              {"folder", opt(v.folder)},
              {"query", opt(v.query)}};
}
Json canonical(const UploadInput& v) {
  return Json{{"roomId", v.room_id}, {"path", v.path}, {"folderPath", opt(v.folder_path)}};
}
// An empty paths vector comes out as [], not null; only the optional members can be null.
Json canonical(const UploadManyInput& v) {
  return Json{{"roomId", v.room_id}, {"paths", v.paths}, {"folderPath", opt(v.folder_path)}, {"label", opt(v.label)}};
}
Json canonical(const DownloadInput& v) {
  return Json{
      {"roomId", v.room_id}, {"mediaIds", v.media_ids}, {"destinationDir", v.destination_dir}, {"label", opt(v.label)}};
}
Json canonical(const GlimmerholdClaimInput& v) {
  return Json{{"server", v.server},
              {"launchToken", v.launch_token},
              {"destinationDir", opt(v.destination_dir)},
              {"enqueueDownload", v.enqueue_download}};
}
Json canonical(const TransferSettingsInput& v) {
  return Json{{"maxConcurrentDownloads", v.max_concurrent_downloads},
              {"maxConcurrentUploads", v.max_concurrent_uploads},
              {"downloadBandwidthLimitBps", opt(v.download_bandwidth_limit_bps)},
              {"uploadBandwidthLimitBps", opt(v.upload_bandwidth_limit_bps)}};
}
// Records without members always come out as {}, whatever keys the page put in them.
Json canonical(const WatchAddInput&) { return Json::object(); }
Json canonical(const WatchUpdateInput&) { return Json::object(); }
Json canonical(const ConflictsInput&) { return Json::object(); }
Json canonical(const ReportFilter&) { return Json::object(); }

// The canonical overloads have to be declared above this template. They sit in an unnamed
// namespace, which argument-dependent lookup doesn't search, so an overload added further down
// would not be found.
template <typename T>
std::expected<Json, std::string> read_canonical(const Args& args, std::string_view key, bool optional) {
  if (optional) {
    auto v = args.opt_record<T>(key);
    if (!v) return std::unexpected(std::move(v).error());
    // Two layers are unwrapped: the first star reaches the optional inside the expected, the
    // second the record inside the optional. An absent or null argument is a success that yields
    // null, not an error.
    return *v ? canonical(**v) : Json(nullptr);
  }
  auto v = args.record<T>(key);
  if (!v) return std::unexpected(std::move(v).error());
  return canonical(*v);
}

// Bridges the name in the table, known only at run time, to the type that read_canonical needs at
// compile time. A new record type needs both a canonical overload and a comparison here.
std::expected<Json, std::string> read_record_by_name(const Args& args, const ArgumentSpec& spec) {
  const bool optional = spec.kind == K::OptionalRecord;
  const std::string_view name = spec.record;
  if (name == record_name<LoginInput>()) return read_canonical<LoginInput>(args, spec.key, optional);
  if (name == record_name<Verify2faInput>()) return read_canonical<Verify2faInput>(args, spec.key, optional);
  if (name == record_name<LinkResolveInput>()) return read_canonical<LinkResolveInput>(args, spec.key, optional);
  if (name == record_name<LinkLoginInput>()) return read_canonical<LinkLoginInput>(args, spec.key, optional);
  if (name == record_name<RoomSessionInput>()) return read_canonical<RoomSessionInput>(args, spec.key, optional);
  if (name == record_name<BackendSettingsInput>()) {
    return read_canonical<BackendSettingsInput>(args, spec.key, optional);
  }
  if (name == record_name<ListFilesInput>()) return read_canonical<ListFilesInput>(args, spec.key, optional);
  if (name == record_name<UploadInput>()) return read_canonical<UploadInput>(args, spec.key, optional);
  if (name == record_name<UploadManyInput>()) return read_canonical<UploadManyInput>(args, spec.key, optional);
  if (name == record_name<DownloadInput>()) return read_canonical<DownloadInput>(args, spec.key, optional);
  if (name == record_name<GlimmerholdClaimInput>()) {
    return read_canonical<GlimmerholdClaimInput>(args, spec.key, optional);
  }
  if (name == record_name<TransferSettingsInput>()) {
    return read_canonical<TransferSettingsInput>(args, spec.key, optional);
  }
  if (name == record_name<WatchAddInput>()) return read_canonical<WatchAddInput>(args, spec.key, optional);
  if (name == record_name<WatchUpdateInput>()) return read_canonical<WatchUpdateInput>(args, spec.key, optional);
  if (name == record_name<ConflictsInput>()) return read_canonical<ConflictsInput>(args, spec.key, optional);
  if (name == record_name<ReportFilter>()) return read_canonical<ReportFilter>(args, spec.key, optional);
  // Reached when a spec names a record that no comparison above matches, which is a mistake in the
  // table and not in the page's input.
  return std::unexpected(fmt::format("no reader for the record {}", name));
}

// Picks the Args reader by kind. The readers return different expected types, and as_json brings
// them to one: errors pass through unchanged, values become JSON.
std::expected<Json, std::string> read_one(const Args& args, const ArgumentSpec& spec) {
  auto as_json = [](auto v) -> std::expected<Json, std::string> {
    if (!v) return std::unexpected(std::move(v).error());
    // The test goes through v-> to look at the contained value, because the expected has a
    // has_value of its own and would always pass. It holds for optional texts and numbers, and
    // fails for plain texts, booleans and numbers.
    if constexpr (requires { v->has_value(); }) {
      return v->has_value() ? Json(**v) : Json(nullptr);
    } else {
      // Parentheses matter here: with braces the JSON library could wrap the value in a
      // one-element array.
      return Json(*v);
    }
  };
  switch (spec.kind) {
    case K::Text: return as_json(args.text(spec.key));
    case K::OptionalText: return as_json(args.opt_text(spec.key));
    case K::Bool: return as_json(args.boolean(spec.key));
    case K::U32: return as_json(args.u32(spec.key));
    case K::OptionalU64: return as_json(args.opt_u64(spec.key));
    case K::Record:
    case K::OptionalRecord: return read_record_by_name(args, spec);
  }
  // Only a kind with no case above gets here; the switch has no default.
  return std::unexpected(std::string("unknown argument kind"));
}

}  // namespace

// Linear search with an exact, case-sensitive match. An empty span means a known command that
// takes no arguments, while nullopt means the command is unknown, so callers must test the
// optional and not just the span's length.
std::optional<std::span<const ArgumentSpec>> command_arguments(std::string_view command) {
  for (const auto& c : kCommands) {
    if (c.name == command) return c.arguments;
  }
  return std::nullopt;
}

// The names come in table order, and the span refers to static storage.
std::span<const std::string_view> command_argument_names() { return kNames; }

// On success the result holds exactly the keys in the command's specs: members of args not listed
// there are never looked at. On failure the partly built object is discarded.
std::expected<Json, std::string> decode_command_arguments(std::string_view command, const Json& args) {
  const auto specs = command_arguments(command);
  if (!specs) return std::unexpected(fmt::format("unknown command {}", command));
  // Args keeps a reference to args and a view of command rather than copies, so the reader must
  // not outlive this call.
  const Args reader(command, args);
  Json out = Json::object();
  for (const auto& spec : *specs) {
    auto v = read_one(reader, spec);
    if (!v) return std::unexpected(std::move(v).error());
    out[std::string(spec.key)] = std::move(*v);
  }
  return out;
}

}  // namespace tessellane::commands
