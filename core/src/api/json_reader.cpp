// The JSON pull reader: tokens, scalars, containers and skipping.
#include "api/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "util/utf8.hpp"

namespace tessellane::api {

namespace {

// Reads JSON text on demand by moving one cursor, pos_, forward through the input. The public
// calls look at the next byte with peek() and hand over to token parsers that work on the raw
// bytes. Errors end in fail(), which turns the cursor into a line and column, so where pos_ stands
// at that moment is part of the result. containers_ carries the open objects and arrays from call
// to call: begin_object() or begin_array() must come before next_key() or next_element(), and
// colon() between a key and its value.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";

// Takes an int so that the -1 peek() returns at the end of input can be passed in and counts as no
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const int n = util::utf8_sequence_length(s, i);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The lead byte holds the top bits and each further byte six more: 0x20AC gives E2 82 AC. The
// string parser passes no lone surrogates and nothing above 0x10FFFF, so four bytes are enough.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number text that the float parser refused as out of range was
// too large (rather than too small to be told from zero): the decimal
// exponent of its first significant digit decides.
bool overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::int64_t int_digits = 0;
  // Counts leading zeros too, so it can be set against int_digits: in "0.001" the 1 has index 3
  // and int_digits is 1.
  std::int64_t first_significant = -1;  // index among all mantissa digits
  std::int64_t index = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!in_fraction) ++int_digits;
    if (c != '0' && first_significant < 0) first_significant = index;
    ++index;
  }
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The cap keeps a very long exponent from overflowing the 64-bit integer; at 1'000'000'000 the
    // next step reaches at most ten times that plus 9 before it is cut back.
    for (; i < text.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // A mantissa of zeros is zero whatever its exponent, as in "0e999".
  if (first_significant < 0) return false;
  // Positive when the number is 1 or more. "1e400" gives 1 - 0 + 400 = 401, too large;
  // "0.001e-400" gives 1 - 3 - 400 = -402, too small.
  return int_digits - first_significant + exponent > 0;
}

}  // namespace

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

// Lets to_chars find the shortest digits in scientific form, then places the decimal point by
// hand. 12.5 comes as "1.25e+01": digits "125" and exponent 1, so two digits go before the point.
std::string format_shortest_positional(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  const bool negative_exp = !exp_text.empty() && exp_text.front() == '-';
  // from_chars accepts no leading '+' for an integer, so the sign is taken off here and applied
  // afterwards.
  if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative_exp) exponent = -exponent;

  if (exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    // Too few digits to reach the units place: 1e21 has the single digit "1" and int_len 22, so 21
    // zeros follow it.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    // The first significant digit stands at decimal place -exponent, so one zero fewer goes before
    // it: 1e-7 gets six zeros and then "1".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below;
    // as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Only a view of the input is kept, so the bytes must outlive the reader.
JsonReader::JsonReader(std::string_view input, std::size_t depth_limit) : in_(input), depth_limit_(depth_limit) {}

bool JsonReader::fail(std::string message) {
  // The first error stays, since later ones would only follow from it. The constant false lets
  // callers write "return fail(...)".
  if (failed_) return false;
  failed_ = true;
  const std::string_view consumed = in_.substr(0, pos_);
  const auto line_feeds = static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
  const auto last_lf = consumed.rfind('\n');
  error_.message = std::move(message);
  error_.line = line_feeds + 1;
  error_.column = last_lf == std::string_view::npos ? pos_ : pos_ - last_lf - 1;
  return false;
}

bool JsonReader::fail_next(std::string message) {
  // At the end of input there is no byte to consume, and the position stays behind the last one.
  if (pos_ < in_.size()) ++pos_;
  return fail(std::move(message));
}

int JsonReader::peek() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool JsonReader::finish() {
  if (failed_) return false;
  if (peek() == -1) return true;
  return fail_next("trailing characters");
}

bool JsonReader::enter() {
  // The caller has already consumed the opening bracket, so the error points at it. With a limit
  // of 128, the 127th level is entered and the 128th refused.
  if (++depth_ >= depth_limit_) return fail("recursion limit exceeded");
  return true;
}

void JsonReader::leave() {
  if (depth_ > 0) --depth_;
}

// Compares from the first letter on and stops after the last, without looking at what follows: in
// "truex" the literal succeeds and the next call meets the 'x'.
bool JsonReader::parse_literal(std::string_view word) {
  for (const char expected : word) {
    if (pos_ >= in_.size()) return fail(std::string(kEofValue));
    if (in_[pos_] != expected) return fail_next("expected ident");
    ++pos_;
  }
  return true;
}

bool JsonReader::parse_hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= in_.size()) return fail(std::string(kEofString));
    // The byte is consumed before it is checked, so a plain fail() below already points at the bad
    // digit.
    const char c = in_[pos_++];
    std::uint32_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail("invalid escape");
    }
    out = out * 16 + v;
  }
  return true;
}

