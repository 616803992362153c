/*
 * Builds and recognizes the file names of a store directory, and makes the texts that name a table
 * in an error. Paths, side suffixes and table texts share one decimal formatter. The recognizers
 * go the other way: LsmFileNumberOf parses a name back to its number, LsmIsOwnFileName builds on
 * it, and LsmIsYoungStoreFileName narrows that answer. They judge the name alone and never look at
 * the disk.
 */
#include "ZClasses/LevelDB/ZLsmFiles.h"

#include <cstring>

namespace zulvar {

// Digits come out lowest first, so they are gathered and padded in tmp, then copied in reverse: 42
// with minDigits 6 becomes "240000", then "000042". A 64-bit value has at most 20 digits;
// minDigits must not pass 24, and buf needs one byte more than the digits.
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
  // With ext cut to 8 characters the longest name takes 1 + 20 + 1 + 8 + 1 = 31 bytes of the 40.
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
  // A text too long for buf is cut, which needs size to be at least 1.
  if (n >= size) n = size - 1;
  std::memcpy(buf, tmp, (size_t)n);
  buf[n] = 0;
}

uint64_t LsmFileNumberOf(const char* name, const char* ext) {
  size_t n = std::strlen(name);
  size_t e = std::strlen(ext);
  // The length test comes first, so the indexes counted back from the end stay inside the name.
  if (n < 7 + e || n > 20 + 1 + e || name[n - e - 1] != '.' || std::strcmp(name + n - e, ext) != 0) return 0;
  size_t digits = n - e - 1;
  if (digits > 6 && name[0] == '0') return 0;  // a longer number is never padded
  uint64_t v = 0;
  for (size_t i = 0; i < digits; i++) {
    if (name[i] < '0' || name[i] > '9') return 0;
    uint64_t next = v * 10 + (uint64_t)(name[i] - '0');
    if (next / 10 != v) return 0;  // past 64 bits: not a number this store hands out
    v = next;
  }
  // Zero and numbers with the top bit set are refused, which leaves 0 free to mean "no number".
  return (int64_t)v > 0 ? v : 0;
}

bool LsmIsOwnFileName(const char* name) {
  if (std::strcmp(name, "LOCK") == 0 || std::strcmp(name, "MANIFEST") == 0 ||
      std::strcmp(name, "MANIFEST.tmp") == 0) {
    return true;
  }
  if (LsmFileNumberOf(name, "log") != 0 || LsmFileNumberOf(name, "sst") != 0) return true;
  // NNNNNN.log.torn-OFFSET[-K]: the log's name, then the side suffix.
  const char* torn = std::strstr(name, ".log.torn-");
  if (torn == nullptr) return false;
  char log[32];
  // The 4 keeps ".log" in the copied head: "000012.log.torn-345-2" is checked as "000012.log", and
  // p then starts at "345-2".
  size_t head = (size_t)(torn - name) + 4;
  if (head >= sizeof(log)) return false;
  std::memcpy(log, name, head);
  log[head] = 0;
  if (LsmFileNumberOf(log, "log") == 0) return false;
  const char* p = torn + 10;
  bool dash = false;
  if (*p < '0' || *p > '9') return false;
  for (; *p != 0; p++) {
    // One dash is allowed, and only before a digit: "345-2" passes, "345-" and "3-4-5" do not.
    if (*p == '-' && !dash && p[1] >= '0' && p[1] <= '9') dash = true;
    else if (*p < '0' || *p > '9') return false;
  }
  return true;
}

bool LsmIsYoungStoreFileName(const char* name) {
  if (std::strcmp(name, "LOCK") == 0 || std::strcmp(name, "MANIFEST.tmp") == 0) return true;
  if (!LsmIsOwnFileName(name) || std::strcmp(name, "MANIFEST") == 0) return false;
  // Every numbered form starts with the number and its dot.
  constexpr size_t kYoungDigits = 6;
  // A seventh digit would stand where the dot is expected, so "1000000.log" fails.
  return std::strlen(name) > kYoungDigits && name[kYoungDigits] == '.';
}

namespace {

ZString TableText(const char* what, uint64_t number) {
  char name[32];
  LsmFormatDecimal(name, number, 6);
  ZString text(what);
  text.AppendCStr(name);
  text.AppendCStr(".sst");
  return text;
}

}  // namespace

ZString LsmUnreadableTableText(uint64_t number) { return TableText("table unreadable: ", number); }

const char kLsmOpenFilesLimit[] = "open-files limit reached";

ZString LsmOpenFilesLimitText(uint64_t number) { return TableText("open-files limit reached: ", number); }

}  // namespace zulvar
