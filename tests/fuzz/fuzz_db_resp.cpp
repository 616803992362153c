// RESP and Memcached reply readers on arbitrary bytes: the scanner's verdict
// must hold whether the bytes come whole or in two pieces, and a tree is
// built only from what the scanner accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ZClasses/DB/Memcached/ZMemcached.h"
#include "ZClasses/DB/Redis/ZRedisReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  ZRespScanner whole;
  size_t length = 0;
  ZRespScanner::Status status = whole.Scan(data, size, &length);
  ZRespScanner split;
  size_t splitLength = 0;
  ZRespScanner::Status first = split.Scan(data, size / 2, &splitLength);
  ZRespScanner::Status second = first == ZRespScanner::kIncomplete ? split.Scan(data, size, &splitLength) : first;
  if (second != status || (status == ZRespScanner::kComplete && splitLength != length)) abort();
  if (status == ZRespScanner::kComplete) {
    ZRedisReply* tree = ZRedisReplyParse(data, length);
    if (tree) {
      // A reported cut is one the display form shows: "... (N bytes)" after the hex.
      bool cut = false;
      ZString shown = ZRedisFormatReply(tree, &cut);
      if (cut && std::string_view(shown.Data(), shown.Length()).find("... (") == std::string_view::npos) abort();
    }
    ZRedisReply::Delete(tree);
  }
  ZMemcachedEntry entries[2];
  int found = 0;
  size_t consumed = 0;
  ZMemcached::ParseGetResponse(data, size, entries, 2, &found, &consumed);
  ZMemcached::IsMalformedGetResponse(data, size);
  return 0;
}
