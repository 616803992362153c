// The HTTP proxy's CONNECT reply checks: the blank-line search and the
// status-line rule, over any bytes up to the 1024-byte reply cap.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZClasses/Tls/ZTlsClient.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(kProxyReplyMax)) size = size_t(kProxyReplyMax);
  // An exact-size copy, so a read past the end is caught.
  std::vector<char> reply(data, data + size);
  int length = static_cast<int>(size);
  int end = ProxyReplyHeaderEnd(reply.data(), length);
  if (end > length) __builtin_trap();
  ProxyStatusLineIs200(reply.data(), end > 0 ? end : length);
  return 0;
}
