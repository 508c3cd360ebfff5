/*
 * Writes the plain-text error reply: both headers are set before WriteHeader, then the message
 * goes out with one appended line break.
 */
#include "http/plain_reply.h"

#include <string>

namespace skelvar::http {

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

}  // namespace skelvar::http
