// Byte sizes come from the settings file, which anyone who can edit it may fill with
// anything: the parser must never crash, and what it accepts must agree with a
// straightforward reading of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/bytesize.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  skelvar::Result<uint64_t> got = skelvar::log::ParseByteSize(text);
  if (!got.ok()) {
    const std::string& msg = got.error().text();
    Check(msg.rfind("strconv.ParseFloat: parsing ", 0) == 0 ||
          msg.rfind("unhandled size name: ", 0) == 0 || msg == "too large: " + std::string(text));
    return 0;
  }
  // Accepted: the text starts with the number, and the same number without a unit, as a
  // plain count of bytes, is never larger (every factor is at least one).
  Check(!text.empty());
  size_t end = 0;
  while (end < text.size() &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ','))
    ++end;
  Check(end > 0);
  skelvar::Result<uint64_t> bare = skelvar::log::ParseByteSize(text.substr(0, end));
  Check(bare.ok() && *bare <= *got);
  // A "b" unit means bytes: the same count.
  skelvar::Result<uint64_t> with_b =
      skelvar::log::ParseByteSize(std::string(text.substr(0, end)) + "b");
  Check(with_b.ok() && *with_b == *bare);
  return 0;
}
