// The web configuration in front of every route: while the file is invalid a request gets
// 500; otherwise it gets the file's headers, then passes its rate limit (429 "Too Many
// Requests") and its login (401) before the route answers. Logins that need a bcrypt are
// checked on the server's serial thread, never on its loops.
#pragma once

#include <memory>

#include "http/handler.h"
#include "http/live_web_config.h"
#include "http/server_options.h"

namespace skelvar::http {

struct GuardedRoutes {
  Handler handler;
  QuickRequest quick;
};

// `routes` answers the requests that pass; `quick_route` tells which of them it answers at
// once from memory. Sets `options->tls` when the listener serves TLS and
// `options->serial_step` for logins.
GuardedRoutes GuardRoutes(std::shared_ptr<LiveWebConfig> web, Handler routes,
                          QuickRequest quick_route, ServerOptions* options);

}  // namespace skelvar::http