// Copies stretches without escapes in one append, from run_start to pos_, and decodes escapes one
// by one in between. A null `out` checks the string by the same rules and stores nothing.
bool JsonReader::parse_string_body(std::string* out) {
  std::size_t run_start = pos_;
  auto flush = [&] {
    if (out != nullptr) out->append(in_.substr(run_start, pos_ - run_start));
  };
  for (;;) {
    if (pos_ >= in_.size()) return fail(std::string(kEofString));
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      flush();
      ++pos_;
      return true;
    }
    if (c == '\\') {
      // Must come before pos_ moves on, or the backslash would be copied as text.
      flush();
      ++pos_;
      if (pos_ >= in_.size()) return fail(std::string(kEofString));
      const char esc = in_[pos_++];
      char plain = 0;
      switch (esc) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!parse_hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which the branch below
          // consumes together with its high one.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (pos_ >= in_.size()) return fail(std::string(kEofString));
            if (in_[pos_] != '\\') return fail("invalid unicode code point");
            if (pos_ + 1 >= in_.size()) {
              // Only the backslash is left; it is counted as consumed so that the error stands at
              // the end of input.
              pos_ = in_.size();
              return fail(std::string(kEofString));
            }
            if (in_[pos_ + 1] != 'u') return fail("invalid unicode code point");
            pos_ += 2;
            std::uint32_t low = 0;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("invalid unicode code point");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) append_utf8(*out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
      if (plain != 0 && out != nullptr) out->push_back(plain);
      run_start = pos_;
      continue;
    }
    if (c < 0x20) return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // A valid sequence is only stepped over and stays in the current run, to be copied by the
      // next flush.
      const std::size_t n = utf8_sequence_length(in_, pos_);
      if (n == 0) return fail_next("invalid unicode code point");
      pos_ += n;
      continue;
    }
    ++pos_;
  }
}

bool JsonReader::parse_number_token(JsonNumber& out) {
  const std::size_t start = pos_;
  const std::size_t size = in_.size();
  // Callers have seen a '-' or a digit here, so reading in_[pos_] without a bounds check is
  // allowed.
  const bool negative = in_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= size) return fail(std::string(kEofValue));
  if (in_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone before the fraction or exponent: "01" fails at the 1, while
    // "0.1" goes on.
    if (pos_ < size && is_digit(in_[pos_])) return fail_next("invalid number");
  } else if (is_digit(in_[pos_])) {
    while (pos_ < size && is_digit(in_[pos_])) ++pos_;
  } else {
    return fail_next("invalid number");
  }
  bool is_float = false;
  if (pos_ < size && in_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) return fail(std::string(kEofValue));
    if (!is_digit(in_[pos_])) return fail_next("invalid number");
    while (pos_ < size && is_digit(in_[pos_])) ++pos_;
  }
  if (pos_ < size && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return fail(std::string(kEofValue));
    if (!is_digit(in_[pos_])) return fail_next("invalid number");
    while (pos_ < size && is_digit(in_[pos_])) ++pos_;
  }
  const std::string_view text = in_.substr(start, pos_ - start);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!is_float) {
    if (!negative) {
      // An integer too large for 64 bits isn't an error; it falls through and becomes a Float, as
      // 18446744073709551616 does.
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc{}) {
        out = JsonNumber{JsonNumber::Kind::Unsigned, u, 0, 0.0};
        return true;
      }
    } else if (text != "-0") {
      // "-0" is kept out of this branch because an integer would lose its sign; it is read as the
      // double -0.0.
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc{}) {
        out = JsonNumber{JsonNumber::Kind::Signed, 0, i, 0.0};
        return true;
      }
    }
  }
  double d = 0.0;
  const auto res = std::from_chars(first, last, d, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(text)) return fail("number out of range");
    // Too small to be told from zero, so it becomes a zero that keeps the sign of the text.
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc{} || res.ptr != last) {
    return fail("invalid number");
  }
  out = JsonNumber{JsonNumber::Kind::Float, 0, 0, d};
  return true;
}

