#include "download/paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

#include "download/files.hpp"
#include "download/visible_name.hpp"
#include "url/url.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace tessellane::download {

namespace {

// Decodes one UTF-8 sequence at `i`; none for an invalid one.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, int& len) {
  len = util::utf8_sequence_length(s, i);
  if (len <= 0) return std::nullopt;
  return util::utf8_decode(s, i, len);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string strip_unicode_space(std::string_view text) { return std::string(util::trim_white_space(text)); }

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    int len = 0;
    auto c = decode_at(text, i, len);
    if (!c) {
      out += text[i];
      ++i;
      continue;
    }
    append_utf8(out, util::to_lower(*c));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Decomposed before the case is folded: a precomposed capital whose lower
// case is a letter and a mark ("\u0130", whose lower case is "i\u0307")
// then folds as its decomposition does, so every canonical spelling of a
// name in any letter case comes to one key, and the simple lower case of
// the precomposed letter (a plain "i") never joins it to another name.
std::string name_key(std::string_view text) { return canonical_form(unicode_lower(decomposed_form(text))); }

fs::path normalize_destination(const fs::path& destination_dir) {
  std::error_code ec;
  fs::path abs = destination_dir.is_absolute() ? destination_dir : fs::absolute(destination_dir, ec);
  if (ec) abs = destination_dir;
  fs::path normal = abs.lexically_normal();
  // "/a/b/" normalises to "/a/b/" with an empty final element; drop it.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool path_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), re = root.end();
  auto q = p.begin(), qe = p.end();
  for (; r != re; ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator of root
    if (q == qe || *r != *q) return false;
  }
  return true;
}

Result<LocalTarget> download_local_path(const fs::path& destination_dir, const api::DownloadManifestFile& entry) {
  std::string chosen;
  if (entry.relative_path) chosen = strip_unicode_space(*entry.relative_path);
  if (chosen.empty()) chosen = entry.file_name;
  std::string text = strip_unicode_space(chosen);
  if (text.empty()) return fail(CoreError::invalid_input("download manifest path is empty"));
  if (text.find('\0') != std::string::npos) {
    return fail(CoreError::invalid_input("download manifest path contains a null byte"));
  }
  for (char& c : text)
    if (c == '\\') c = '/';
  bool drive =
      text.size() >= 2 && text[1] == ':' && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  if (text.front() == '/' || drive) {
    return fail(CoreError::invalid_input(
        fmt::format("download manifest path must be relative: {}", escape_unsafe_name_characters(chosen))));
  }
  fs::path relative;
  std::string joined;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    std::string_view seg =
        std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return fail(CoreError::invalid_input(
          fmt::format("download manifest path contains an unsafe segment: {}", escape_unsafe_name_characters(chosen))));
    }
    relative /= fs::path(std::string(seg));
    if (!joined.empty()) joined += '/';
    joined += seg;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (relative.empty()) return fail(CoreError::invalid_input("download manifest path is empty"));
  return LocalTarget{destination_dir / relative, std::move(joined)};
}

namespace {

bool is_bidi_format(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// What one character of a name is where it stands.
enum class Seen {
  Shown,      // drawn, or a joiner or variation selector where spelling puts one
  Control,    // a control or a line or paragraph separator
  Bidi,       // a bidirectional formatting character
  Invisible,  // anything else drawn as nothing, or a joiner out of place
  Baseless,   // a combining mark with nothing that shows under it
};

// Walks `text` segment by segment ('/' and '\\' end one): `on_char(at,
// length, code point, seen)` for each character (an invalid byte comes as
// U+FFFD, which shows), `on_segment(begin, end)` after each segment.
//
// A joiner or a variation selector is in place right after a character of
// its own segment that shows, as in "\u06CC\u200C" or "\u2764\uFE0F"; a
// zero-width joiner also right after a variation selector in place, as in
// the emoji sequence "\U0001F3F3\uFE0F\u200D\U0001F308". Anywhere else
// (first in its segment, after white space, a blank, a combining mark on no
// base or another invisible character) it is invisible.
template <typename OnChar, typename OnSegment>
void scan_name(std::string_view text, OnChar&& on_char, OnSegment&& on_segment) {
  std::size_t begin = 0;
  bool after_shown = false;     // the last character shows
  bool after_selector = false;  // the last character is a variation selector in place
  MarkBase marks;
  for (std::size_t i = 0; i <= text.size();) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      on_segment(begin, i);
      after_shown = after_selector = false;
      marks = MarkBase();
      begin = ++i;
      continue;
    }
    int len = 0;
    const char32_t c = decode_at(text, i, len).value_or(0xFFFD);
    const std::size_t step = len > 0 ? static_cast<std::size_t>(len) : 1;
    const bool shows = marks.shows(c);
    Seen seen = Seen::Shown;
    bool selector = false;
    if (is_control_character(c)) {
      seen = Seen::Control;
    } else if (is_bidi_format(c)) {
      seen = Seen::Bidi;
    } else if (is_joiner_or_variation_selector(c)) {
      const bool joiner = c == 0x200C || c == 0x200D;
      const bool in_place = after_shown || (c == 0x200D && after_selector);
      seen = in_place ? Seen::Shown : Seen::Invisible;
      selector = in_place && !joiner;
    } else if (draws_nothing(c)) {
      seen = Seen::Invisible;
    } else if (!shows && is_combining_mark(c)) {
      seen = Seen::Baseless;
    }
    on_char(i, step, c, seen);
    after_shown = shows;
    after_selector = selector;
    i += step;
  }
}

