/*
 * Both public calls run one strict scanner that walks the text once and stores the address only
 * after it has seen the terminator.
 */
#include "ZClasses/Core/ZIPv4.h"

namespace zulvar {

namespace {

constexpr int kParts = 4;
constexpr int kMaxPartDigits = 3;

bool ReadDottedQuad(const char* text, uint32_t* address) {
  if (text == nullptr) return false;
  const char* p = text;
  uint32_t result = 0;
  for (int part = 0; part < kParts; part++) {
    if (part > 0) {
      if (*p != '.') return false;
      p++;
    }
    int digits = 0;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      // The cap also keeps value at 999 or less, so it cannot wrap before the range test.
      if (++digits > kMaxPartDigits) return false;
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      p++;
    }
    if (digits == 0 || value > 255) return false;
    result |= value << (8 * part);
  }
  if (*p != 0) return false;
  *address = result;
  return true;
}

}  // namespace

uint32_t ParseIPv4(const char* text) {
  uint32_t address = 0;
  return ReadDottedQuad(text, &address) ? address : 0;
}

bool IsIPv4Literal(const char* text) {
  uint32_t address;
  return ReadDottedQuad(text, &address);
}

}  // namespace zulvar
