// Byte sizes as the log settings write them: "10MB", "10 MiB", "1.5 GB", "1,000kb", "512".
//
// The leading run of digits, "." and "," is the number (commas are dropped, a fraction is
// allowed); the rest, trimmed and case-folded, is the unit: none or "b"; "k"/"kb" (1000)
// and "ki"/"kib" (1024), and likewise m, g, t, p, e. The result is the exact product with
// the fraction of a byte cut off.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace skelvar::log {

// Errors: a missing or malformed number ("strconv.ParseFloat: parsing \"\": invalid
// syntax"), "unhandled size name: UNIT" with the lower-cased unit, and "too large: TEXT"
// when the size is 2^64 bytes or more.
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace skelvar::log
