#include "common/std_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace skelvar {

Error OpenStandardDescriptors() {
  // open() returns the lowest free number: as long as it is below 3 it fills a hole among
  // the standard descriptors, and the first one above them means there is none left.
  for (;;) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return Error::FromErrno(errno, "open /dev/null");
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return Error();
    }
  }
}

}  // namespace skelvar
