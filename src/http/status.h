// Reason phrases of HTTP status codes, as Go's net/http names them.
#pragma once

#include <string_view>

namespace skelvar::http {

// Empty text for a code without a name.
std::string_view StatusText(int code);

}  // namespace skelvar::http
