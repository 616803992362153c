/*
 * Implements ML-KEM-768 on polynomials of 256 coefficients mod 3329, and joins it with X25519 for
 * the hybrid key share. The K-PKE functions expand seeds into noise and matrix entries, multiply
 * in the NTT domain and pack the results into bytes. Key generation stores everything
 * decapsulation needs in dk: secret vector, encapsulation key, its hash and the rejection seed z.
 * Decapsulation decrypts, encrypts the result again and compares ciphertexts to choose between the
 * real secret and one derived from z. Coefficients pass through Reduce after arithmetic, so the
 * packing code can count on 0..3328.
 */
#include "ZClasses/Crypto/PublicKey/ZMlKem.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZKeccak.h"
#include "ZClasses/Crypto/PublicKey/ZX25519.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

constexpr int kQ = 3329;
// The byte offsets below follow from this rank and are written out: 1152 = 3 * 384, 960 = 3 * 320.
// Changing it alone breaks the layouts.
constexpr int kK = 3;

using Poly = int16_t[256];

// 17^BitRev7(i) mod q.
const int16_t kZeta[128] = {
    1,    1729, 2580, 3289, 2642, 630,  1897, 848,  1062, 1919, 193,  797,  2786, 3260, 569,  1746,
    296,  2447, 1339, 1476, 3046, 56,   2240, 1333, 1426, 2094, 535,  2882, 2393, 2879, 1974, 821,
    289,  331,  3253, 1756, 1197, 2304, 2277, 2055, 650,  1977, 2513, 632,  2865, 33,   1320, 1915,
    2319, 1435, 807,  452,  1438, 2868, 1534, 2402, 2647, 2617, 1481, 648,  2474, 3110, 1227, 910,
    17,   2761, 583,  2649, 1637, 723,  2288, 1100, 1409, 2662, 3281, 233,  756,  2156, 3015, 3050,
    1703, 1651, 2789, 1789, 1847, 952,  1461, 2687, 939,  2308, 2437, 2388, 733,  2337, 268,  641,
    1584, 2298, 2037, 3220, 375,  2549, 2090, 1645, 1063, 319,  2773, 757,  2099, 561,  2466, 2594,
    2804, 1092, 403,  1026, 1143, 2150, 2775, 886,  1722, 1212, 1874, 1029, 2110, 2935, 885,  2154};

// Barrett reduction into 0..q-1 without branches.
int16_t Reduce(int32_t a) {
  // 20159 is 2^26 / 3329 rounded up, so the quotient can be one too high; the next line then adds
  // q back. For a = 153133 the quotient is 46, r is -1 and the result 3328. Negative input works
  // too, since the shift rounds down: -1 gives 3328.
  int32_t q = int32_t((int64_t(a) * 20159) >> 26);
  int32_t r = a - q * kQ;
  r += kQ & (r >> 31);
  r -= kQ & ~((r - kQ) >> 31);
  return int16_t(r);
}

// In-place forward transform using zetas 1 to 127 in order. It stops at len 2 because q - 1 = 13 *
// 256 has no 512th root of unity, so the result is 128 polynomials of degree one, which BaseMul
// multiplies pair by pair.
void Ntt(int16_t* f) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      int32_t zeta = kZeta[k++];
      for (int j = start; j < start + len; j++) {
        int16_t t = Reduce(zeta * f[j + len]);
        f[j + len] = Reduce(f[j] - t);
        f[j] = Reduce(f[j] + t);
      }
    }
  }
}

// Undoes Ntt layer by layer, taking the zetas backwards. The difference is taken as upper minus
// lower, which supplies the minus sign that turns the mirrored zeta into the inverse one.
void InvNtt(int16_t* f) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      int32_t zeta = kZeta[k--];
      for (int j = start; j < start + len; j++) {
        int16_t t = f[j];
        f[j] = Reduce(t + f[j + len]);
        f[j + len] = Reduce(zeta * Reduce(f[j + len] - t));
      }
    }
  }
  // Seven layers have scaled everything by 128, and 3303 is its inverse: 128 * 3303 = 127 * 3329 +
  // 1.
  for (int i = 0; i < 256; i++) f[i] = Reduce(int32_t(f[i]) * 3303);
}

