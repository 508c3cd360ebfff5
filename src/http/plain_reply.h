// The plain-text error answers of the HTTP front, each a status with the body text clients
// and tests compare byte for byte. Those with the code in their text are the server's own
// answers to what it could not serve; the others are handlers' answers, as Go's http.Error
// writes them with the status text.
#pragma once

#include <string_view>

#include "http/response_writer.h"

namespace skelvar::http {

struct PlainReply {
  int status;
  std::string_view text;
};

inline constexpr PlainReply kBadRequest{400, "400 Bad Request"};
inline constexpr PlainReply kMissingHost{400, "400 Bad Request: missing required Host header"};
inline constexpr PlainReply kInvalidUri{400, "400 Bad Request: invalid URI"};
inline constexpr PlainReply kPlainHttpToHttps{400,
                                              "Client sent an HTTP request to an HTTPS server."};
inline constexpr PlainReply kUnauthorized{401, "Unauthorized"};
inline constexpr PlainReply kPageNotFound{404, "404 page not found"};
inline constexpr PlainReply kTooManyRequests{429, "Too Many Requests"};
inline constexpr PlainReply kHeadTooLarge{431, "431 Request Header Fields Too Large"};
inline constexpr PlainReply kInternalServerError{500, "Internal Server Error"};
// The server's own 503: the request may come back (it is sent with a Retry-After).
inline constexpr PlainReply kTryAgainLater{503, "503 Service Unavailable"};
inline constexpr PlainReply kServiceUnavailable{503, "Service Unavailable"};

// The plain-text error reply: `status`, "text/plain; charset=utf-8", "nosniff", and the
// message followed by a line break.
void PlainError(ResponseWriter& w, std::string_view message, int status);
inline void PlainError(ResponseWriter& w, const PlainReply& reply) {
  PlainError(w, reply.text, reply.status);
}

}  // namespace skelvar::http
