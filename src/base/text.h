// Text helpers that several layers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vl {

/// ASCII and Latin-1 capitals to small letters; other bytes unchanged.
std::string lowerCase(std::string_view text);

/// The value of one hexadecimal digit (either case), or -1 when `c` is none.
int hexValue(char c);

/// Appends the UTF-8 form of the code point `code` (at most 0x10FFFF).
void appendUtf8(std::string& out, std::uint32_t code);

/// The code point of the UTF-8 sequence that starts `text`, and the sequence's length in
/// bytes. Nothing when it is no shortest-form UTF-8: a stray or cut sequence, an overlong
/// form, a surrogate or a value past 0x10FFFF.
std::optional<std::pair<std::uint32_t, std::size_t>> utf8CodePointAt(std::string_view text);

/// Whether the whole of `text` is shortest-form UTF-8 (see utf8CodePointAt).
bool isUtf8(std::string_view text);

/// Whether `text` is a decimal number in plain notation: an optional sign, digits with an
/// optional fraction (or a fraction alone), an optional exponent; no "inf", "nan" or
/// hexadecimal forms, no blanks, whatever the locale. Gives its value.
std::optional<double> parseDecimal(std::string_view text);

/// A text as it stands between the double quotes of a script string (the catalogue's values,
/// the messages of reply pages): a backslash before a double quote or a backslash, "\r",
/// "\n" and "\t", "\xHH" for every other byte below 0x20 and for "<", ">" and "&" (the
/// string may stand in a script element, which no stored text may end, and in which no
/// comment may open), and "\u2028", "\u2029" for the separators that end a line in older
/// script engines. Bytes that are not UTF-8 pass as they are.
std::string escapeScriptString(std::string_view text);
/// Reads every escape of a script string literal, so that a text written by another hand
/// reads as a script engine reads it.
std::string unescapeScriptString(std::string_view written);

}  // namespace vl
