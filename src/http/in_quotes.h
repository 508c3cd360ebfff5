// Double quotes around a text as it is, with no escaping: how the errors of the TLS settings
// and of the PEM files name a value or a file, as operators know those errors. (What must stay
// on one line whatever it holds is quoted Go's way instead, with GoQuote.)
#pragma once

#include <string>
#include <string_view>

namespace skelvar::http {

inline std::string InQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

}  // namespace skelvar::http
