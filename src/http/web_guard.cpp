#include "http/web_guard.h"

#include <string>
#include <utility>

#include "http/basic_auth.h"
#include "http/burst_limiter.h"
#include "http/plain_reply.h"
#include "logging/logger.h"

namespace skelvar::http {

GuardedRoutes GuardRoutes(std::shared_ptr<LiveWebConfig> web, Handler routes,
                          QuickRequest quick_route, ServerOptions* options) {
  std::shared_ptr<BurstLimiter> limiter;
  const RateLimitConfig& rate = web->AtStart().rate_limit;
  if (rate.interval.count() > 0) {
    limiter = std::make_shared<BurstLimiter>(rate.interval, rate.burst);
    if (rate.burst == 0)
      log::Warnf("web configuration: rate_limit.burst is 0, so every request is refused with 429");
  }
  if (web->Tls()) options->tls = [web] { return web->ForConnection(); };
  // A login that would need a bcrypt is checked first, on the serial thread; a request that
  // the rate limit refuses anyway gets none.
  // Without a file there are never users.
  // This is every request's first question, so it makes the request's one look at the
  // files: the lane chosen from what it finds (the serial thread, the loop, the pool) is
  // the lane the handler's answer needs, not the one the version before the look needed.
  if (!web->Path().empty())
    options->serial_step = [web, limiter](const HttpRequest& r) -> std::function<void()> {
      const WebState& state = web->Current();
      if (state.failure || !state.auth->Enabled()) return {};
      if (limiter && !limiter->WouldAllow()) return {};
      if (state.auth->Remembered(r.Header("Authorization"))) return {};
      // The request outlives the step: no copy of a header that may be long waits with it.
      return [auth = state.auth, &r] { (void)auth->Authorized(r.Header("Authorization")); };
    };

  GuardedRoutes out;
  // With a file the serial step has looked at it for this request; without one there is
  // nothing to look at.
  out.handler = [web, limiter, routes = std::move(routes)](ResponseWriter& w,
                                                           const HttpRequest& r) {
    const WebState& state = web->InForce();
    if (state.failure) return PlainError(w, kInternalServerError);
    for (const auto& [name, value] : state.headers) w.SetHeader(name, value);
    if (limiter && !limiter->Allow()) return PlainError(w, kTooManyRequests);
    if (state.auth->Enabled() && !state.auth->Authorized(r.Header("Authorization"))) {
      w.SetHeader("WWW-Authenticate", kWwwAuthenticate);
      return PlainError(w, kUnauthorized);
    }
    routes(w, r);
  };
  // On a loop only what answers from memory: a login to check with bcrypt is not that.
  out.quick = [web, quick_route = std::move(quick_route)](const HttpRequest& r) {
    if (!quick_route(r)) return false;
    const WebState& state = web->InForce();
    if (state.failure || !state.auth->Enabled()) return true;
    return state.auth->Remembered(r.Header("Authorization")).has_value();
  };
  return out;
}

}  // namespace skelvar::http
