// Text helpers that reproduce Go's formatting verbs where messages need them.
#pragma once

#include <string>
#include <string_view>

namespace skelvar {

// Go's %q of a string (strconv.Quote): double quotes, \a \b \f \n \r \t \v \\ \" escapes,
// other non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
std::string GoQuote(std::string_view text);

// Decodes one UTF-8 sequence at text[i]. Returns the rune and sets `size` to the bytes it
// took; an invalid or truncated sequence gives U+FFFD with size 1 (as Go's decoder does).
char32_t DecodeRune(std::string_view text, size_t i, size_t& size);

// Appends the UTF-8 encoding of `rune` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

// An approximation of Go's unicode.IsPrint good enough for log and error texts: controls,
// surrogates, the line and paragraph separators and non-characters are not printable.
bool IsPrintRune(char32_t rune);

}  // namespace skelvar
