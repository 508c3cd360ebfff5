// The limit on open descriptors. The service raises its own soft limit to the hard limit at
// start-up, as Go programs do, so that many connections and pipes at once do not run out of
// descriptors; the programs it starts get the limit the service was started with, because
// some of them (select(2) users) break with descriptors above 1023.
#pragma once

#include <sys/resource.h>

#include <optional>

#include "common/error.h"

namespace skelvar {

// Raises the soft RLIMIT_NOFILE to the hard limit and remembers the soft limit it had. Call
// once, before any thread starts. Nothing is remembered when the limit was already at the
// hard limit or could not be changed.
Error RaiseOpenFileLimit();

struct OpenFileLimits {
  rlim_t original_soft;  // what the service was started with
  rlim_t raised_soft;    // what RaiseOpenFileLimit set
};

// Set only when RaiseOpenFileLimit changed the limit.
std::optional<OpenFileLimits> RaisedOpenFileLimits();

}  // namespace skelvar
