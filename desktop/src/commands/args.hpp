// Reading command arguments from the page's JSON.
//
// The page sends one JSON object per call; each command names the members
// it reads. Scalars (texts, booleans, numbers) are read by the dispatcher;
// the structured arguments under "input" (and "settings") are records read
// here. Readers check form only (JSON types, required keys, defaults) and
// answer a reason text on failure, e.g.
//
//   read_record<LoginInput>(json::parse(R"({"email": 7})")).error()
//       == "invalid type: integer `7`, expected a string"
//
// Object form: the object's keys are examined in ascending byte order (the
// value keeps them sorted), unknown keys skipped, then the required fields
// checked in declared order. Array form: the elements are the fields in
// declared order; defaulted fields may be left off the end.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::commands {

using Json = nlohmann::json;

// How a JSON value is named in "invalid type: {found}, ..." texts:
// null, boolean `true`, integer `-3`, floating point `2.0`, string "a\"b",
// sequence, map.
std::string describe_json_value(const Json& value);

// ---- the argument records -----------------------------------------------------

struct LoginInput {
  std::string email;
  std::string password;
  std::optional<std::string> device_name;
  std::optional<std::string> device_id;
  bool remember = true;
};

struct Verify2faInput {
  std::string pending_token;
  std::string code;
  std::optional<std::string> device_name;
  std::optional<std::string> device_id;
  bool remember = true;
};

struct LinkResolveInput {
  std::string link;
};

struct LinkLoginInput {
  std::string link;
  std::optional<std::string> password;
};

struct RoomSessionInput {
  std::string room_id;
};

struct BackendSettingsInput {
  std::string server_url;
};

struct ListFilesInput {
  std::string room_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> folder;
  std::optional<std::string> query;
};

struct UploadInput {
  std::string room_id;
  std::string path;
  std::optional<std::string> folder_path;
};

struct UploadManyInput {
  std::string room_id;
  std::vector<std::string> paths;
  std::optional<std::string> folder_path;
  std::optional<std::string> label;
};

struct DownloadInput {
  std::string room_id;
  std::vector<std::string> media_ids;
  std::string destination_dir;
  std::optional<std::string> label;
  // The page's own name for the batch, by which download_check_status
  // tells how far it has come.
  std::optional<std::string> request_id;
};

struct GlimmerholdClaimInput {
  std::string server;
  std::string launch_token;
  std::optional<std::string> destination_dir;
  bool enqueue_download = true;
};

// The settings argument of set_transfer_settings.
struct TransferSettingsInput {
  std::uint64_t max_concurrent_downloads = 0;
  std::uint64_t max_concurrent_uploads = 0;
  std::optional<std::uint64_t> download_bandwidth_limit_bps;
  std::optional<std::uint64_t> upload_bandwidth_limit_bps;
};

// Records without members: any object, or an empty array.
struct WatchAddInput {};
struct WatchUpdateInput {};
struct ConflictsInput {};
struct ReportFilter {};

template <typename T>
[[nodiscard]] std::expected<T, std::string> read_record(const Json& value);

// The record's name as failure texts give it ("LoginInput").
template <typename T>
std::string_view record_name();

// ---- scalar arguments -----------------------------------------------------------

[[nodiscard]] std::expected<std::string, std::string> read_text(const Json& value);
[[nodiscard]] std::expected<bool, std::string> read_bool(const Json& value);
[[nodiscard]] std::expected<std::uint32_t, std::string> read_u32(const Json& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const Json& value);

// ---- arguments by key ------------------------------------------------------------

// One call's arguments, read by key with the dispatcher's error texts.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(std::string_view key) const { return required(key, read_text); }
  std::expected<bool, std::string> boolean(std::string_view key) const { return required(key, read_bool); }
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const { return required(key, read_u32); }
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const {
    return optional(key, read_text);
  }
  std::expected<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const {
    return optional(key, read_u64);
  }
  template <typename T>
  std::expected<T, std::string> record(std::string_view key) const {
    return required(key, [](const Json& v) { return read_record<T>(v); });
  }
  template <typename T>
  std::expected<std::optional<T>, std::string> opt_record(std::string_view key) const {
    return optional(key, [](const Json& v) { return read_record<T>(v); });
  }

  std::string_view command() const { return command_; }

 private:
  std::string wrap(std::string_view key, std::string_view reason) const;

  template <typename F>
  auto required(std::string_view key, F read) const -> decltype(read(std::declval<const Json&>())) {
    auto it = args_.find(key);
    if (it == args_.end()) return std::unexpected(wrap(key, missing(key)));
    auto v = read(*it);
    if (!v) return std::unexpected(wrap(key, v.error()));
    return v;
  }
  template <typename F>
  auto optional(std::string_view key, F read) const
      -> std::expected<std::optional<typename decltype(read(std::declval<const Json&>()))::value_type>, std::string> {
    using T = typename decltype(read(std::declval<const Json&>()))::value_type;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<T>{};
    auto v = read(*it);
    if (!v) return std::unexpected(wrap(key, v.error()));
    return std::optional<T>{std::move(*v)};
  }
  std::string missing(std::string_view key) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace tessellane::commands
