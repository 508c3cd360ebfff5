// The scrape-URI check: no input may crash it; an accepted URI has an http or https scheme,
// and a parsed scheme is always lower case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/validate_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = skelvar::shell::ParseRequestURI(text);
  if (uri.ok()) {
    for (char c : uri->scheme)
      if (c >= 'A' && c <= 'Z') std::abort();
  }
  skelvar::Error err = skelvar::shell::ValidateURI(text);
  if (!err && !(uri.ok() && (uri->scheme == "http" || uri->scheme == "https"))) std::abort();
  return 0;
}
