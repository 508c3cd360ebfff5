// The service's signal watchers: the first SIGINT or SIGTERM stops the service, each SIGHUP
// reloads what can be reloaded.
// (It logs, so it lives above the service log rather than next to the signal hub.)
#pragma once

#include <functional>
#include <stop_token>

namespace skelvar::app {

// Subscribes to SIGINT and SIGTERM with a one-slot queue, waits for the first of them (or
// for `stop`), logs "service received signal: %v" ("interrupt", "terminated"), calls
// `callback` once and ends its subscription. From the moment it has a signal the process
// is stopping, so any later SIGINT or SIGTERM that nothing else listens to is ignored
// rather than ending the process in the middle of its orderly stop.
void HandleSignals(std::function<void()> callback, std::stop_token stop = {});

// Until `stop`: for each SIGHUP, logs "service received signal: hangup" and calls `reload`
// on this thread. SIGHUPs that come while a reload runs make one more reload after it.
void HandleReloads(std::function<void()> reload, std::stop_token stop);

}  // namespace skelvar::app
