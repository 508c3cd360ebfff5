// Text helpers that reproduce Go's formatting verbs where messages need them.
#pragma once

#include <string>
#include <string_view>

namespace skelvar {

// Go's %q of a string (strconv.Quote): double quotes, \a \b \f \n \r \t \v \\ \" escapes,
// other non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN;
// printable runes, non-ASCII ones included, are kept as they are.
std::string GoQuote(std::string_view text);

// Go's %#q: the text in back quotes when strconv.CanBackquote allows it (no control
// character but tab, no back quote, no invalid UTF-8, no byte-order mark), else GoQuote.
std::string GoQuoteBack(std::string_view text);

// Go's %#U of a code point: "U+XXXX" (at least four upper-case hex digits), followed by
// " 'c'" when the code point is printable.
std::string GoCodePoint(char32_t rune);

// Decodes one UTF-8 sequence at text[i]. Returns the rune and sets `size` to the bytes it
// took; an invalid or truncated sequence gives U+FFFD with size 1 (as Go's decoder does).
char32_t DecodeRune(std::string_view text, size_t i, size_t& size);

// Appends the UTF-8 encoding of `rune` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

// `text` with its first byte in lower case: C libraries capitalise the errno and signal
// descriptions that Go writes in lower case ("no such file or directory", "signal: killed").
std::string LowerFirst(std::string text);

// Go's character classes, on the Unicode version Go's own tables use (15.0.0). Messages
// print a character only when it is printable and names may hold any letter or digit, so
// ASCII tests would give other answers than Go does.
// unicode.IsLetter: general category L*.
bool IsLetter(char32_t rune);
// unicode.IsDigit: general category Nd.
bool IsDigit(char32_t rune);
// unicode.IsPrint and strconv.IsPrint: categories L* M* N* P* S* and the ASCII space only.
bool IsPrint(char32_t rune);
// unicode.IsSpace: the ASCII blanks and line ends, U+0085, U+00A0 and the Unicode spaces
// (a no-break space pasted from a document is a space to Go).
bool IsSpace(char32_t rune);
// strings.TrimSpace: `text` without the IsSpace runes at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace skelvar
