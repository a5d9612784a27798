// Release descriptions, versions and dates of the self-update.
#include "updater/release.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace tessellane::updater {
namespace {

// Reads what an update endpoint says and writes what the update check answers. Versions are
// validated strictly while parsing, and the ordering relies on that: it compares numeric
// identifiers as text because parsing refused leading zeros. The release description is taken
// apart without parse exceptions, its version and date kept as written; whoever needs them in
// another form passes them on to SemVer::parse and format_pub_date. Each of these parsers returns
// either a full result or one error text.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is a number here but "01" is not. A value beyond 64 bits fails in from_chars instead of
  // wrapping.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so "1..3" becomes "1", "" and "3" and the callers refuse the empty one;
// an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool identifier_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// A value of another type counts as absent, so a numeric "notes" is dropped and a numeric
// "version" lets "name" step in.
std::optional<std::string> optional_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Checked<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("'{}' is not a semantic version", text)); };
  std::string_view core = text;
  // The build part is cut off first because it may itself hold a '-': in "1.2.3+a-b" the dash
  // starts no pre-release. It is checked and then forgotten.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.')) {
      if (!identifier_ok(id)) return bad();
    }
    core = core.substr(0, plus);
  }
  SemVer v;
  // Only the first dash separates; later ones belong to identifiers, so "1.0.0-rc-1.2" has the
  // identifiers "rc-1" and "2".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return bad();
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return bad();
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      // Without leading zeros the longer number is the larger, so "9" ranks below "10" by length
      // alone, and equal lengths compare digit by digit. No conversion means no overflow, however
      // long the identifier is.
      c = a.pre[i].size() != b.pre[i].size() ? a.pre[i].size() <=> b.pre[i].size() : a.pre[i] <=> b.pre[i];
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a.pre[i] <=> b.pre[i];
    }
    if (c != 0) return c;
  }
  // The shared identifiers are all equal here, so the longer list wins: 1.0.0-alpha ranks below
  // 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

Checked<ReleaseDescription> parse_release_description(std::string_view json_text, std::string_view platform) {
  auto j = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(std::string("the release description is not a JSON object"));
  ReleaseDescription r;
  auto version = optional_text(j, "version");
  if (!version) version = optional_text(j, "name");
  if (!version) return std::unexpected(std::string("the release description has no version"));
  r.version = *version;
  r.notes = optional_text(j, "notes");
  r.pub_date = optional_text(j, "pub_date");
  // Once "platforms" is present, the address and signature must come from its entry; there is no
  // falling back to the top level. `entry` points into `j`.
  const nlohmann::json* entry = &j;
  if (auto platforms = j.find("platforms"); platforms != j.end()) {
    if (!platforms->is_object())
      return std::unexpected(std::string("the release description's platforms are not an object"));
    auto it = platforms->find(std::string(platform));
    if (it == platforms->end() || !it->is_object()) {
      return std::unexpected(fmt::format("the release has no build for {}", platform));
    }
    entry = &*it;
  }
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || !signature)
    return std::unexpected(std::string("the release description has no file address or signature"));
  r.url = *url;
  r.signature = *signature;
  return r;
}

Checked<std::string> format_pub_date(std::string_view s) {
  auto bad = [&] { return std::unexpected(fmt::format("'{}' is not an RFC 3339 date-time", s)); };
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (!all_digits(s.substr(at, n))) return std::nullopt;
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + n, v);
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return bad();
  }
  std::size_t pos = 19;
  std::string fraction = "0";
  if (pos < s.size() && s[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // A dot needs one to nine digits after it. Trailing zeros then go, but one digit stays: "250"
    // becomes "25" and "000" becomes "0".
    if (end == pos + 1 || end - pos - 1 > 9) return bad();
    fraction = std::string(s.substr(pos + 1, end - pos - 1));
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    pos = end;
  }
  char sign = '+';
  int off_h = 0, off_m = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto h = digits(pos + 1, 2), m = digits(pos + 4, 2);
    if (!h || !m || *h > 23 || *m > 59) return bad();
    sign = zone[0];
    off_h = *h;
    off_m = *m;
  } else {
    return bad();
  }
  // The offset is written out, not applied to the time: "2024-05-01T09:30:00.250+02:00" becomes
  // "2024-05-01 9:30:00.25 +02:00:00".
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", *year, *month, *day, *hour, *minute,
                     *second, fraction, sign, off_h, off_m);
}

std::string to_json_text(const UpdateStatus& status) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps the order of insertion, where the plain type would sort the keys.
  nlohmann::ordered_json j;
  j["available"] = status.available;
  j["currentVersion"] = status.current_version;
  j["latestVersion"] = opt(status.latest_version);
  j["notes"] = opt(status.notes);
  j["pubDate"] = opt(status.pub_date);
  // Invalid UTF-8, on which dump would throw by default, is replaced instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessellane::updater
