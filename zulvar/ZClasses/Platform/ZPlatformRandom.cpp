// getrandom(2) stand-in for the system's preferred random generator.
#include "ZClasses/Platform/ZPlatformRandom.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace zulvar {

bool RandomBytes(void* buf, int n) {
  if (!buf || n <= 0) return false;
  unsigned char* p = static_cast<unsigned char*>(buf);
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    // Requests above 256 bytes may be cut short, and a signal may interrupt
    // the call; loop until everything is filled.
    ssize_t got = getrandom(p, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::memset(buf, 0, static_cast<size_t>(n));
      return false;
    }
    p += got;
    left -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace zulvar
