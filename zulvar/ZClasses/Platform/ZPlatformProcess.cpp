/*
 * Wraps the calls that keep descriptors 0 to 2 occupied, end the process, read its id and yield
 * the processor.
 */
#include "ZClasses/Platform/ZPlatformProcess.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace zulvar {

void PlatformKeepStdDescriptorsOpen() {
  // Runs upwards so that the lower numbers are already taken when fd is opened.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open() returns the lowest free descriptor, which is fd itself here.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

void PlatformAbortProcess() { std::abort(); }

void PlatformExitProcess(int code) {
  std::fflush(nullptr);
  _exit(code);
}

uint32_t PlatformCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

void PlatformYield() { sched_yield(); }

}  // namespace zulvar
