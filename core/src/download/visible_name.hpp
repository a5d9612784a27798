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
// Unicode's Default_Ignorable_Code_Point shows nothing wherever it stands.
#pragma once

#include <string>
#include <string_view>

namespace tessellane::download {

// Unicode's Default_Ignorable_Code_Point property (DerivedCoreProperties.txt):
// characters a renderer that does not know them draws as nothing, among them
// the zero-width space, the joiners, the bidirectional formatting characters,
// the variation selectors, the Hangul fillers and the tag characters.
bool is_default_ignorable(char32_t c);

// U+200C ZERO WIDTH NON-JOINER, U+200D ZERO WIDTH JOINER and the variation
// selectors U+FE00 to U+FE0F and U+E0100 to U+E01EF: ignorable characters
// that spelling and emoji place after a visible character.
bool is_joiner_or_variation_selector(char32_t c);

// A control: C0 and C1 controls, DEL, and the line and paragraph separators
// U+2028 and U+2029.
bool is_control_character(char32_t c);

// The White_Space property.
bool is_white_space(char32_t c);

// White space or a character drawn as an empty
// cell: U+2800 BRAILLE PATTERN BLANK and the Hangul fillers U+115F, U+1160,
// U+3164 and U+FFA0.
bool is_blank(char32_t c);

// A character that shows: not blank, not a control, not ignorable. A
// combining mark (a virama, an accent) counts.
bool is_visible(char32_t c);

// The segment as a reader sees it: its compatibility normal form (NFKC,
// which folds "\uFF0E" to "." and "\u2025" to ".."), every ignorable
// character removed, blanks trimmed from both ends. Text that is not valid
// UTF-8 is judged as it is, without the normal form.
std::string visible_form(std::string_view segment);

}  // namespace tessellane::download