bool JsonReader::read_string(std::string& out, std::string_view expected) {
  if (failed_) return false;
  const int c = peek();
  if (c != '"') return invalid_type(expected);
  ++pos_;
  // Cleared only once a string is known to follow, so a value of another type leaves `out` as it
  // was. After a failure inside the string it may hold the part read so far.
  out.clear();
  return parse_string_body(&out);
}

bool JsonReader::read_bool(bool& out, std::string_view expected) {
  if (failed_) return false;
  const int c = peek();
  if (c == 't') {
    // Set before the word has been checked, so `out` counts only when the call returns true.
    out = true;
    return parse_literal("true");
  }
  if (c == 'f') {
    out = false;
    return parse_literal("false");
  }
  return invalid_type(expected);
}

bool JsonReader::read_null() {
  if (failed_) return false;
  // Called only to skip whitespace; parse_literal() reports whatever stands there instead of null.
  peek();
  return parse_literal("null");
}

bool JsonReader::read_number(JsonNumber& out) {
  if (failed_) return false;
  const int c = peek();
  if (c == -1) return fail(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return fail_next("expected value");
  return parse_number_token(out);
}

bool JsonReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (failed_) return false;
  const int c = peek();
  // The end of input also goes this way, and invalid_type() reports it as an EOF error.
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  JsonNumber n;
  if (!parse_number_token(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.unsigned_value > max) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_value, expected));
      }
      out = n.unsigned_value;
      return true;
    case JsonNumber::Kind::Signed:
      // Signed numbers are always below zero, so none can lie within 0..max.
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n.signed_value, expected));
    case JsonNumber::Kind::Float: {
      std::string shown = format_shortest_positional(n.float_value);
      // Marks a whole value as floating point in the message: 1e2 is shown as `100.0`, not `100`.
      if (shown.find('.') == std::string::npos) shown += ".0";
      return fail(fmt::format("invalid type: floating point `{}`, expected {}", shown, expected));
    }
  }
  return false;
}

// Strings up to this many bytes are quoted in type errors.
constexpr std::size_t kQuotedStringLimit = 8;

// Reads the value before reporting it, because the error position must lie behind it. The
// container state is left alone, as nothing is read after the failure.
bool JsonReader::invalid_type(std::string_view expected) {
  if (failed_) return false;
  const int c = peek();
  std::string found;
  switch (c) {
    case -1: return fail(std::string(kEofValue));
    case '"': {
      ++pos_;
      std::string s;
      if (!parse_string_body(&s)) return false;
      // A reply may put a secret (a token) where another type belongs, and
      // the error text reaches logs: only short values are quoted.
      if (s.size() <= kQuotedStringLimit) {
        found = "string ";
        // `s` is already decoded, so the limit counts bytes after escapes are resolved, and
        // escaping it again keeps a line feed out of the error text.
        append_json_string(found, s);
      } else {
        found = fmt::format("string ({} bytes, not shown)", s.size());
      }
      break;
    }
    case 't':
      if (!parse_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!parse_literal("false")) return false;
      found = "boolean `false`";
      break;
    case 'n':
      if (!parse_literal("null")) return false;
      found = "null";
      break;
    case '[':
      ++pos_;
      found = "sequence";
      break;
    case '{':
      ++pos_;
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_next("expected value");
      JsonNumber n;
      if (!parse_number_token(n)) return false;
      if (n.kind == JsonNumber::Kind::Unsigned) {
        found = fmt::format("integer `{}`", n.unsigned_value);
      } else if (n.kind == JsonNumber::Kind::Signed) {
        found = fmt::format("integer `{}`", n.signed_value);
      } else {
        std::string shown = format_shortest_positional(n.float_value);
        if (shown.find('.') == std::string::npos) shown += ".0";
        found = fmt::format("floating point `{}`", shown);
      }
    }
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool JsonReader::begin_object() {
  if (failed_) return false;
  if (peek() != '{') return fail_next("expected `{`");
  ++pos_;
  if (!enter()) return false;
  containers_.push_back('o');
  return true;
}

// The mark on top of containers_ tells whether a comma is due. Equal keys are handed out as they
// come; a caller that refuses one by calling fail() straight away gets the position of its closing
// quote.
bool JsonReader::next_key(std::string& key, bool& has_key) {
  if (failed_ || containers_.empty()) return false;
  int c = peek();
  if (containers_.back() == 'O') {
    if (c == ',') {
      ++pos_;
      // If the input ends after the comma, this -1 passes on to the end check further down.
      c = peek();
      if (c == '}') return fail_next("trailing comma");
    } else if (c != '}') {
      if (c == -1) return fail(std::string(kEofObject));
      return fail_next("expected `,` or `}`");
    }
  }
  if (c == '}') {
    ++pos_;
    // containers_ and depth_ shrink together, as they grew in begin_object(), so the enclosing
    // container's mark is on top again.
    containers_.pop_back();
    leave();
    has_key = false;
    return true;
  }
  if (c == -1) return fail(std::string(kEofObject));
  if (c != '"') return fail_next("key must be a string");
  ++pos_;
  // From here on the object has a member, so the next call demands ',' or '}'. The caller must
  // read the colon and the value before making it.
  containers_.back() = 'O';
  key.clear();
  has_key = true;
  return parse_string_body(&key);
}

bool JsonReader::colon() {
  if (failed_) return false;
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail(std::string(kEofObject));
  return fail_next("expected `:`");
}

bool JsonReader::begin_array() {
  if (failed_) return false;
  if (peek() != '[') return fail_next("expected `[`");
  ++pos_;
  if (!enter()) return false;
  containers_.push_back('a');
  return true;
}

// Only looks for the separator or the closer. The value itself is left unread and unchecked, so in
// "[,1]" the read that follows reports the comma.
bool JsonReader::next_element(bool& has_element) {
  if (failed_ || containers_.empty()) return false;
  int c = peek();
  if (containers_.back() == 'A') {
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == ']') return fail_next("trailing comma");
      if (c == -1) return fail(std::string(kEofList));
      has_element = true;
      return true;
    }
    if (c == -1) return fail(std::string(kEofList));
    if (c != ']') return fail_next("expected `,` or `]`");
  }
  if (c == ']') {
    ++pos_;
    containers_.pop_back();
    leave();
    has_element = false;
    return true;
  }
  if (c == -1) return fail(std::string(kEofList));
  containers_.back() = 'A';
  has_element = true;
  return true;
}

