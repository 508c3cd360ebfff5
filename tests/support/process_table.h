// What /proc tells about other processes than the test's own: where a descriptor points,
// which process is a service's child guard, who carries a marker in its environment,
// where a process's threads wait. For tests that check what a program left open, started
// or left behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skelvar::testing {

// The descriptors `pid` has open, in ascending order (for this process, without the one
// the listing itself uses).
std::vector<int> OpenDescriptors(pid_t pid);

// Where descriptor `fd` of `pid` points as /proc shows it ("/dev/null", "pipe:[1234]",
// "socket:[99]"); empty when there is no such descriptor.
std::string DescriptorTarget(pid_t pid, int fd);

// The child guard of `service`: a process named `skelvar-guard` that is not the service's
// child (it was reparented away) and holds the read end of a pipe whose write end the
// service holds. Its pid, or an error that says what was found instead.
Result<pid_t> FindChildGuard(pid_t service);

// The processes other than this one whose environment holds `entry` ("NAME=value").
std::vector<pid_t> ProcessesWithEnvironment(std::string_view entry);

// How many threads of `pid` wait in the kernel function `wchan` ("wait_for_partner": an
// open() of a FIFO whose other end nobody has opened).
int ThreadsWaitingIn(pid_t pid, std::string_view wchan);

// True while `pid` exists and has not ended (a zombie has ended).
bool Alive(pid_t pid);

}  // namespace skelvar::testing
