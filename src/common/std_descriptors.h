// The standard descriptors at start-up. A supervisor may start the service with 0, 1 or 2
// closed (`0<&-`, a daemon tool that closes them). The next descriptor opened would then
// take one of those numbers: the child guard's pipe becomes "standard input" and is put
// under /dev/null by code that means to silence stdin, the log file becomes "standard
// error", a child inherits a socket as its standard output. Every daemon therefore puts
// /dev/null on the closed ones before anything else opens a descriptor.
#pragma once

#include "common/error.h"

namespace skelvar {

// Opens /dev/null (read and write, inherited by exec) onto whichever of 0, 1 and 2 are
// closed, and leaves the open ones as they are. Call first thing in main, before any
// descriptor is opened and before any thread starts. Error: "open /dev/null: ..."; the
// standard descriptors it could not fill stay closed.
Error OpenStandardDescriptors();

}  // namespace skelvar