// The text with every character that is refused where it stands, every
// combining mark on no base and every blank that is not white space written
// as <U+XXXX>, so that a message shows what the name really holds.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  scan_name(
      text,
      [&](std::size_t at, std::size_t len, char32_t c, Seen seen) {
        if (seen != Seen::Shown || (is_blank(c) && !util::is_white_space(c))) {
          out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(at, len));
        }
      },
      [&](std::size_t, std::size_t end) {
        if (end < text.size()) out += text[end];
      });
  return out;
}

}  // namespace

std::string escape_unsafe_name_characters(std::string_view text) { return escaped(text); }

std::optional<CoreError> refuse_unsafe_download_name(const LocalTarget& target) {
  const std::string_view rel = target.relative;
  bool control = false, bidi = false, invisible = false, unsafe_segment = false, hidden = false, separator = false;
  scan_name(
      rel,
      [&](std::size_t, std::size_t, char32_t, Seen seen) {
        control = control || seen == Seen::Control;
        bidi = bidi || seen == Seen::Bidi;
        invisible = invisible || seen == Seen::Invisible;
      },
      [&](std::size_t begin, std::size_t end) {
        // Judged by what it shows, as a plain name would be: nothing, "."
        // or ".." is no name; a leading dot hides it; a slash or backslash
        // reads as more than one segment.
        const std::string shown = visible_form(rel.substr(begin, end - begin));
        if (shown.empty() || shown == "." || shown == "..") {
          unsafe_segment = true;
        } else if (shown.front() == '.') {
          hidden = true;
        }
        if (shown.find_first_of("/\\") != std::string::npos) separator = true;
      });
  std::string shown = escaped(rel);
  if (control) {
    return CoreError::invalid_input(fmt::format("download manifest path contains a control character: {}", shown));
  }
  if (bidi) {
    return CoreError::invalid_input(
        fmt::format("download manifest path contains a bidirectional formatting character: {}", shown));
  }
  if (invisible) {
    return CoreError::invalid_input(fmt::format("download manifest path contains an invisible character: {}", shown));
  }
  if (unsafe_segment) {
    return CoreError::invalid_input(fmt::format("download manifest path contains an unsafe segment: {}", shown));
  }
  if (hidden) {
    return CoreError::invalid_input(fmt::format("download manifest path names a hidden file or folder: {}", shown));
  }
  if (separator) {
    return CoreError::invalid_input(
        fmt::format("download manifest path contains a segment that shows a path separator: {}", shown));
  }
  return std::nullopt;
}

bool is_name_too_long(const CoreError& error) {
  return error.kind() == ErrorKind::InvalidInput && error.message() == kNameTooLong;
}

std::optional<CoreError> refuse_overlong_download_name(const LocalTarget& target, std::size_t name_max) {
  const std::string_view rel = target.relative;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t slash = rel.find('/', start);
    std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (end - start > name_max) return CoreError::invalid_input(std::string(kNameTooLong));
    start = end + 1;
  }
  if (auto fits = ensure_companion_names_fit(target.path, name_max); !fits) return std::move(fits).error();
  // Every companion is opened by its whole path somewhere (folder creation,
  // partial cleanup), so the longest must fit the kernel's path limit.
  const std::size_t longest = target.path.parent_path().native().size() + 1 +
                              longest_companion_name(target.path, kSampleTransferId, name_max).size();
  if (longest >= PATH_MAX) return CoreError::invalid_input(std::string(kNameTooLong));
  return std::nullopt;
}

Result<void> ensure_safe_download_destination(const fs::path& destination_dir, const fs::path& local_path) {
  if (!path_within(destination_dir, local_path)) {
    return fail(CoreError::state("download path escaped its destination"));
  }
  fs::path rel = local_path.lexically_relative(destination_dir);
  std::vector<fs::path> parts(rel.begin(), rel.end());
  fs::path current = destination_dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= parts[i];
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) continue;
      if (err == ENAMETOOLONG) return fail(CoreError::invalid_input(std::string(kNameTooLong)));
      return fail(CoreError::io(fmt::format("inspect download destination failed for '{}': {}",
                                            util::path_to_utf8_lossy(current), std::strerror(err))));
    }
    std::string shown = util::path_to_utf8_lossy(current);
    if (S_ISLNK(st.st_mode)) {
      return fail(CoreError::invalid_input(fmt::format("download destination contains a symbolic link: {}", shown)));
    }
    if (i + 1 == parts.size()) {
      return fail(CoreError::invalid_input(fmt::format("download destination already exists: {}", shown)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(CoreError::invalid_input(fmt::format("download folder path is not a directory: {}", shown)));
    }
  }
  return {};
}

