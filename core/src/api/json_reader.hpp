// A pull reader over one JSON document held in a byte buffer.
//
// The backend records are read through this reader rather than through a
// generic JSON library because their error texts are part of the contract:
// every failure is one message plus the position where the reader stopped,
// laid out as "{message} at line {line} column {column}".
//
// Positions. The line is 1-based and counts line feeds in the bytes consumed
// so far. The column is the number of bytes consumed on the current line,
// i.e. the 1-based column of the last byte consumed, and 0 when nothing has
// been consumed on that line yet (an empty body fails at line 1 column 0).
// Columns count bytes, not characters. Which bytes count as consumed when a
// read fails:
//   - a byte that cannot start or continue what was expected (a stray letter,
//     a missing comma, trailing bytes after the document) is consumed, so the
//     column points at it;
//   - at the end of input every byte is consumed;
//   - a value of the wrong type is consumed whole when it is a string, a
//     number or a literal, and up to its opening bracket when it is an object
//     or an array;
//   - a duplicate key is consumed up to its closing quote;
//   - a missing field or a short array form fails at the closing bracket.
//
// The reader keeps the first error and refuses to go on after it: every
// operation returns false once an error is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessellane::api {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string text() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

// A JSON number as the reader classified it: written without fraction or
// exponent and within 0..2^64-1 (Unsigned) or within the signed 64-bit range
// and negative (Signed); everything else, minus zero included, as Float.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
};

// Shortest decimal that reads back to the same double, in plain positional
// notation (no exponent): 1e-7 -> "0.0000001", 12.5 -> "12.5", 1e21 ->
// "1000000000000000000000". Finite values only.
std::string format_shortest_positional(double value);

// Appends `text` as a JSON string literal: quotes, backslash and the control
// characters escaped (\n, \t, ... or \u00XX), every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

class JsonReader {
 public:
  // Objects and arrays read as values (records, lists, untyped values) may
  // nest to depth_limit - 1 levels; entering level depth_limit fails with
  // "recursion limit exceeded". Skipped values are not counted.
  static constexpr std::size_t kDefaultDepthLimit = 128;

  explicit JsonReader(std::string_view input, std::size_t depth_limit = kDefaultDepthLimit);

  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }

  // Records `message` at the current position (unless an error is already
  // recorded) and returns false.
  bool fail(std::string message);
  // The same after consuming the next byte, so the position points at the
  // byte that caused the failure.
  bool fail_next(std::string message);

  // The next byte after JSON whitespace, not consumed; -1 at the end.
  int peek();

  // After the document: only whitespace may follow ("trailing characters").
  bool finish();

  // Scalars. `expected` is the text that names the wanted type in an
  // "invalid type" error ("a string", "u32", ...).
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // A JSON integer within 0..max; `expected` also names it in range errors.
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  // The literal null; the next value must start with 'n'.
  bool read_null();
  // Any JSON number; the next value must start with '-' or a digit.
  bool read_number(JsonNumber& out);

  // Consumes the next value for an error text and fails with
  // "invalid type: {description}, expected {expected}". A malformed value
  // fails with its own syntax error instead.
  bool invalid_type(std::string_view expected);

  // Objects: begin_object() consumes '{' (entering one nesting level).
  // next_key() reads the next key, or sets has_key = false after consuming
  // the closing '}' (leaving the level). colon() consumes the ':' between a
  // key and its value.
  bool begin_object();
  bool next_key(std::string& key, bool& has_key);
  bool colon();

  // Arrays: begin_array() consumes '['; next_element() sets has_element to
  // true when a value follows (not consumed) or to false after consuming ']'.
  bool begin_array();
  bool next_element(bool& has_element);

  // Skips one complete, well-formed value of any depth without the nesting
  // limit (iteratively, so deep input cannot exhaust the stack).
  bool skip_value();

  // Bytes consumed so far, and of the whole input.
  std::size_t offset() const { return pos_; }
  std::size_t input_size() const { return in_.size(); }

 private:
  bool parse_string_body(std::string* out);  // after the opening quote
  bool parse_literal(std::string_view word);
  bool parse_number_token(JsonNumber& out);
  bool parse_hex4(std::uint32_t& out);
  bool enter();
  void leave();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t depth_limit_;
  bool failed_ = false;
  JsonError error_;
  // One entry per object or array opened with begin_object/begin_array:
  // 'o'/'a' before its first member, 'O'/'A' after it (so the next token must
  // be ',' or the closer).
  std::string containers_;
};

}  // namespace tessellane::api
