#include "ZClasses/Crypto/PublicKey/ZX25519.h"

#include <cstring>

#include "ZClasses/Crypto/PublicKey/ZCurve25519.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

void X25519ScalarMult(const uint8_t* k, const uint8_t* u, uint8_t* out) {
  if (!out) return;
  if (!k || !u) {
    std::memset(out, 0, kX25519KeySize);
    return;
  }
  uint8_t z[32];
  std::memcpy(z, k, 32);
  z[0] &= 0xF8;
  z[31] = uint8_t((z[31] & 0x3F) | 0x40);

  Fe25519 x1, x2 = {{1}}, z2 = {{0}}, x3, z3 = {{1}};
  Fe25519 tmp[8], t;
  Fe25519Unpack(&x1, u);
  x3 = x1;
  // The Montgomery ladder: (x2:z2) = [n]P and (x3:z3) = [n+1]P for the bits
  // read so far; one masked swap before and after each step.
  for (int i = 254; i >= 0; i--) {
    int64_t bit = (z[i / 8] >> (i & 7)) & 1;
    Fe25519Swap(&x2, &x3, bit);
    Fe25519Swap(&z2, &z3, bit);
    X25519LadderStep(&x2, &z2, &x3, &z3, &x1, tmp);
    Fe25519Swap(&x2, &x3, bit);
    Fe25519Swap(&z2, &z3, bit);
  }
  Fe25519Invert(&t, &z2);
  Fe25519Mul(&x2, &x2, &t);
  Fe25519Pack(out, &x2);

  SecureZero(z, sizeof z);
  SecureZero(&x1, sizeof x1);
  SecureZero(&x2, sizeof x2);
  SecureZero(&z2, sizeof z2);
  SecureZero(&x3, sizeof x3);
  SecureZero(&z3, sizeof z3);
  SecureZero(tmp, sizeof tmp);
  SecureZero(&t, sizeof t);
}

void X25519PublicKey(const uint8_t* priv, uint8_t* out) {
  if (!out) return;
  if (!priv) {
    std::memset(out, 0, kX25519KeySize);
    return;
  }
  // X25519(k, 9) through the Edwards base point's table: u = 9 is the image
  // of B under u = (1 + y) / (1 - y), so [k]B = (X : Y : Z) gives
  // u = (Z + Y) / (Z - Y). The clamped k is never a multiple of the order,
  // so Z - Y is not zero.
  uint8_t z[32];
  std::memcpy(z, priv, 32);
  z[0] &= 0xF8;
  z[31] = uint8_t((z[31] & 0x3F) | 0x40);
  Ed25519Point p;
  Fe25519 num, den;
  Ed25519ScalarMultBase(&p, z);
  Fe25519Add(&num, &p.Z, &p.Y);
  Fe25519Sub(&den, &p.Z, &p.Y);
  Fe25519Invert(&den, &den);
  Fe25519Mul(&num, &num, &den);
  Fe25519Pack(out, &num);
  SecureZero(z, sizeof z);
  SecureZero(&p, sizeof p);
  SecureZero(&num, sizeof num);
  SecureZero(&den, sizeof den);
}

bool X25519SharedSecret(const uint8_t* priv, const uint8_t* peer, uint8_t* out) {
  if (!out) return false;
  X25519ScalarMult(priv, peer, out);
  if (!priv || !peer) return false;
  uint8_t any = 0;
  for (int i = 0; i < 32; i++) any |= out[i];
  return any != 0;
}

}  // namespace zulvar
