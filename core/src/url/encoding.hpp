// Percent-encoding, form encoding and white-space trimming for URL text.
//
// The encode sets are the ones browsers use: each adds a few characters to
// a smaller set, and every byte outside printable ASCII is always encoded.
// PathSegment is ours: the path set plus what would end or split a segment.
//
//   percent_encode("a b/c", EncodeSet::Path)         == "a%20b/c"
//   form_urlencoded_serialize({{"folder", "a b"}})    == "folder=a+b"
//   form_urlencoded_parse("slug=x&ids=1%2C2")         == {{"slug","x"},{"ids","1,2"}}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellane::url {

enum class EncodeSet {
  C0Control,       // C0 controls and every byte above 0x7E
  Fragment,        // + space " < > `
  Query,           // C0Control + space " # < >
  SpecialQuery,    // Query + '
  Path,            // Query + ? ^ ` { }
  PathSegment,     // Path + / % and backslash: text that must stay one segment
  Userinfo,        // Path + / : ; = @ [ \ ] ^ |
  Component,       // Userinfo + $ % & + ,
  FormUrlencoded,  // Component + ! ' ( ) ~
};

// True when the byte `c` is encoded under `set`.
bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `input` to `out`, each byte in `set` written as %XX (upper-case hex).
void percent_encode_into(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus = false);
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);

// Turns every %XX with two hex digits into its byte; other bytes stay.
// The result may be any bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view input);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The application/x-www-form-urlencoded parser: pairs split at "&" (empty
// pieces skipped), name and value split at the first "=", "+" read as a
// space, percent-escapes decoded, invalid UTF-8 replaced by U+FFFD.
QueryPairs form_urlencoded_parse(std::string_view input);

// The matching serialiser: "name=value" joined with "&", spaces as "+".
std::string form_urlencoded_serialize(const QueryPairs& pairs);

// Removes leading and trailing characters with the Unicode White_Space
// property from UTF-8 text. Invalid bytes are not white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tessellane::url