// Multiplies pairs modulo X^2 - gamma, where two neighbouring pairs share one zeta with opposite
// signs. Both inputs must be in the NTT domain; no scaling factor is left in the product.
void BaseMul(int16_t* c, const int16_t* a, const int16_t* b) {
  for (int i = 0; i < 64; i++) {
    int32_t g = kZeta[64 + i];
    for (int half = 0; half < 2; half++) {
      int o = 4 * i + 2 * half;
      int32_t gamma = half ? kQ - g : g;
      int16_t a0 = a[o], a1 = a[o + 1], b0 = b[o], b1 = b[o + 1];
      c[o] = Reduce(Reduce(a0 * b0) + Reduce(gamma * Reduce(a1 * b1)));
      c[o + 1] = Reduce(Reduce(a0 * b1) + Reduce(a1 * b0));
    }
  }
}

void Add(int16_t* c, const int16_t* a, const int16_t* b) {
  for (int i = 0; i < 256; i++) c[i] = Reduce(a[i] + b[i]);
}

void Sub(int16_t* c, const int16_t* a, const int16_t* b) {
  for (int i = 0; i < 256; i++) c[i] = Reduce(a[i] - b[i]);
}

// Each nibble gives one coefficient, the low two bits counted minus the high two, so -2..2.
// Negative values are stored mod q: nibble 12 gives -2, kept as 3327.
void Cbd2(int16_t* f, const uint8_t* b128) {
  for (int i = 0; i < 256; i++) {
    int n = (b128[i / 2] >> (4 * (i & 1))) & 15;
    f[i] = Reduce(((n & 1) + ((n >> 1) & 1)) - (((n >> 2) & 1) + ((n >> 3) & 1)));
  }
}

// PRF(seed, n) = SHAKE256(seed || n), 128 bytes, then CBD2.
void SampleCbd(int16_t* f, const uint8_t* seed32, uint8_t n) {
  uint8_t in[33], out[128];
  memcpy(in, seed32, 32);
  in[32] = n;
  Shake256(in, 33, out, 128);
  Cbd2(f, out);
  SecureZero(in, sizeof in);
  SecureZero(out, sizeof out);
}

// Draws uniform coefficients by rejection: three bytes hold two 12-bit candidates and those of
// 3329 or more are dropped. The result counts as already being in the NTT domain, so callers do
// not transform it.
void SampleNtt(int16_t* f, const uint8_t* rho, uint8_t j, uint8_t i) {
  uint8_t in[34];
  memcpy(in, rho, 32);
  in[32] = j;
  in[33] = i;
  // 840 bytes nearly always suffice; otherwise the same stream goes on.
  static constexpr int kMaxStream = 840 * 4;
  uint8_t buf[kMaxStream];
  int have = 840, pos = 0, count = 0;
  Shake128(in, 34, buf, have);
  while (count < 256) {
    if (pos + 3 > have) {
      if (have + 840 > kMaxStream) break;
      have += 840;
      // Hashing again with a longer output repeats the earlier bytes, so pos stays valid. As 840
      // is a multiple of 3, no triple straddles the old end.
      Shake128(in, 34, buf, have);
    }
    int d1 = buf[pos] | ((buf[pos + 1] & 15) << 8);
    int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    pos += 3;
    if (d1 < kQ) f[count++] = int16_t(d1);
    if (d2 < kQ && count < 256) f[count++] = int16_t(d2);
  }
}

void Encode12(uint8_t* b, const int16_t* f) {
  for (int i = 0; i < 128; i++) {
    uint16_t c0 = uint16_t(f[2 * i]), c1 = uint16_t(f[2 * i + 1]);
    b[3 * i] = uint8_t(c0);
    b[3 * i + 1] = uint8_t((c0 >> 8) | (c1 << 4));
    b[3 * i + 2] = uint8_t(c1 >> 4);
  }
}

// Does not reduce: a field can come out as high as 4095. Reduce in BaseMul copes with that, but
// rejecting such encapsulation keys is left to MlKemCheckEncapsKey.
void Decode12(int16_t* f, const uint8_t* b) {
  for (int i = 0; i < 128; i++) {
    f[2 * i] = int16_t(b[3 * i] | ((b[3 * i + 1] & 15) << 8));
    f[2 * i + 1] = int16_t((b[3 * i + 1] >> 4) | (b[3 * i + 2] << 4));
  }
}

