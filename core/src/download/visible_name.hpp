// What a name from the backend shows: which of its characters are drawn,
// and the form a reader sees.
//
// A name is written exactly as the backend gave it, but judged by what it
// looks like. "\u00A0.config" is not a hidden name, yet reads as ".config";
// "\uFF0E\uFF0E" reads as "..":
//
//   visible_form("\u00A0.config")   == ".config"
//   visible_form("\uFF0E\uFF0E")    == ".."
//   visible_form("\u2800")          == ""
//
// Invisible characters are of two kinds. The joiners U+200C and U+200D and
// the variation selectors are part of ordinary spelling and of emoji when
// they follow a character that shows ("\u0645\u06CC\u200C\u062E", a
// Devanagari virama followed by U+200D, "\u2764\uFE0F"); everything else of
// Unicode's Default_Ignorable_Code_Point, and the interlinear annotation
// characters, shows nothing wherever it stands.
//
// A combining mark (an accent, a virama, an enclosing circle) shows only on
// a base that shows: alone, on white space or on a blank it stands for no
// letter, and the segment is judged without it:
//
//   visible_form("\u0301.config")  == ".config"
//   visible_form(" \u20DD")        == ""
#pragma once

#include <string>
#include <string_view>

namespace tessellane::download {

// Unicode's Default_Ignorable_Code_Point property (DerivedCoreProperties.txt):
// characters a renderer that does not know them draws as nothing, among them
// the zero-width space, the joiners, the bidirectional formatting characters,
// the variation selectors, the Hangul fillers and the tag characters.
bool is_default_ignorable(char32_t c);

// A character drawn as nothing wherever it stands: a default ignorable one,
// or one of the interlinear annotation characters U+FFF9 to U+FFFB, which
// are not of that property but which renderers draw with no width
// ("\uFFF9.config" reads as ".config").
bool draws_nothing(char32_t c);

// A combining mark: Unicode's general category M (Mn, Mc, Me), the
// variation selectors among them.
bool is_combining_mark(char32_t c);

// U+200C ZERO WIDTH NON-JOINER, U+200D ZERO WIDTH JOINER and the variation
// selectors U+FE00 to U+FE0F and U+E0100 to U+E01EF: ignorable characters
// that spelling and emoji place after a visible character.
bool is_joiner_or_variation_selector(char32_t c);

// A control: C0 and C1 controls, DEL, and the line and paragraph separators
// U+2028 and U+2029.
bool is_control_character(char32_t c);

// White space or a character drawn as an empty
// cell: U+2800 BRAILLE PATTERN BLANK and the Hangul fillers U+115F, U+1160,
// U+3164 and U+FFA0.
bool is_blank(char32_t c);

// A character that shows: not blank, not a control, not drawn as nothing. A
// combining mark (a virama, an accent) counts here; within a name it counts
// only where MarkBase says so.
bool is_visible(char32_t c);

// Whether the characters of one segment show where they stand, a combining
// mark only on a base that shows: the last character before it that is
// neither a combining mark nor drawn as nothing (so a keycap's
// "1\uFE0F\u20E3" keeps its mark). Fed every character of the segment in
// order; a new segment takes a new one.
class MarkBase {
 public:
  bool shows(char32_t c);

 private:
  bool base_shows_ = false;
};

// The segment as a reader sees it: its compatibility normal form (NFKC,
// which folds "\uFF0E" to "." and "\u2025" to "..", "\uFF0F" to "/"), every
// character drawn as nothing and every combining mark without a base that
// shows removed, blanks trimmed from both ends. Text that is not valid UTF-8
// is judged as it is, without the normal form.
std::string visible_form(std::string_view segment);

// The canonical composition (NFC) of the text: "e\u0301" and "\u00E9" are
// one "\u00E9". Text that is not valid UTF-8 comes back as it is.
std::string canonical_form(std::string_view text);

// The canonical decomposition (NFD) of the text: "\u00E9" is "e\u0301",
// "\u0130" is "I\u0307". Text that is not valid UTF-8 comes back as it is.
std::string decomposed_form(std::string_view text);

}  // namespace tessellane::download
