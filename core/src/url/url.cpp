// The URL parser: one pass of a state machine over the input, as browsers
// run it, followed by the serialiser.
#include "url/url.hpp"

#include <utility>

#include "url/encoding.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace tessellane::url {

// Parses URL text into a Url and writes it back out. The input is first trimmed and repaired; then
// Parser reads it byte by byte, with run handing each position to step, which acts on the current
// state and may move the position back so that the next state reads the same byte again. Text that
// cannot be judged yet gathers in one shared buffer, which has to be empty at a state change
// unless the next state takes it over. A relative reference borrows components from a base URL,
// which is only read. The Url members answer from the stored components.
std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
    case ParseError::EmptyHost: return "empty host";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::InvalidInternationalDomainName: return "invalid international domain name";
    case ParseError::TooLong: return "URLs more than 4 GB are not supported";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new enumerator lacks its text.
  return "invalid URL";
}

namespace {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The escaped spellings count as well, because path text is not decoded before this test.
bool is_single_dot(std::string_view s) { return s == "." || util::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || util::ascii_iequals(s, ".%2e") || util::ascii_iequals(s, "%2e.") ||
         util::ascii_iequals(s, "%2e%2e");
}

// "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// The pair must be the whole rest or be followed by a delimiter: "C:/x" qualifies, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The input as the parser reads it: leading and trailing C0 controls and
// spaces cut off, every tab and line break removed, invalid UTF-8 replaced.
std::string preprocess(std::string_view raw) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  // This comes after the removal, since dropping a tab or line break can join bytes into a valid
  // sequence or leave a broken one.
  if (!util::is_valid_utf8(out)) out = util::to_utf8_lossy(out);
  return out;
}

}  // namespace

