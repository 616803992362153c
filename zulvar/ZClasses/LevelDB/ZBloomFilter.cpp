#include "ZClasses/LevelDB/ZBloomFilter.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"

namespace zulvar {

namespace {

constexpr uint32_t kHeaderSize = 8;  // u32 m, u32 k

struct KeyHashes {
  uint32_t h1;
  uint32_t h2;
};

// h1 is FNV-1a, h2 DJB2; probe i is bit (h1 + i * h2) mod m.
KeyHashes HashBytes(const uint8_t* p, uint32_t n) {
  uint32_t h1 = 2166136261u;
  uint32_t h2 = 5381;
  for (uint32_t i = 0; i < n; i++) {
    h1 = (h1 ^ p[i]) * 16777619u;
    h2 = h2 * 33 + p[i];
  }
  if (n != 0 && h2 == 0) h2 = 1;
  return {h1, h2};
}

// x mod m for 32-bit x and m through one 128-bit product: exact for every
// 32-bit x and m (Lemire, Kaser and Kurz, "Faster remainder by direct
// computation"), and much cheaper than a division on every probe.
inline uint32_t FastMod(uint32_t x, uint64_t inverse, uint32_t m) {
  uint64_t low = inverse * x;
  return (uint32_t)(((unsigned __int128)low * m) >> 64);
}

double Floor(double x) {
  double t = (double)(int64_t)x;
  return t > x ? t - 1 : t;
}

double PowerOfTwo(int64_t e) {
  double r = 1;
  for (int64_t i = 0; i < e; i++) r *= 2;
  return r;
}

// A piecewise-linear stand-in for 2^x, good enough to size a filter.
double ApproxExp2(double x) {
  if (x >= 0) {
    double f = Floor(x);
    return PowerOfTwo((int64_t)f) * (1 + 0.693147 * (x - f));
  }
  double f = Floor(-x);
  return 1 / PowerOfTwo((int64_t)f) / (1 + 0.693147 * (-x - f));
}

}  // namespace

bool ZBloomFilter::Init(int32_t m, uint32_t k) {
  if (m <= 0 || k == 0) return false;
  ready_ = 0;
  if (!bits_.Resize((uint32_t)m)) return false;
  m_ = (uint32_t)m;
  mInverse_ = ~0ull / m_ + 1;
  k_ = k;
  ready_ = 1;
  return true;
}

bool ZBloomFilter::SizeForCapacity(uint32_t n, double p, int32_t* mOut, uint32_t* kOut) {
  if (n == 0 || !(p > 0 && p < 1)) return false;
  // c approximates log2(p) by bisection over [-64, 64].
  double lo = -64;
  double hi = 64;
  for (int i = 0; i < 64; i++) {
    double x = (lo + hi) / 2;
    if (p > ApproxExp2(x)) lo = x;
    else hi = x;
  }
  double c = (lo + hi) / 2;
  double bits = -c * (double)n * 1.44 + 0.5;
  if (bits > 2147483647.0) return false;
  int32_t m = (int32_t)bits;
  uint32_t k = (uint32_t)((double)m / (double)n * 0.6931 + 0.5);
  if (k == 0) k = 1;
  if (k > kMaxProbes) k = kMaxProbes;
  if (m < 8) m = 8;
  *mOut = m;
  *kOut = k;
  return true;
}

bool ZBloomFilter::InitForCapacity(uint32_t n, double p) {
  int32_t m;
  uint32_t k;
  return SizeForCapacity(n, p, &m, &k) && Init(m, k);
}

void ZBloomFilter::HashKey(const void* key, uint32_t length, uint32_t* h1, uint32_t* h2) {
  KeyHashes h = HashBytes((const uint8_t*)key, length);
  *h1 = h.h1;
  *h2 = h.h2;
}

void ZBloomFilter::AddHashes(uint32_t h1, uint32_t h2) {
  if (!ready_ || m_ == 0) return;
  uint32_t* words = bits_.words;
  for (uint32_t i = 0; i < k_; i++) {
    uint32_t bit = FastMod(h1 + i * h2, mInverse_, m_);
    words[bit >> 5] |= 1u << (bit & 31);
  }
}

void ZBloomFilter::Add(const void* key, uint32_t length) {
  if (!ready_ || key == nullptr || m_ == 0) return;
  KeyHashes h = HashBytes((const uint8_t*)key, length);
  AddHashes(h.h1, h.h2);
}

bool ZBloomFilter::MayContain(const void* key, uint32_t length) const {
  if (!ready_ || key == nullptr || m_ == 0) return false;
  KeyHashes h = HashBytes((const uint8_t*)key, length);
  const uint32_t* words = bits_.words;
  for (uint32_t i = 0; i < k_; i++) {
    uint32_t bit = FastMod(h.h1 + i * h.h2, mInverse_, m_);
    if ((words[bit >> 5] & (1u << (bit & 31))) == 0) return false;
  }
  return true;
}

ZByteArray ZBloomFilter::Serialize() const {
  if (!ready_ || (int32_t)m_ <= 0) return ZByteArray();
  uint32_t total = kHeaderSize + (m_ + 7) / 8;
  uint8_t* p = (uint8_t*)ZAlloc(total);
  if (p == nullptr) return ZByteArray();
  std::memset(p, 0, total);
  LsmStore32(p, m_);
  LsmStore32(p + 4, k_);
  // Bit i is bit (i mod 32) of word i / 32, so byte j of the bits is byte
  // (j mod 4) of word j / 4; bits past m are never set.
  const uint32_t* words = bits_.words;
  for (uint32_t j = 0; j < (m_ + 7) / 8; j++) p[kHeaderSize + j] = (uint8_t)(words[j / 4] >> (8 * (j % 4)));
  ZByteArray out(p, (int)total);
  ZFree(p);
  if ((uint32_t)out.Size() != total) return ZByteArray();
  return out;
}

bool ZBloomFilter::Load(const void* bytes, uint32_t length) {
  const uint8_t* p = (const uint8_t*)bytes;
  if (p == nullptr || length < kHeaderSize) return false;
  int32_t m = (int32_t)LsmLoad32(p);
  uint32_t k = LsmLoad32(p + 4);
  if (m <= 0 || k == 0 || k > kMaxProbes) return false;
  if ((uint64_t)length != ((uint64_t)(uint32_t)m + 7) / 8 + kHeaderSize) return false;
  if (!Init(m, k)) return false;
  uint32_t* words = bits_.words;
  uint32_t byteCount = ((uint32_t)m + 7) / 8;
  for (uint32_t j = 0; j < byteCount; j++) words[j / 4] |= (uint32_t)p[kHeaderSize + j] << (8 * (j % 4));
  // Bits beyond m in the last byte are ignored.
  if ((uint32_t)m % 32 != 0) words[((uint32_t)m - 1) / 32] &= (1u << ((uint32_t)m % 32)) - 1;
  return true;
}

}  // namespace zulvar
