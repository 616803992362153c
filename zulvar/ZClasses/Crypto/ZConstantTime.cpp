#include "ZClasses/Crypto/ZConstantTime.h"

#include <cstring>

namespace zulvar {

namespace {

// Hides a value from the optimiser so that arithmetic on secret bytes cannot
// be turned back into a data-dependent branch or an early exit.
inline uint32_t ValueBarrier(uint32_t v) {
  __asm__("" : "+r"(v));
  return v;
}

}  // namespace

bool ConstantTimeEqual(const void* a, const void* b, int length) {
  if (length < 0) return false;
  if (length == 0) return true;
  if (!a || !b) return false;
  const volatile uint8_t* x = static_cast<const uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const uint8_t*>(b);
  uint32_t acc = 0;
  for (int i = 0; i < length; i++) acc |= uint32_t(x[i] ^ y[i]);
  acc = ValueBarrier(acc);
  return ((acc - 1) >> 8) & 1;
}

bool ConstantTimeIsZero(const void* data, int length) {
  if (length < 0) return false;
  if (length == 0) return true;
  if (!data) return false;
  const volatile uint8_t* x = static_cast<const uint8_t*>(data);
  uint32_t acc = 0;
  for (int i = 0; i < length; i++) acc |= x[i];
  acc = ValueBarrier(acc);
  return ((acc - 1) >> 8) & 1;
}

int ConstantTimeLess(const void* a, const void* b, int length) {
  if (length < 1 || !a || !b) return 0;
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  uint32_t borrow = 0;
  for (int i = length - 1; i >= 0; i--) {
    borrow = ValueBarrier((uint32_t(x[i]) - uint32_t(y[i]) - borrow) >> 8) & 1;
  }
  return int(borrow);
}

void ConstantTimeSelect(uint8_t flag, const void* a, const void* b, void* out, int length) {
  if (!out || length <= 0) return;
  uint8_t* o = static_cast<uint8_t*>(out);
  if (!a || !b) {
    std::memset(o, 0, size_t(length));
    return;
  }
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  // 0xFF when flag != 0: (0 - flag) has its top bit set exactly then.
  uint32_t nz = ValueBarrier((0u - uint32_t(flag)) >> 31);
  uint8_t mask = uint8_t(0u - nz);
  // Byte by byte, reading each input byte before writing out, so out may be a
  // or b.
  for (int i = 0; i < length; i++) o[i] = uint8_t((x[i] & mask) | (y[i] & uint8_t(~mask)));
}

}  // namespace zulvar