class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // The extra round at position n reports the end, so that the current state can finish its
  // pending text. When a state moves p_ back by one, the loop's increment offers the same position
  // to the new state, the end included.
  std::expected<Url, ParseError> run() {
    if (in_.size() >= (std::size_t{1} << 32)) return std::unexpected(ParseError::TooLong);
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    for (p_ = 0; p_ <= n; ++p_) {
      const bool eof = p_ == n;
      const char c = eof ? '\0' : in_[static_cast<std::size_t>(p_)];
      if (auto r = step(c, eof); !r) return std::unexpected(r.error());
    }
    return std::move(url_);
  }

 private:
  using Step = std::expected<void, ParseError>;

  bool special() const { return is_special_scheme(url_.scheme_); }
  // Looks ahead without consuming. The range test matters at the end, where p_ + 1 lies beyond the
  // size and substr would throw.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next <= in_.size() ? std::string_view{in_}.substr(next) : std::string_view{};
  }
  std::string_view from_pointer() const {
    const auto at = static_cast<std::size_t>(p_);
    return at <= in_.size() ? std::string_view{in_}.substr(at) : std::string_view{};
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // Path and query are left out because the callers differ: Relative takes them from the base too,
  // RelativeSlash starts with an empty path.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.has_host_ = base_->has_host_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void set_host(Host host) {
    url_.has_host_ = true;
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
  }

  void set_empty_host() { set_host(Host{HostKind::Empty, {}}); }

  // At the end `c` is '\0', which a NUL byte in the text would look like as well, so `eof` is what
  // marks the end.
  Step step(char c, bool eof) {
    switch (state_) {
      case State::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer_.push_back(util::ascii_lower(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        return {};

      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer_.push_back(util::ascii_lower(c));
        } else if (!eof && c == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          // "file" is tested first because it is a special scheme too and would otherwise take the
          // authority route.
          if (url_.scheme_ == "file") {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            // Skips the slash found by the look-ahead; PathOrAuthority then judges the character
            // after it.
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // No ':' ended the scheme, so the text is read again from its first byte as a relative
          // reference. The loop's increment turns -1 into 0.
          p_ = -1;
        }
        return {};

      case State::NoScheme:
        if (!base_) return std::unexpected(ParseError::RelativeUrlWithoutBase);
        // An opaque path has no segments to resolve against, so only a reference that starts with
        // '#' can use such a base.
        if (base_->opaque_path_ && !(!eof && c == '#')) return std::unexpected(ParseError::RelativeUrlWithOpaqueBase);
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_path_text_ = base_->opaque_path_text_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::Relative;
          --p_;
        } else {
          state_ = State::File;
          --p_;
        }
        return {};

      case State::SpecialRelativeOrAuthority:
        if (!eof && c == '/' && remaining().starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return {};

      case State::PathOrAuthority:
        if (!eof && c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (!eof && (c == '/' || (special() && c == '\\'))) {
          state_ = State::RelativeSlash;
        } else {
          // The base's fragment is not taken over. An empty reference keeps the base's path and
          // query, '?' replaces the query, and a path drops the query and the last segment: "c"
          // against "/a/b?q" gives "/a/c".
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (!eof && c == '?') {
            url_.query_ = std::string{};
            state_ = State::Query;
          } else if (!eof && c == '#') {
            url_.fragment_ = std::string{};
            state_ = State::Fragment;
          } else if (!eof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            --p_;
          }
        }
        return {};

      case State::RelativeSlash:
        if (special() && !eof && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (!eof && c == '/') {
          state_ = State::Authority;
        } else {
          // A single slash keeps the base's host and port but none of its path, so "/x" replaces
          // the path whole.
          copy_authority_from_base();
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (!eof && c == '/' && remaining().starts_with('/'))
          ++p_;
        else
          --p_;
        return {};

      case State::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state_ = State::Authority;
          --p_;
        }
        return {};

      case State::Authority:
        if (!eof && c == '@') {
          // A further '@' shows that the previous one belonged to the credentials, so it is put
          // back in escaped form. "a:b@c@h" gives the user "a" and the password "b%40c".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (const char b : buffer_) {
            // Only the first ':' separates user and password. The flag outlasts this '@', so text
            // before a later '@' goes on extending the password.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode_into(password_token_seen_ ? url_.password_ : url_.username_, std::string_view{&b, 1},
                                EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Credentials must be followed by a host.
          if (at_sign_seen_ && buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
          // Goes back so that Host reads the buffered text again. With "ab" buffered and p_ at 11,
          // p_ becomes 8 and the loop moves on to 9, where the 'a' stands.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(c);
        }
        return {};

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, so "[::1]:80" is split only at the
        // last one.
        if (!eof && c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
          auto host = parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::Port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
          if (buffer_.empty()) {
            set_empty_host();
          } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return std::unexpected(host.error());
            set_host(std::move(*host));
          }
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(c);
        }
        return {};

      case State::Port:
        if (!eof && is_digit(c)) {
          buffer_.push_back(c);
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer_) {
              // Testing after each digit keeps a long run from overflowing the 32 bits. Leading
              // zeros are harmless: "0080" is 80.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::unexpected(ParseError::InvalidPort);
            }
            if (Url::default_port(url_.scheme_) == port)
              url_.port_.reset();
            else
              url_.port_ = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          return std::unexpected(ParseError::InvalidPort);
        }
        return {};

      case State::File:
        url_.scheme_ = "file";
        // A file URL has a host even when none is written, so href gives it the "//".
        set_empty_host();
        if (!eof && (c == '/' || c == '\\')) {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.has_host_ = base_->has_host_;
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (!eof && c == '?') {
            url_.query_ = std::string{};
            state_ = State::Query;
          } else if (!eof && c == '#') {
            url_.fragment_ = std::string{};
            state_ = State::Fragment;
          } else if (!eof) {
            // A drive letter in the reference starts from a new root, so the base's path is
            // dropped whole and not just by its last segment.
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer()))
              shorten_path();
            else
              url_.path_.clear();
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.has_host_ = base_->has_host_;
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0]))
              url_.path_.push_back(base_->path_[0]);
          }
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // The buffer is kept: it becomes the first path segment.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            set_empty_host();
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") *host = Host{HostKind::Empty, {}};
            set_host(std::move(*host));
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(c);
        }
        return {};

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (eof || (c != '/' && c != '\\')) --p_;
        } else if (!eof && c == '?') {
          url_.query_ = std::string{};
          state_ = State::Query;
        } else if (!eof && c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        } else if (!eof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return {};

      case State::Path: {
        const bool slash = !eof && (c == '/' || (special() && c == '\\'));
        if (eof || slash || c == '?' || c == '#') {
          // A dot segment that ends the path leaves an empty segment behind to keep the trailing
          // slash: "/a/b/.." becomes "/a/". When a slash follows, the next segment takes that
          // place.
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // "C|" is stored as "C:", the form that shorten_path and the FileSlash state look for.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (!eof && c == '?') {
            url_.query_ = std::string{};
            state_ = State::Query;
          } else if (!eof && c == '#') {
            url_.fragment_ = std::string{};
            state_ = State::Fragment;
          }
        } else {
          // The buffer holds encoded text already, so the finished segment is stored as it is.
          percent_encode_into(buffer_, std::string_view{&c, 1}, EncodeSet::Path);
        }
        return {};
      }

      case State::OpaquePath:
        if (!eof && c == '?') {
          url_.query_ = std::string{};
          state_ = State::Query;
        } else if (!eof && c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        } else if (!eof) {
          percent_encode_into(url_.opaque_path_text_, std::string_view{&c, 1}, EncodeSet::C0Control);
        }
        return {};

      case State::Query:
        if (eof || c == '#') {
          // The query is gathered raw and encoded in one go at its end. Each transition into this
          // state sets `query_` to an empty string first; the dereference relies on that, and a
          // bare "?" thereby gives a query that is present but empty.
          percent_encode_into(*url_.query_, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (!eof) {
            url_.fragment_ = std::string{};
            state_ = State::Fragment;
          }
        } else {
          buffer_.push_back(c);
        }
        return {};

      case State::Fragment:
        // No character ends this state, so a further '#' is part of the fragment. As with the
        // query, `fragment_` has been set before the state is entered.
        if (!eof) percent_encode_into(*url_.fragment_, std::string_view{&c, 1}, EncodeSet::Fragment);
        return {};
    }
    return {};
  }

  std::string in_;
  // Not owned, and null without a base. It must stay valid until run returns.
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::string buffer_;
  // Signed because step sets it to -1 to start over at the first byte.
  std::ptrdiff_t p_ = 0;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// A Parser serves a single run, since run moves the finished URL out of it.
std::expected<Url, ParseError> Url::parse(std::string_view input) { return Parser(preprocess(input), nullptr).run(); }

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url& base) {
  return Parser(preprocess(input), &base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// nullopt means that the URL has no authority, while an empty view is a host that is present but
// empty. The view points into this Url and is valid only as long as its host text is.
std::optional<std::string_view> Url::host() const {
  if (!has_host_) return std::nullopt;
  return std::string_view{host_};
}

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The parser leaves out a default port, so an unset port on a known scheme means the default.
// Other schemes can yield nullopt.
std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// No segments give "", and a single empty segment gives "/".
std::string Url::pathname() const {
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (has_host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without this, "//" at the start of the path would read as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

// "null" identifies no origin: two URLs that both return it match as text without belonging
// together.
std::string Url::origin() const {
  if (!is_special() || scheme_ == "file" || !has_host_) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

}  // namespace tessellane::url
