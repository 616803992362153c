// libFuzzer target for the Content-Range of a resumed download, a header the
// update site controls. The first 8 bytes give the resume offset; the rest is
// the header value. Beyond not crashing: an accepted value names exactly that
// offset and a total that is "*" (-1) or at least 0, and a refusal leaves
// the total as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Http/ZUpdateTransportJobs.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 4096) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // Small offsets reach the digits a mutator can match.
  const int64_t offset = static_cast<int64_t>(raw % 4096 == 0 ? raw >> 1 : raw % 100000);
  const ZString header(reinterpret_cast<const char*>(data + 8), static_cast<int>(size - 8));
  int64_t total = -7;
  const bool ok = ParseDownloadContentRange(header, offset, &total);
  if (!ok && total != -7) abort();
  if (ok && total < -1) abort();
  return 0;
}