// Keeps its own stack of one byte per open container and leaves containers_ and depth_ untouched.
// Each outer turn reads one value; the inner loop then closes what that value completes.
bool JsonReader::skip_value() {
  if (failed_) return false;
  // 'a' for an open array, 'o' for an open object.
  std::string open;
  for (;;) {
    // One value.
    int c = peek();
    switch (c) {
      case -1: return fail(std::string(kEofValue));
      case '"':
        ++pos_;
        if (!parse_string_body(nullptr)) return false;
        break;
      case 't':
        if (!parse_literal("true")) return false;
        break;
      case 'f':
        if (!parse_literal("false")) return false;
        break;
      case 'n':
        if (!parse_literal("null")) return false;
        break;
      case '[':
        ++pos_;
        c = peek();
        // An empty array is complete at once and is never pushed, since the outer loop would
        // otherwise look for a first value.
        if (c == ']') {
          ++pos_;
          break;
        }
        if (c == -1) return fail(std::string(kEofList));
        open.push_back('a');
        continue;
      case '{':
        ++pos_;
        c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c == -1) return fail(std::string(kEofObject));
        if (c != '"') return fail_next("key must be a string");
        ++pos_;
        // Key and colon are consumed here so that the next turn starts at the member's value, just
        // as it does in an array.
        if (!parse_string_body(nullptr) || !colon()) return false;
        open.push_back('o');
        continue;
      default: {
        if (c != '-' && !is_digit(c)) return fail_next("expected value");
        // The number is dropped but still parsed in full, so "1e400" fails even inside a skipped
        // value.
        JsonNumber n;
        if (!parse_number_token(n)) return false;
      }
    }
    // The value is complete: close finished containers until one wants
    // another member.
    for (;;) {
      if (open.empty()) return true;
      c = peek();
      const bool in_array = open.back() == 'a';
      const char closer = in_array ? ']' : '}';
      if (c == closer) {
        ++pos_;
        open.pop_back();
        // The container just closed is itself a finished value of its parent: after the inner ']'
        // of "[[1]]" the loop looks for the outer one.
        continue;
      }
      if (c == -1) return fail(std::string(in_array ? kEofList : kEofObject));
      if (c != ',') return fail_next(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      c = peek();
      if (c == closer) return fail_next("trailing comma");
      if (!in_array) {
        if (c == -1) return fail(std::string(kEofObject));
        if (c != '"') return fail_next("key must be a string");
        ++pos_;
        if (!parse_string_body(nullptr) || !colon()) return false;
      }
      // Leaves only the inner loop; the outer one goes on with the value after the comma.
      break;
    }
  }
}

}  // namespace tessellane::api
