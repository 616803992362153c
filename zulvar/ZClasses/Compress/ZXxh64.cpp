// XXH64: four lanes of 8-byte rounds over 32-byte stripes, then the tail in
// 8-, 4- and 1-byte steps, then the avalanche. All reads are little-endian.

#include "ZClasses/Compress/ZXxh64.h"

#include <cstring>

namespace zulvar {

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

// r must be 1 to 63, since a shift by 64 is undefined.
inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  // memcpy allows p to have any alignment.
  memcpy(&v, p, 8);
  return v;  // the project builds for little-endian processors only
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline uint64_t Round(uint64_t acc, uint64_t input) {
  acc += input * kPrime2;
  acc = Rotl(acc, 31);
  return acc * kPrime1;
}

// Passes the lane through a round of its own before mixing it into the hash.
inline uint64_t MergeRound(uint64_t acc, uint64_t lane) {
  acc ^= Round(0, lane);
  return acc * kPrime1 + kPrime4;
}

}  // namespace

namespace {

// The tail bytes and the avalanche, after the lanes (or the seed) gave h.
uint64_t Finish(uint64_t h, const uint8_t* p, const uint8_t* end) {
  // Steps go from wide to narrow, so at most 7 bytes remain for the single 4-byte step and at most
  // 3 for the byte loop: 31 bytes are taken as 3 x 8 + 4 + 3.
  while (end - p >= 8) {
    h ^= Round(0, Load64(p));
    h = Rotl(h, 27) * kPrime1 + kPrime4;
    p += 8;
  }
  if (end - p >= 4) {
    h ^= static_cast<uint64_t>(Load32(p)) * kPrime1;
    h = Rotl(h, 23) * kPrime2 + kPrime3;
    p += 4;
  }
  while (p < end) {
    h ^= static_cast<uint64_t>(*p) * kPrime5;
    h = Rotl(h, 11) * kPrime1;
    ++p;
  }
  // Each shift folds high bits into low ones and each multiplication carries them up again, so
  // late input bytes affect the whole result.
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

// Whole 32-byte stripes from p; returns where they stop.
const uint8_t* Stripes(uint64_t* v, const uint8_t* p, const uint8_t* end) {
  uint64_t v1 = v[0], v2 = v[1], v3 = v[2], v4 = v[3];
  while (end - p >= 32) {
    v1 = Round(v1, Load64(p));
    v2 = Round(v2, Load64(p + 8));
    v3 = Round(v3, Load64(p + 16));
    v4 = Round(v4, Load64(p + 24));
    p += 32;
  }
  // Storing the lanes back lets a later call go on from here.
  v[0] = v1, v[1] = v2, v[2] = v3, v[3] = v4;
  return p;
}

uint64_t MergeLanes(const uint64_t* v) {
  uint64_t h = Rotl(v[0], 1) + Rotl(v[1], 7) + Rotl(v[2], 12) + Rotl(v[3], 18);
  for (int i = 0; i < 4; ++i) h = MergeRound(h, v[i]);
  return h;
}

}  // namespace

uint64_t Xxh64(const void* data, size_t length, uint64_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (p == nullptr) length = 0;
  const uint8_t* end = p + length;
  uint64_t h;
  if (length >= 32) {
    uint64_t v[4] = {seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1};
    p = Stripes(v, p, end);
    h = MergeLanes(v);
  } else {
    h = seed + kPrime5;
  }
  // Adds the full length, not just the tail's; Xxh64Digest must do the same with total to agree.
  return Finish(h + static_cast<uint64_t>(length), p, end);
}

void Xxh64Init(Xxh64State* s, uint64_t seed) {
  s->lanes[0] = seed + kPrime1 + kPrime2;
  s->lanes[1] = seed + kPrime2;
  s->lanes[2] = seed;
  s->lanes[3] = seed - kPrime1;
  // Kept apart from the lanes because a digest of fewer than 32 bytes starts from the seed alone.
  s->seed = seed;
  s->total = 0;
  s->pendingSize = 0;
}

void Xxh64Update(Xxh64State* s, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (p == nullptr || length == 0) return;
  const uint8_t* end = p + length;
  s->total += length;
  // Completes a partial stripe first, since the lanes must take bytes in stream order. With 20
  // bytes pending and 30 arriving, 12 fill the stripe and the other 18 become the new pending
  // bytes.
  if (s->pendingSize > 0) {
    size_t take = 32 - s->pendingSize;
    if (take > length) take = length;
    memcpy(s->pending + s->pendingSize, p, take);
    s->pendingSize += static_cast<uint32_t>(take);
    p += take;
    if (s->pendingSize < 32) return;
    Stripes(s->lanes, s->pending, s->pending + 32);
    s->pendingSize = 0;
  }
  // Whole stripes are hashed straight from the caller's memory; at most 31 bytes are left to
  // store.
  p = Stripes(s->lanes, p, end);
  if (p < end) {
    memcpy(s->pending, p, static_cast<size_t>(end - p));
    s->pendingSize = static_cast<uint32_t>(end - p);
  }
}

// Chooses the start by total, as Xxh64 does by length, and leaves the state unchanged, so more
// updates may follow.
uint64_t Xxh64Digest(const Xxh64State* s) {
  uint64_t h = s->total >= 32 ? MergeLanes(s->lanes) : s->seed + kPrime5;
  return Finish(h + s->total, s->pending, s->pending + s->pendingSize);
}

}  // namespace zulvar
