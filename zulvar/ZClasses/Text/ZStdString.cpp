// Byte and UTF-16 string routines and the character-class table.
#include "ZClasses/Text/ZStdLib.h"

#include <cstring>

namespace zulvar {

namespace {

// Letters a-f carry a case bit and the hex bit together, so one lookup answers both questions.
constexpr uint16_t S = kCharSpace, D = kCharDigit, U = kCharUpper, L = kCharLower,
                   UH = kCharUpper | kCharHex, LH = kCharLower | kCharHex;

}  // namespace

// Entry 0 is end-of-file; entry c + 1 is byte c. 0x80..0xFF stay 0 so that no
// lead or continuation byte of UTF-8 is ever taken for a space or a letter.
const uint16_t kCharClassTable[257] = {
    0,                                               // EOF
    0, 0, 0, 0, 0, 0, 0, 0, 0, S, S, S, S, S, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    S, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    D, D, D, D, D, D, D, D, D, D, 0, 0, 0, 0, 0, 0,  // 0x30
    0, UH, UH, UH, UH, UH, UH, U, U, U, U, U, U, U, U, U,  // 0x40
    U, U, U, U, U, U, U, U, U, U, U, 0, 0, 0, 0, 0,  // 0x50
    0, LH, LH, LH, LH, LH, LH, L, L, L, L, L, L, L, L, L,  // 0x60
    L, L, L, L, L, L, L, L, L, L, L, 0, 0, 0, 0, 0,  // 0x70
    // 0x80..0xFF: zero-initialised.
};

int strlen(const char* s) {
  if (!s) return 0;
  return static_cast<int>(std::strlen(s));
}

// Counts units, not characters: a surrogate pair counts as two.
int wcslen(const char16_t* s) {
  if (!s) return 0;
  const char16_t* p = s;
  while (*p) ++p;
  return static_cast<int>(p - s);
}

int strcmp(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  // Testing only *x for NUL is enough, because a NUL in y alone already ends the loop as a
  // difference.
  while (*x && *x == *y) {
    ++x;
    ++y;
  }
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

// "ab" against "abc" gives 0 for n = 2 and -1 for n = 3, where the NUL meets 'c'.
int strncmp(const char* a, const char* b, size_t n) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (x[i] == 0) break;
  }
  return 0;
}

// Orders by unit, not by code point: surrogate pairs sort before U+E000..U+FFFF.
int wcscmp(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  uint16_t x = *a, y = *b;
  return x < y ? -1 : (x > y ? 1 : 0);
}

static inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

int StrCaseCmp(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    // Folding to lower case puts '_' (95) before the letters. "Apple" against "apricot" gives 'p'
    // - 'r' = -2, so callers may rely only on the sign.
    int fx = FoldAscii(*x), fy = FoldAscii(*y);
    if (fx != fy || fx == 0) return fx - fy;
  }
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  // Eight bytes at a time: a big-endian view of each word orders them like
  // the bytes they hold, so the first differing word decides.
  while (n >= 8) {
    // Copying avoids unaligned loads, so x and y may start anywhere.
    uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) {
      // On a little-endian host the first byte is the lowest in the word: bytes 01 00 and 00 01,
      // followed by zeros, load as 1 and 256, the wrong order until swapped. Equality needs no
      // swap, so only the deciding word pays for it.
      u = __builtin_bswap64(u);
      v = __builtin_bswap64(v);
      return u < v ? -1 : 1;
    }
    x += 8;
    y += 8;
    n -= 8;
  }
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

const void* memchr(const void* p, int c, size_t n) {
  // Returns before p is used, so a null p is fine with n = 0.
  if (n == 0) return nullptr;
  return std::memchr(p, static_cast<unsigned char>(c), n);
}

const char* strchr(const char* s, int c) {
  if (!s) return nullptr;
  const char ch = static_cast<char>(c);
  for (;; ++s) {
    // Tested before the end check, which is what lets c = 0 find the terminator.
    if (*s == ch) return s;
    if (*s == 0) return nullptr;
  }
}

const char* strrchr(const char* s, int c) {
  const char ch = static_cast<char>(c);
  const char* found = nullptr;
  for (;; ++s) {
    // Keeps overwriting the match up to and including the NUL, so c = 0 returns the terminator
    // here too.
    if (*s == ch) found = s;
    if (*s == 0) return found;
  }
}

const char* strstr(const char* h, const char* n) {
  if (!n || !*n) return h;
  if (!h) return nullptr;
  const size_t nl = std::strlen(n);
  // Jumps between occurrences of the first byte. n[0] is not NUL here, so p never lands on the
  // terminator and ++p stays within the string.
  for (const char* p = h; (p = zulvar::strchr(p, n[0])) != nullptr; ++p) {
    if (std::strncmp(p, n, nl) == 0) return p;
  }
  return nullptr;
}

// When s has n or more characters no NUL is written: "abc" with n = 3 fills d with just the
// letters.
char* strncpy(char* d, const char* s, size_t n) {
  size_t i = 0;
  for (; i < n && s[i]; ++i) d[i] = s[i];
  for (; i < n; ++i) d[i] = 0;
  return d;
}

void AsciiToLowerInPlace(char* s) {
  if (!s) return;
  for (; *s; ++s) {
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
  }
}

bool IsSpaceCodePoint(int cp) {
  // Negative values are refused here, so the end-of-file value is not a space.
  if (cp < 128) return cp >= 0 && IsAsciiSpace(cp);
  switch (cp) {
    case 0x00A0: case 0x1680: case 0x180E: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not counted.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace zulvar
