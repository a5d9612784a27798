/*
 * Converts the JSON arguments of a command into typed records, or into an error sentence. Each
 * record with members has a constant table of fields; a shared reader checks the JSON against it
 * and returns one value per field in table order, and the record's own reader then picks those
 * values by index. Table order, indexes and record members must therefore change together. Records
 * without members take a shorter path, and single values have small readers using the same checks
 * and wording. The error texts carry no command name until Args adds it.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>

#include "api/json_reader.hpp"

namespace tessellane::commands {

namespace {

// U64 and Usize accept the same range and differ only in the type name shown in errors.
enum class Kind : std::uint8_t { Text, TextList, Bool, U32, U64, Usize };
// Optional accepts null and turns absence into null. Defaulted fills in a value when absent but
// refuses an explicit null: "remember": null fails as not a boolean.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct Field {
  std::string_view key;
  Kind kind;
  Presence presence;
};

// Supplies the "expected" half of error texts for numbers; the final return covers a value outside
// the enum.
std::string_view wanted(Kind kind) {
  switch (kind) {
    case Kind::Text: return "a string";
    case Kind::TextList: return "a sequence";
    case Kind::Bool: return "a boolean";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::Usize: return "usize";
  }
  return "a value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

// Accepts integers from 0 to `max`. A wrong sign or size is reported as an invalid value, while a
// float, even 3.0, is an invalid type.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
  // Must come first: nlohmann's is_number_integer() is also true for unsigned numbers, and reading
  // one above the signed 64-bit maximum as int64 would turn it negative.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned would become the largest
    // 64-bit number. The signed form can also hold non-negative numbers when the JSON value was
    // built in code rather than parsed.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, expected));
}

// Checks one present value against its field; the value is kept as it is.
std::expected<void, std::string> check_value(const Field& f, const Json& v) {
  // The one place where null passes; for other fields it falls through to the kind checks and is
  // described as null.
  if (v.is_null() && f.presence == Presence::Optional) return {};
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return {};
    case Kind::TextList:
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      // Stops at the first element that is not a string and describes that element, not the list.
      // An empty list passes.
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
      }
      return {};
    case Kind::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return {};
    case Kind::U32:
    case Kind::U64:
    case Kind::Usize: {
      const std::uint64_t max =
          f.kind == Kind::U32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
      // The number itself is dropped; the caller keeps the JSON value and converts it later,
      // relying on this range check.
      auto n = read_unsigned(v, max, wanted(f.kind));
      if (!n) return std::unexpected(std::move(n).error());
      return {};
    }
  }
  return {};
}

// Every Defaulted field in the tables below is a boolean, so an omitted one reads as true. A
// Defaulted field of another kind would become null, which the plain get<>() calls in the record
// readers would throw on.
Json default_of(const Field& f) {
  if (f.kind == Kind::Bool) return true;
  return nullptr;
}

// One value per field, in declared order: the checked value, null for an
// unset optional field, the default for an unset defaulted one.
std::expected<std::vector<Json>, std::string> read_fields(std::string_view name, std::span<const Field> fields,
                                                          const Json& value) {
  std::vector<Json> out(fields.size());
  std::vector<bool> seen(fields.size(), false);
  if (value.is_object()) {
    // nlohmann's object keeps its keys in ascending byte order.
    for (const auto& [key, v] : value.items()) {
      // A key that matches no field is ignored without an error, so a page may send extra members.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        // Values are checked before absences, so a wrong type is reported ahead of a missing
        // field. Among several wrong values, the smallest key is named.
        if (auto ok = check_value(fields[i], v); !ok) return std::unexpected(std::move(ok).error());
        out[i] = v;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      // Only required fields fail here; for a LoginInput object without "password" the text is
      // "missing field `password`".
      if (fields[i].presence == Presence::Required) {
        return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
      }
      out[i] = default_of(fields[i]);
    }
    return out;
  }
  // The positional form: element i belongs to field i of the table. Unlike in an object, an
  // optional field may not be left out and must be given as null. For LoginInput,
  // ["a","b",null,null] works and leaves "remember" true, but ["a","b"] fails with "invalid length
  // 2, expected struct LoginInput with 5 elements".
  if (value.is_array()) {
    const std::size_t total = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= total) {
        if (fields[i].presence == Presence::Defaulted) {
          out[i] = default_of(fields[i]);
          continue;
        }
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}", total, name,
                                           fields.size(), fields.size() == 1 ? "" : "s"));
      }
      if (auto ok = check_value(fields[i], value[i]); !ok) return std::unexpected(std::move(ok).error());
      out[i] = value[i];
    }
    // Tested last, so a wrong type among the leading elements is reported before the surplus.
    if (total > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", total));
    }
    return out;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

// Any object passes, whatever its members, but an array must be empty, just as surplus elements
// are refused for records with fields.
std::expected<void, std::string> read_memberless(std::string_view name, const Json& value) {
  if (value.is_object()) return {};
  if (value.is_array()) {
    if (value.empty()) return {};
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

// This and the next three helpers expect values that read_fields() has already checked; on another
// type get<>() would throw instead of giving an error text.
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::uint32_t> opt_u32(const Json& v) {
  if (v.is_null()) return std::nullopt;
  // The cast loses nothing because check_value() has already held U32 fields to the 32-bit
  // maximum.
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

std::optional<std::uint64_t> opt_u64(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::vector<std::string> texts(const Json& v) { return v.get<std::vector<std::string>>(); }

// Short names so that each table row stays readable; they appear only in the tables.
constexpr auto R = Presence::Required;
constexpr auto O = Presence::Optional;
constexpr auto D = Presence::Defaulted;

// Row order is a contract twice over: it defines the array form callers may send and the indexes
// used by read_record(). Adding a row in the middle shifts both.
constexpr std::array kLoginFields{Field{"email", Kind::Text, R}, Field{"password", Kind::Text, R},
                                  Field{"deviceName", Kind::Text, O}, Field{"deviceId", Kind::Text, O},
                                  Field{"remember", Kind::Bool, D}};
constexpr std::array kVerifyFields{Field{"pendingToken", Kind::Text, R}, Field{"code", Kind::Text, R},
                                   Field{"deviceName", Kind::Text, O}, Field{"deviceId", Kind::Text, O},
                                   Field{"remember", Kind::Bool, D}};
constexpr std::array kLinkResolveFields{Field{"link", Kind::Text, R}};
constexpr std::array kLinkLoginFields{Field{"link", Kind::Text, R}, Field{"password", Kind::Text, O}};
constexpr std::array kRoomSessionFields{Field{"roomId", Kind::Text, R}};
constexpr std::array kBackendFields{Field{"serverUrl", Kind::Text, R}};
constexpr std::array kListFilesFields{Field{"roomId", Kind::Text, R}, Field{"page", Kind::U32, O},
                                      Field{"pageSize", Kind::U32, O}, Field{"folder", Kind::Text, O},
                                      Field{"query", Kind::Text, O}};
constexpr std::array kUploadFields{Field{"roomId", Kind::Text, R}, Field{"path", Kind::Text, R},
                                   Field{"folderPath", Kind::Text, O}};
// Here the list sits at index 1, so it is read with texts(), while the optional texts follow at 2
// and 3.
constexpr std::array kUploadManyFields{Field{"roomId", Kind::Text, R}, Field{"paths", Kind::TextList, R},
                                       Field{"folderPath", Kind::Text, O}, Field{"label", Kind::Text, O}};
constexpr std::array kDownloadFields{Field{"roomId", Kind::Text, R}, Field{"mediaIds", Kind::TextList, R},
                                     Field{"destinationDir", Kind::Text, R}, Field{"label", Kind::Text, O},
                                     Field{"requestId", Kind::Text, O}};
constexpr std::array kClaimFields{Field{"server", Kind::Text, R}, Field{"launchToken", Kind::Text, R},
                                  Field{"destinationDir", Kind::Text, O}, Field{"enqueueDownload", Kind::Bool, D}};
// The two counts must be present, but either bandwidth limit may be null or absent, which reaches
// the record as no value.
constexpr std::array kSettingsFields{
    Field{"maxConcurrentDownloads", Kind::Usize, R}, Field{"maxConcurrentUploads", Kind::Usize, R},
    Field{"downloadBandwidthLimitBps", Kind::U64, O}, Field{"uploadBandwidthLimitBps", Kind::U64, O}};

}  // namespace

// Words the "found" half of type errors. Scalars are quoted with their content, while lists and
// objects are named only by shape, which keeps messages short for large input.
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string shown = api::format_shortest_positional(value.get<double>());
      // Keeps a whole float recognisable: if the formatted text is "3", the message shows `3.0`,
      // so it does not read as an integer that was refused for no visible reason.
      if (shown.find('.') == std::string::npos) shown += ".0";
      return fmt::format("floating point `{}`", shown);
    }
    case Json::value_t::string: {
      std::string out = "string \"";
      // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall into the
      // control-character branch; they are copied unchanged.
      for (const unsigned char c : value.get_ref<const std::string&>()) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      out += '"';
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Covers nlohmann's remaining types, binary and discarded.
    default: return "value";
  }
}

// For a command argument that is a bare value rather than a record. Null is refused here, since
// there is no field to mark it optional.
std::expected<std::string, std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// Range and sign are settled in read_unsigned(), so 4294967296 gives an error rather than wrapping
// to 0 in the cast.
std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
  auto n = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Stringizes the type, so renaming a record also changes the name record_name() returns; the names
// passed to read_fields() below are separate literals and must be changed by hand.
#define TL_RECORD_NAME(T)             \
  template <>                         \
  std::string_view record_name<T>() { \
    return #T;                        \
  }

TL_RECORD_NAME(LoginInput)
TL_RECORD_NAME(Verify2faInput)
TL_RECORD_NAME(LinkResolveInput)
TL_RECORD_NAME(LinkLoginInput)
TL_RECORD_NAME(RoomSessionInput)
TL_RECORD_NAME(BackendSettingsInput)
TL_RECORD_NAME(ListFilesInput)
TL_RECORD_NAME(UploadInput)
TL_RECORD_NAME(UploadManyInput)
TL_RECORD_NAME(DownloadInput)
TL_RECORD_NAME(GlimmerholdClaimInput)
TL_RECORD_NAME(WatchAddInput)
TL_RECORD_NAME(WatchUpdateInput)
TL_RECORD_NAME(ConflictsInput)
TL_RECORD_NAME(ReportFilter)
template <>
std::string_view record_name<TransferSettingsInput>() {
  // Written out because the reported name differs from the C++ type; read_record() passes the same
  // "TransferSettings" to read_fields().
  return "TransferSettings";
}
#undef TL_RECORD_NAME

// The pattern for the readers that follow: check everything first, then convert. Once
// read_fields() succeeds there is exactly one value per table row, so the fixed indexes are in
// range and the conversions cannot meet a wrong type.
template <>
std::expected<LoginInput, std::string> read_record<LoginInput>(const Json& value) {
  auto v = read_fields("LoginInput", kLoginFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  auto& f = *v;
  return LoginInput{f[0].get<std::string>(), f[1].get<std::string>(), opt_text(f[2]), opt_text(f[3]), f[4].get<bool>()};
}

template <>
std::expected<Verify2faInput, std::string> read_record<Verify2faInput>(const Json& value) {
  auto v = read_fields("Verify2faInput", kVerifyFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  auto& f = *v;
  return Verify2faInput{f[0].get<std::string>(), f[1].get<std::string>(), opt_text(f[2]), opt_text(f[3]),
                        f[4].get<bool>()};
}

template <>
std::expected<LinkResolveInput, std::string> read_record<LinkResolveInput>(const Json& value) {
  auto v = read_fields("LinkResolveInput", kLinkResolveFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  return LinkResolveInput{(*v)[0].get<std::string>()};
}

// An object may omit "password", but the array form needs both places: ["x"] is refused and ["x",
// null] gives no password.
template <>
std::expected<LinkLoginInput, std::string> read_record<LinkLoginInput>(const Json& value) {
  auto v = read_fields("LinkLoginInput", kLinkLoginFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  return LinkLoginInput{(*v)[0].get<std::string>(), opt_text((*v)[1])};
}

template <>
std::expected<RoomSessionInput, std::string> read_record<RoomSessionInput>(const Json& value) {
  auto v = read_fields("RoomSessionInput", kRoomSessionFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  return RoomSessionInput{(*v)[0].get<std::string>()};
}

// An empty array here gives "invalid length 0, expected struct BackendSettingsInput with 1
// element". Only the type is checked; whether the text is a usable address is not decided at this
// point.
template <>
std::expected<BackendSettingsInput, std::string> read_record<BackendSettingsInput>(const Json& value) {
  auto v = read_fields("BackendSettingsInput", kBackendFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  return BackendSettingsInput{(*v)[0].get<std::string>()};
}

// An absent page or size stays without a value instead of becoming 0, so the two cases remain
// distinguishable.
template <>
std::expected<ListFilesInput, std::string> read_record<ListFilesInput>(const Json& value) {
  auto v = read_fields("ListFilesInput", kListFilesFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  auto& f = *v;
  return ListFilesInput{f[0].get<std::string>(), opt_u32(f[1]), opt_u32(f[2]), opt_text(f[3]), opt_text(f[4])};
}

template <>
std::expected<UploadInput, std::string> read_record<UploadInput>(const Json& value) {
  auto v = read_fields("UploadInput", kUploadFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  auto& f = *v;
  return UploadInput{f[0].get<std::string>(), f[1].get<std::string>(), opt_text(f[2])};
}

// An empty "paths" list is valid at this level; normalize_upload_batch_paths() is what answers it
// with an error.
template <>
std::expected<UploadManyInput, std::string> read_record<UploadManyInput>(const Json& value) {
  auto v = read_fields("UploadManyInput", kUploadManyFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  auto& f = *v;
  return UploadManyInput{f[0].get<std::string>(), texts(f[1]), opt_text(f[2]), opt_text(f[3])};
}

template <>
std::expected<DownloadInput, std::string> read_record<DownloadInput>(const Json& value) {
  auto v = read_fields("DownloadInput", kDownloadFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  auto& f = *v;
  return DownloadInput{f[0].get<std::string>(), texts(f[1]), f[2].get<std::string>(), opt_text(f[3]), opt_text(f[4])};
}

// Leaving out "enqueueDownload" means true, so a caller that does not want the download must send
// false explicitly.
template <>
std::expected<GlimmerholdClaimInput, std::string> read_record<GlimmerholdClaimInput>(const Json& value) {
  auto v = read_fields("GlimmerholdClaimInput", kClaimFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  auto& f = *v;
  return GlimmerholdClaimInput{f[0].get<std::string>(), f[1].get<std::string>(), opt_text(f[2]), f[3].get<bool>()};
}

template <>
std::expected<TransferSettingsInput, std::string> read_record<TransferSettingsInput>(const Json& value) {
  auto v = read_fields("TransferSettings", kSettingsFields, value);
  if (!v) return std::unexpected(std::move(v).error());
  auto& f = *v;
  return TransferSettingsInput{f[0].get<std::uint64_t>(), f[1].get<std::uint64_t>(), opt_u64(f[2]), opt_u64(f[3])};
}

// The input can only fail by its shape; on success its contents are discarded and a
// default-constructed record is returned.
#define TL_MEMBERLESS(T)                                                               \
  template <>                                                                          \
  std::expected<T, std::string> read_record<T>(const Json& value) {                    \
    if (auto ok = read_memberless(#T, value); !ok) return std::unexpected(ok.error()); \
    return T{};                                                                        \
  }
TL_MEMBERLESS(WatchAddInput)
TL_MEMBERLESS(WatchUpdateInput)
TL_MEMBERLESS(ConflictsInput)
TL_MEMBERLESS(ReportFilter)
#undef TL_MEMBERLESS

std::string Args::wrap(std::string_view key, std::string_view reason) const {
  // Adds the context that the readers lack: key "input" of command "login" gives "invalid args
  // `input` for command `login`: missing field `email`".
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// For a key that is absent altogether, so there is no reader's reason to include.
std::string Args::missing(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

}  // namespace tessellane::commands