// Computes round(2^d * x / q) mod 2^d by multiplying with a scaled reciprocal, avoiding a division
// whose time could depend on a secret. The final mask wraps the top of the range: 3328 with d = 4
// rounds to 16 and becomes 0. For d = 1, exactly 833..2496 give 1. A d other than 1 or 4 is
// treated as 10.
uint32_t Compress(int16_t x, int d) {
  uint64_t v = uint64_t(uint16_t(Reduce(x)));
  if (d == 1) return uint32_t(((v + 832) * 41285358) >> 36) & 1;
  if (d == 4) return uint32_t((v * 330282864 + 34349417856ULL) >> 36) & 15;
  return uint32_t((v * 21138103296ULL + 34349417856ULL) >> 36) & 1023;
}

void Compress10Encode(uint8_t* b, const int16_t* f) {
  for (int i = 0; i < 64; i++) {
    uint64_t v = 0;
    for (int j = 0; j < 4; j++) v |= uint64_t(Compress(f[4 * i + j], 10)) << (10 * j);
    for (int j = 0; j < 5; j++) b[5 * i + j] = uint8_t(v >> (8 * j));
  }
}

void Decode10Decompress(int16_t* f, const uint8_t* b) {
  for (int i = 0; i < 64; i++) {
    uint64_t v = 0;
    for (int j = 0; j < 5; j++) v |= uint64_t(b[5 * i + j]) << (8 * j);
    // Rounds y * q / 1024 to nearest: y = 1 gives 3841 >> 10 = 3, and y = 1023 gives 3326, still
    // below q.
    for (int j = 0; j < 4; j++) f[4 * i + j] = int16_t(((uint32_t((v >> (10 * j)) & 1023)) * kQ + 512) >> 10);
  }
}

void Compress4Encode(uint8_t* b, const int16_t* f) {
  for (int i = 0; i < 128; i++) b[i] = uint8_t(Compress(f[2 * i], 4) | (Compress(f[2 * i + 1], 4) << 4));
}

void Decode4Decompress(int16_t* f, const uint8_t* b) {
  for (int i = 0; i < 128; i++) {
    f[2 * i] = int16_t(((b[i] & 15) * kQ + 8) >> 4);
    f[2 * i + 1] = int16_t(((b[i] >> 4) * kQ + 8) >> 4);
  }
}

void ToMessage(uint8_t* m, const int16_t* f) {
  memset(m, 0, 32);
  for (int i = 0; i < 256; i++) m[i / 8] |= uint8_t(Compress(f[i], 1) << (i % 8));
}

void FromMessage(int16_t* f, const uint8_t* m) {
  // A set bit becomes 1665, about q / 2, the point furthest from 0, so ToMessage still recovers it
  // after small noise.
  for (int i = 0; i < 256; i++) f[i] = int16_t(((m[i / 8] >> (i % 8)) & 1) * 1665);
}

}  // namespace

void KPkeKeyGen(const uint8_t* d, uint8_t* ek, uint8_t* sk) {
  uint8_t in[33], g[64];
  memcpy(in, d, 32);
  in[32] = kK;
  Sha3_512(in, 33, g);
  // The rank byte appended to d makes the seed expansion specific to this parameter set.
  SecureZero(in, sizeof in);
  const uint8_t *rho = g, *sigma = g + 32;
  Poly s[kK], e[kK], a, t, prod;
  for (int j = 0; j < kK; j++) SampleCbd(s[j], sigma, uint8_t(j));
  for (int j = 0; j < kK; j++) SampleCbd(e[j], sigma, uint8_t(kK + j));
  for (int j = 0; j < kK; j++) {
    Ntt(s[j]);
    Ntt(e[j]);
  }
  for (int i = 0; i < kK; i++) {
    // Starting the sum at e[i] yields t = A * s + e, entirely in the NTT domain, and both t and s
    // are stored in that form.
    memcpy(t, e[i], sizeof t);
    for (int j = 0; j < kK; j++) {
      SampleNtt(a, rho, uint8_t(j), uint8_t(i));
      BaseMul(prod, a, s[j]);
      Add(t, t, prod);
    }
    Encode12(ek + 384 * i, t);
    Encode12(sk + 384 * i, s[i]);
  }
  // rho points into g, so it has to be copied before g is wiped.
  memcpy(ek + 1152, rho, 32);
  SecureZero(g, sizeof g);
  SecureZero(s, sizeof s);
  SecureZero(e, sizeof e);
  SecureZero(t, sizeof t);
  SecureZero(prod, sizeof prod);
}

