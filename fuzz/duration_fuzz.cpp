// Go-style durations and integers: no input may crash the parsers, and every duration they
// accept must print back to a text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = skelvar::ParseDuration(text);
  if (d.ok()) {
    std::string printed = skelvar::FormatDuration(*d);
    auto back = skelvar::ParseDuration(printed);
    if (!back.ok() || *back != *d) std::abort();
  } else if (d.error().text().rfind("time: ", 0) != 0) {
    std::abort();
  }
  auto i = skelvar::ParseGoInt(text);
  if (i.ok()) {
    auto back = skelvar::ParseGoInt(std::to_string(*i));
    if (!back.ok() || *back != *i) std::abort();
  }
  return 0;
}
