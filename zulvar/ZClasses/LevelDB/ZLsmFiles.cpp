#include "ZClasses/LevelDB/ZLsmFiles.h"

#include <cstring>

namespace zulvar {

int LsmFormatDecimal(char* buf, uint64_t v, int minDigits) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < minDigits) tmp[n++] = '0';
  for (int i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
  buf[n] = 0;
  return n;
}

ZString LsmNumberedPath(const ZString& dir, uint64_t number, const char* ext) {
  char name[40];
  name[0] = '/';
  int n = 1 + LsmFormatDecimal(name + 1, number, 6);
  name[n++] = '.';
  size_t e = std::strlen(ext);
  if (e > 8) e = 8;
  std::memcpy(name + n, ext, e);
  name[n + e] = 0;
  return LsmJoinPath(dir, name);
}

ZString LsmJoinPath(const ZString& dir, const char* suffix) {
  ZString p(dir);
  p.AppendCStr(suffix);
  return p;
}

void LsmFormatSideSuffix(char* buf, int size, int64_t offset, int attempt) {
  char tmp[64];
  std::memcpy(tmp, ".torn-", 6);
  int n = 6 + LsmFormatDecimal(tmp + 6, offset < 0 ? 0 : (uint64_t)offset, 1);
  if (attempt > 0) {
    tmp[n++] = '-';
    n += LsmFormatDecimal(tmp + n, (uint64_t)attempt, 1);
  }
  if (n >= size) n = size - 1;
  std::memcpy(buf, tmp, (size_t)n);
  buf[n] = 0;
}

}  // namespace zulvar
