// Character classes of the git-config reader. Names may hold any Unicode letter or digit
// and error texts print a character only when it is printable, so ASCII tests are not
// enough to give the same answers as the reference behaviour.
#pragma once

namespace skelvar::queue::gitconfig {

// General category L*.
bool IsLetter(char32_t r);
// General category Nd.
bool IsDigit(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace skelvar::queue::gitconfig
