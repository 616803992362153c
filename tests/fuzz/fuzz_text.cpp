// Fuzzes the text layer's readers (strtod, strtoll, the StrTo family,
// sscanf) and the printf engine's text conversions on arbitrary bytes.
// Checks: no memory error, end pointers inside the text, counted and
// NUL-terminated parsing agree, and "%g" text reads back to the same double.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZClasses/Text/ZStdLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL after the bytes
  const char* t = text.c_str();
  const char* limit = t + std::strlen(t);
  const char* end = nullptr;

  auto inside = [&](const char* e) {
    if (e < t || e > limit) abort();
  };

  const double d = zulvar::strtod(t, &end);
  inside(end);
  const char* endN = nullptr;
  const double dn = zulvar::StrToDoubleN(t, static_cast<int>(size), &endN);
  if (endN != end) abort();
  if (std::memcmp(&d, &dn, sizeof d) != 0 && !(d != d && dn != dn)) abort();
  // glibc's strtod in the C locale reads the same texts the same way.
  char* gend = nullptr;
  const double g = std::strtod(t, &gend);
  if (gend != end) abort();
  if (std::memcmp(&d, &g, sizeof d) != 0 && !(d != d && g != g)) abort();
  zulvar::StrToDoubleCore(t, &end, true);
  inside(end);
  for (int base : {0, 2, 8, 10, 16, 36}) {
    zulvar::strtoll(t, &end, base);
    inside(end);
    zulvar::strtoull(t, &end, base);
    inside(end);
  }
  zulvar::StrToInt32(t, &end);
  inside(end);
  zulvar::StrToUInt64(t, &end);
  inside(end);

  // A shortest text reads back as the same double.
  if (d == d) {
    char buf[64];
    const int n = zulvar::snprintf(buf, sizeof buf, "%g", d);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) abort();
    double back = zulvar::strtod(buf, nullptr);
    if (std::memcmp(&back, &d, sizeof d) != 0 && !(d == 0 && back == 0)) abort();
  }

  // sscanf into buffers as large as the whole text.
  std::vector<char> s1(size + 1), s2(size + 1);
  int a = 0, b = 0, n = 0;
  long long ll = 0;
  double f = 0;
  char c4[4];
  zulvar::sscanf(t, "%d%s %lld", &a, s1.data(), &ll);
  zulvar::sscanf(t, "%x %lf %n%s", &a, &f, &n, s2.data());
  zulvar::sscanf(t, "%3c%*s %i%%%b", c4, &a, &b);
  zulvar::sscanf(t, " %5s = %Lf , %hhu", s1.data(), &f, reinterpret_cast<unsigned char*>(&a));

  // The engine's text conversions over the same bytes.
  std::vector<char16_t> wide(size / 2 + 1, 0);
  std::memcpy(wide.data(), data, size / 2 * 2);
  char out[256];
  zulvar::snprintf(out, sizeof out, "%s|%.7s|%-20s|%ls|%.3ls|%12S|%c%lc", t, t, t, wide.data(),
                   wide.data(), wide.data(), size ? data[0] : 'x', size > 1 ? wide[0] : 0);
  return 0;
}