// Deterministic in ek, m and r, which is what lets MlKemDecaps repeat it. c must not overlap ek or
// m: rho and m are still read after parts of c have been written.
void KPkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* c) {
  Poly t[kK], y[kK], e1[kK], e2, u, v, a, prod, mp;
  for (int j = 0; j < kK; j++) Decode12(t[j], ek + 384 * j);
  const uint8_t* rho = ek + 1152;
  for (int j = 0; j < kK; j++) SampleCbd(y[j], r, uint8_t(j));
  for (int j = 0; j < kK; j++) SampleCbd(e1[j], r, uint8_t(kK + j));
  SampleCbd(e2, r, 2 * kK);
  for (int j = 0; j < kK; j++) Ntt(y[j]);
  for (int i = 0; i < kK; i++) {
    memset(u, 0, sizeof u);
    for (int j = 0; j < kK; j++) {
      SampleNtt(a, rho, uint8_t(i), uint8_t(j));  // the transposed matrix
      BaseMul(prod, a, y[j]);
      Add(u, u, prod);
    }
    InvNtt(u);
    Add(u, u, e1[i]);
    Compress10Encode(c + 320 * i, u);
  }
  memset(v, 0, sizeof v);
  for (int j = 0; j < kK; j++) {
    BaseMul(prod, t[j], y[j]);
    Add(v, v, prod);
  }
  InvNtt(v);
  Add(v, v, e2);
  FromMessage(mp, m);
  Add(v, v, mp);
  Compress4Encode(c + 960, v);
  SecureZero(y, sizeof y);
  SecureZero(e1, sizeof e1);
  SecureZero(e2, sizeof e2);
  SecureZero(mp, sizeof mp);
  SecureZero(u, sizeof u);
  SecureZero(v, sizeof v);
  SecureZero(prod, sizeof prod);
}

void KPkeDecrypt(const uint8_t* dk, const uint8_t* c, uint8_t* m) {
  Poly u, v, s, w, prod;
  memset(w, 0, sizeof w);
  for (int j = 0; j < kK; j++) {
    Decode10Decompress(u, c + 320 * j);
    Ntt(u);
    Decode12(s, dk + 384 * j);
    BaseMul(prod, s, u);
    Add(w, w, prod);
  }
  // The products were summed in the NTT domain, so one inverse transform serves all three.
  InvNtt(w);
  Decode4Decompress(v, c + 960);
  // v minus s * u leaves the encoded message plus small noise, which ToMessage rounds away.
  Sub(w, v, w);
  ToMessage(m, w);
  SecureZero(u, sizeof u);
  SecureZero(v, sizeof v);
  SecureZero(s, sizeof s);
  SecureZero(w, sizeof w);
  SecureZero(prod, sizeof prod);
}

bool MlKemCheckEncapsKey(const uint8_t* ek) {
  if (!ek) return false;
  uint32_t bad = 0;
  for (int i = 0; i < 384; i++) {
    int32_t c0 = ek[3 * i] | ((ek[3 * i + 1] & 15) << 8);
    int32_t c1 = (ek[3 * i + 1] >> 4) | (ek[3 * i + 2] << 4);
    // 3328 - c turns negative exactly when c >= q, which sets the top bit: 3329 gives 0xFFFFFFFF.
    // Gathering with OR scans the whole key without an early exit.
    bad |= uint32_t(3328 - c0) | uint32_t(3328 - c1);
  }
  return (bad >> 31) == 0;
}

namespace {

bool Overlaps(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  if (!a || !b) return false;
  return a < b + bn && b < a + an;
}

}  // namespace

