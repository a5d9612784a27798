#include "download/paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <system_error>

#include "url/url.hpp"
#include "util/utf8.hpp"

namespace tessellane::download {

namespace {

// Decodes one UTF-8 sequence at `i`; none for an invalid one.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, int& len) {
  len = util::utf8_sequence_length(s, i);
  if (len <= 0) return std::nullopt;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return static_cast<char32_t>(b(0));
    case 2: return static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
    case 3: return static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    default:
      return static_cast<char32_t>(((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                   (b(3) & 0x3F));
  }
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

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string strip_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    int len = 0;
    auto c = decode_at(text, begin, len);
    if (!c || !is_unicode_space(*c)) break;
    begin += static_cast<std::size_t>(len);
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    int len = 0;
    auto c = decode_at(text, i, len);
    std::size_t step = len > 0 ? static_cast<std::size_t>(len) : 1;
    if (!c || !is_unicode_space(*c)) end = i + step;
    i += step;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    int len = 0;
    auto c = decode_at(text, i, len);
    if (!c) {
      out += text[i];
      ++i;
      continue;
    }
    char32_t lower = *c;
    if (lower < 0x80) {
      if (lower >= 'A' && lower <= 'Z') lower = lower - 'A' + 'a';
    } else if (loc != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(lower), loc));
    }
    append_utf8(out, lower);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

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

// Characters that show nothing: the soft hyphen, the zero-width space,
// non-joiner and joiner, the word joiner and invisible operators, the
// zero-width no-break space (byte order mark) and the tag characters.
bool is_invisible_format(char32_t c) {
  return c == 0xAD || (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         (c >= 0xE0000 && c <= 0xE007F);
}
bool is_control(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || is_invisible_format(c);
}
bool is_bidi_format(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The text with every control or bidirectional formatting character written
// as <U+XXXX>, so that a message shows what the name really holds.
std::string escaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    int len = 0;
    auto c = decode_at(text, i, len);
    if (!c) {
      out += text[i++];
      continue;
    }
    if (is_control(*c) || is_bidi_format(*c)) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(*c));
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(len)));
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace

std::string escape_unsafe_name_characters(std::string_view text) { return escaped(text); }

std::optional<CoreError> refuse_unsafe_download_name(const LocalTarget& target) {
  const std::string_view rel = target.relative;
  bool hidden = false, control = false, bidi = false, blank_segment = false;
  bool segment_blank = true;  // the segment read so far is all white space
  for (std::size_t i = 0; i < rel.size();) {
    if (rel[i] == '/') {
      blank_segment = blank_segment || segment_blank;
      segment_blank = true;
      ++i;
      continue;
    }
    if ((i == 0 || rel[i - 1] == '/') && rel[i] == '.') hidden = true;
    int len = 0;
    auto c = decode_at(rel, i, len);
    if (!c) {
      segment_blank = false;
      ++i;
      continue;
    }
    control = control || is_control(*c);
    bidi = bidi || is_bidi_format(*c);
    segment_blank = segment_blank && is_unicode_space(*c);
    i += static_cast<std::size_t>(len);
  }
  blank_segment = blank_segment || segment_blank;  // segments are never empty here
  std::string shown = escaped(rel);
  if (control) {
    return CoreError::invalid_input(fmt::format("download manifest path contains a control character: {}", shown));
  }
  if (bidi) {
    return CoreError::invalid_input(
        fmt::format("download manifest path contains a bidirectional formatting character: {}", shown));
  }
  if (blank_segment) {
    return CoreError::invalid_input(fmt::format("download manifest path contains an unsafe segment: {}", shown));
  }
  if (hidden) {
    return CoreError::invalid_input(fmt::format("download manifest path names a hidden file or folder: {}", shown));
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
                              longest_companion_name(target.path, "00000000-0000-4000-8000-000000000000").size();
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

fs::path download_part_path(const fs::path& destination, std::string_view transfer_id) {
  std::string name = destination.has_filename() ? util::path_to_utf8_lossy(destination.filename()) : "download";
  fs::path folder = destination.has_filename() ? destination.parent_path() : destination;
  return folder / fmt::format("{}.{}.part", name, transfer_id);
}

std::string longest_companion_name(const fs::path& destination, std::string_view transfer_id) {
  return download_part_path(destination, transfer_id).filename().string() + ".ranges.json.tmp";
}

Result<void> ensure_companion_names_fit(const fs::path& destination, std::size_t name_max) {
  // Transfer ids are 36-character UUID texts.
  std::string longest = longest_companion_name(destination, "00000000-0000-4000-8000-000000000000");
  if (longest.size() > name_max || destination.filename().string().size() > name_max) {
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
  if (entry.provider && ascii_ieq(*entry.provider, "r2")) {
    if (auto u = url::Url::parse(entry.url)) {
      if (u->pathname().starts_with(kStreamPrefix)) return "r2_origin_proxy";
    }
    if (lower_ascii(entry.url).find(kStreamPrefix) != std::string::npos) return "r2_origin_proxy";
    return "direct_r2_download";
  }
  if (entry.provider && ascii_ieq(*entry.provider, "bunny")) return "direct_bunny_download";
  if (entry.source && ascii_ieq(*entry.source, "bunny")) return "direct_bunny_download";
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
