// What answers a request, and what tells the server where it may run. A handler may be
// called on any of the server's threads, for many requests at once.
#pragma once

#include <functional>

#include "http/http_request.h"
#include "http/response_writer.h"

namespace skelvar::http {

using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// Tells which requests the server may answer on its event loop: those whose handler
// answers at once and never blocks. Every other request runs on the server's small pool of
// handler threads.
using QuickRequest = std::function<bool(const HttpRequest&)>;

}  // namespace skelvar::http