bool MlKemKeyGen(const uint8_t* d, const uint8_t* z, uint8_t* ek, uint8_t* dk) {
  auto clear = [&](uint8_t* p, size_t n) {
    // Outputs are cleared up front, except where that would destroy a seed still to be read.
    if (p && !Overlaps(p, n, d, 32) && !Overlaps(p, n, z, 32)) memset(p, 0, n);
  };
  clear(ek, kMlKemEkSize);
  clear(dk, kMlKemDkSize);
  if (!d || !z || !ek || !dk) {
    if (ek) memset(ek, 0, kMlKemEkSize);
    if (dk) memset(dk, 0, kMlKemDkSize);
    return false;
  }
  uint8_t ekTmp[kMlKemEkSize], sk[1152], h[32], zCopy[32];
  // z is saved and ek built in a temporary because either output may overlap the seeds.
  memcpy(zCopy, z, 32);
  KPkeKeyGen(d, ekTmp, sk);
  Sha3_256(ekTmp, kMlKemEkSize, h);
  memcpy(ek, ekTmp, kMlKemEkSize);
  // dk layout: secret vector at 0, ek at 1152, hash of ek at 2336, z at 2368, 2400 bytes in total.
  memcpy(dk, sk, 1152);
  memcpy(dk + 1152, ekTmp, kMlKemEkSize);
  memcpy(dk + 2336, h, 32);
  memcpy(dk + 2368, zCopy, 32);
  SecureZero(sk, sizeof sk);
  SecureZero(h, sizeof h);
  SecureZero(zCopy, sizeof zCopy);
  return true;
}

bool MlKemDecaps(const uint8_t* dk, const uint8_t* c, uint8_t* out) {
  if (out && !Overlaps(out, 32, dk, kMlKemDkSize) && !Overlaps(out, 32, c, kMlKemCtSize)) memset(out, 0, 32);
  if (!dk || !c || !out) {
    if (out) memset(out, 0, 32);
    return false;
  }
  const uint8_t* ek = dk + 1152;
  if (!MlKemCheckEncapsKey(ek)) {
    memset(out, 0, 32);
    return false;
  }
  uint8_t h[32];
  Sha3_256(ek, kMlKemEkSize, h);
  bool hashOk = ConstantTimeEqual(h, dk + 2336, 32);
  DeclassifyForCheck(&hashOk, sizeof hashOk);
  SecureZero(h, sizeof h);
  if (!hashOk) {
    memset(out, 0, 32);
    return false;
  }
  uint8_t gin[64], gout[64], zc[32 + kMlKemCtSize], kbar[32], cPrime[kMlKemCtSize];
  KPkeDecrypt(dk, c, gin);
  // The stored hash can stand in for a fresh one, as it was just found equal to it. The SHA3-512
  // output then splits into the shared secret and the encryption randomness.
  memcpy(gin + 32, dk + 2336, 32);
  Sha3_512(gin, 64, gout);
  memcpy(zc, dk + 2368, 32);
  memcpy(zc + 32, c, kMlKemCtSize);
  // The rejection secret is computed for every ciphertext that gets here, so the work does not
  // show whether it matched.
  Shake256(zc, int(sizeof zc), kbar, 32);
  KPkeEncrypt(ek, gin, gout + 32, cPrime);
  uint8_t same = ConstantTimeEqual(c, cPrime, kMlKemCtSize) ? 1 : 0;
  // out is written only now, after the last read of dk and c, so it may overlap them. A ciphertext
  // that does not match still returns true, with a secret the sender cannot know.
  ConstantTimeSelect(same, gout, kbar, out, 32);
  SecureZero(gin, sizeof gin);
  SecureZero(gout, sizeof gout);
  SecureZero(zc, sizeof zc);
  SecureZero(kbar, sizeof kbar);
  SecureZero(cPrime, sizeof cPrime);
  return true;
}

bool HybridKeyShareCreate(const uint8_t* xPriv, const uint8_t* d, const uint8_t* z, uint8_t* share, uint8_t* dk) {
  if (!xPriv || !d || !z || !share || !dk) return false;
  uint8_t ek[kMlKemEkSize];
  if (!MlKemKeyGen(d, z, ek, dk)) return false;
  memcpy(share, ek, kMlKemEkSize);
  X25519PublicKey(xPriv, share + kMlKemEkSize);
  return true;
}

bool HybridSharedSecret(const uint8_t* serverShare, const uint8_t* xPriv, const uint8_t* dk, uint8_t* out) {
  if (!serverShare || !xPriv || !dk || !out) return false;
  uint8_t k[32], x[32];
  // A tampered ciphertext does not stop here; it shows up only as a different secret. False means
  // a problem with dk itself.
  if (!MlKemDecaps(dk, serverShare, k)) return false;
  bool ok = X25519SharedSecret(xPriv, serverShare + kMlKemCtSize, x);
  if (ok) {
    memcpy(out, k, 32);
    memcpy(out + 32, x, 32);
  }
  SecureZero(k, sizeof k);
  SecureZero(x, sizeof x);
  return ok;
}

}  // namespace zulvar