namespace {

std::string destination_name(const fs::path& destination) {
  return destination.has_filename() ? util::path_to_utf8_lossy(destination.filename()) : "download";
}

fs::path destination_folder(const fs::path& destination) {
  return destination.has_filename() ? destination.parent_path() : destination;
}

}  // namespace

std::string download_part_name(std::string_view file_name, std::string_view transfer_id, std::size_t name_max) {
  std::string full = fmt::format("{}.{}{}", file_name, transfer_id, kPartSuffix);
  if (full.size() + kLongestCompanionSuffix.size() <= name_max) return full;
  // "~", the digest, "." before the id, the id, ".part" and the longest
  // companion's suffix leave the rest of the limit to the name's start.
  const std::size_t fixed =
      1 + kPartNameDigestChars + 1 + transfer_id.size() + kPartSuffix.size() + kLongestCompanionSuffix.size();
  if (fixed > name_max) return full;
  Sha256 sha;
  sha.update(file_name);
  const std::string digest = sha.hex_digest().substr(0, kPartNameDigestChars);
  return fmt::format("{}~{}.{}{}", util::utf8_prefix(file_name, name_max - fixed), digest, transfer_id, kPartSuffix);
}

fs::path download_part_path(const fs::path& destination, std::string_view transfer_id, std::size_t name_max) {
  return destination_folder(destination) / download_part_name(destination_name(destination), transfer_id, name_max);
}

fs::path download_part_path(const fs::path& destination, std::string_view transfer_id) {
  return download_part_path(destination, transfer_id, file_name_limit(destination_folder(destination)));
}

fs::path full_download_part_path(const fs::path& destination, std::string_view transfer_id) {
  return destination_folder(destination) /
         fmt::format("{}.{}{}", destination_name(destination), transfer_id, kPartSuffix);
}

std::string longest_companion_name(const fs::path& destination, std::string_view transfer_id, std::size_t name_max) {
  return download_part_name(destination_name(destination), transfer_id, name_max) +
         std::string(kLongestCompanionSuffix);
}

Result<void> ensure_companion_names_fit(const fs::path& destination, std::size_t name_max) {
  if (destination.filename().native().size() > name_max ||
      longest_companion_name(destination, kSampleTransferId, name_max).size() > name_max) {
    return fail(CoreError::invalid_input(std::string(kNameTooLong)));
  }
  return {};
}

std::size_t file_name_limit(const fs::path& folder) {
  fs::path probe = folder;
  for (int guard = 0; guard < 256 && !probe.empty(); ++guard) {
    struct statvfs sv {};
    if (::statvfs(probe.c_str(), &sv) == 0) {
      return sv.f_namemax > 0 ? static_cast<std::size_t>(sv.f_namemax) : 255;
    }
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  return 255;
}

std::string download_transfer_strategy(const api::DownloadManifestFile& entry) {
  constexpr std::string_view kStreamPrefix = "/api/desktop-transfer/v1/stream/";
  if (entry.provider && util::ascii_iequals(*entry.provider, "r2")) {
    if (auto u = url::Url::parse(entry.url)) {
      if (u->pathname().starts_with(kStreamPrefix)) return "r2_origin_proxy";
    }
    if (util::ascii_lowered(entry.url).find(kStreamPrefix) != std::string::npos) return "r2_origin_proxy";
    return "direct_r2_download";
  }
  if (entry.provider && util::ascii_iequals(*entry.provider, "bunny")) return "direct_bunny_download";
  if (entry.source && util::ascii_iequals(*entry.source, "bunny")) return "direct_bunny_download";
  return "server_origin_download";
}

std::string download_job_label(const std::optional<std::string>& label,
                               const std::vector<const api::DownloadManifestFile*>& plan) {
  if (label) {
    std::string trimmed = strip_unicode_space(*label);
    if (!trimmed.empty()) return trimmed;
  }
  if (plan.size() == 1) return plan.front()->file_name;
  return fmt::format("{} files", plan.size());
}

Result<std::uint64_t> parse_size(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec == std::errc::invalid_argument ||
      (ec == std::errc{} && ptr != digits.data() + digits.size())) {
    return fail(
        CoreError::invalid_input(fmt::format("invalid numeric string '{}': invalid digit found in string", text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return fail(CoreError::invalid_input(
        fmt::format("invalid numeric string '{}': number too large to fit in target type", text)));
  }
  return value;
}

}  // namespace tessellane::download
