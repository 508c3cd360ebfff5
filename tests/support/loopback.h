// Loopback TCP for process-level tests: a port to hand a server, and whether something
// listens there yet.
#pragma once

namespace skelvar::testing {

// A loopback TCP port that was free a moment ago (bound to port 0 and read back).
int FreePort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool Listening(int port);

// A connected TCP socket to 127.0.0.1:port (the caller closes it), or -1.
int ConnectLoopback(int port);

}  // namespace skelvar::testing
