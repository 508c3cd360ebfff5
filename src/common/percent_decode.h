// `PercentDecode`, the one decoder of %XX escapes: the request target of the HTTP front, the
// parts of an AMQP URI and the URLs the flags name all go through it. They differ only in
// which bytes a part may hold and in the texts of their errors, which users and tests compare
// byte for byte; so both come from the caller, and the decoder keeps only the escape syntax.
// Thread-safe: no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar {

// What a caller lets through, and the error it gives for what it refuses.
struct PercentDecodeRules {
  // Required. The error for a '%' that is not followed by two hex digits; `escape` is the '%'
  // and the at most two characters after it.
  std::function<Error(std::string_view escape)> malformed;
  // Optional. Asked about each well-formed escape (its three characters and the byte it
  // stands for); an error refuses it.
  std::function<Error(std::string_view escape, unsigned char byte)> escaped{};
  // Optional. Asked about each byte that stands for itself; an error refuses it.
  std::function<Error(char c)> literal{};
};

// `text` with every %XX replaced by its byte (either case of hex digit), or the first error
// the rules give, in the order of the text.
Result<std::string> PercentDecode(std::string_view text, const PercentDecodeRules& rules);

}  // namespace skelvar
