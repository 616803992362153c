// The VP8 loop filter. Each edge is treated as a run of segments across it:
// p3 p2 p1 p0 | q0 q1 q2 q3, the pixels on either side, `step` apart, with
// successive segments `along` apart. Arithmetic is on signed values (pixel -
// 128) clamped to -128..127 after every step, as the format defines it.

#include "ZClasses/Image/ZVp8LoopFilter.h"

namespace zulvar {

namespace {

constexpr int kLumaSize = 16;
constexpr int kChromaSize = 8;
constexpr int kSubblock = 4;

inline int Abs(int v) { return v < 0 ? -v : v; }
inline int Signed8(int v) { return v < -128 ? -128 : (v > 127 ? 127 : v); }
inline uint8_t Pixel(int s) { return static_cast<uint8_t>(Signed8(s) + 128); }

// The difference across the edge is small enough to be a blocking artefact
// rather than a real edge in the picture.
inline bool EdgeSmall(const uint8_t* p, int step, int edgeLimit) {
  return Abs(p[-step] - p[0]) * 2 + (Abs(p[-2 * step] - p[step]) >> 1) <= edgeLimit;
}

// The normal filter's test: the edge is small and both sides are smooth.
inline bool ShouldFilter(const uint8_t* p, int step, int edgeLimit, int interior) {
  if (!EdgeSmall(p, step, edgeLimit)) return false;
  const int p3 = p[-4 * step], p2 = p[-3 * step], p1 = p[-2 * step], p0 = p[-step];
  const int q0 = p[0], q1 = p[step], q2 = p[2 * step], q3 = p[3 * step];
  return Abs(p3 - p2) <= interior && Abs(p2 - p1) <= interior && Abs(p1 - p0) <= interior &&
         Abs(q3 - q2) <= interior && Abs(q2 - q1) <= interior && Abs(q1 - q0) <= interior;
}

// A large step next to the edge on either side: only p0 and q0 are moved.
inline bool HighVariance(const uint8_t* p, int step, int threshold) {
  return Abs(p[-2 * step] - p[-step]) > threshold || Abs(p[step] - p[0]) > threshold;
}

// Moves p0 and q0 towards each other by an amount from the step across the
// edge (and the outer pair p1 - q1 when outer is set); returns the amount q0
// moved, which the sub-block filter reuses for p1 and q1.
inline int AdjustCentre(uint8_t* p, int step, bool outer) {
  const int p1 = p[-2 * step] - 128, p0 = p[-step] - 128, q0 = p[0] - 128, q1 = p[step] - 128;
  const int base = Signed8((outer ? Signed8(p1 - q1) : 0) + 3 * (q0 - p0));
  const int towardsP = Signed8(base + 3) >> 3;
  const int towardsQ = Signed8(base + 4) >> 3;
  p[0] = Pixel(q0 - towardsQ);
  p[-step] = Pixel(p0 + towardsP);
  return towardsQ;
}

void SimpleEdge(uint8_t* p, int step, int along, int count, int edgeLimit) {
  for (int i = 0; i < count; i++, p += along) {
    if (EdgeSmall(p, step, edgeLimit)) AdjustCentre(p, step, true);
  }
}

// An edge between two 4x4 sub-blocks: up to p1 and q1 change.
void SubblockEdge(uint8_t* p, int step, int along, int count, int edgeLimit, int interior, int hevThreshold) {
  for (int i = 0; i < count; i++, p += along) {
    if (!ShouldFilter(p, step, edgeLimit, interior)) continue;
    const bool hev = HighVariance(p, step, hevThreshold);
    const int p1 = p[-2 * step] - 128, q1 = p[step] - 128;
    const int a = (AdjustCentre(p, step, hev) + 1) >> 1;
    if (!hev) {
      p[step] = Pixel(q1 - a);
      p[-2 * step] = Pixel(p1 + a);
    }
  }
}

// An edge between two macroblocks: up to p2 and q2 change, by 27, 18 and 9
// parts in 128 of the step for the three pixel pairs nearest the edge.
void MacroblockEdge(uint8_t* p, int step, int along, int count, int edgeLimit, int interior, int hevThreshold) {
  for (int i = 0; i < count; i++, p += along) {
    if (!ShouldFilter(p, step, edgeLimit, interior)) continue;
    if (HighVariance(p, step, hevThreshold)) {
      AdjustCentre(p, step, true);
      continue;
    }
    const int p2 = p[-3 * step] - 128, p1 = p[-2 * step] - 128, p0 = p[-step] - 128;
    const int q0 = p[0] - 128, q1 = p[step] - 128, q2 = p[2 * step] - 128;
    const int w = Signed8(Signed8(p1 - q1) + 3 * (q0 - p0));
    int a = Signed8((27 * w + 63) >> 7);
    p[0] = Pixel(q0 - a);
    p[-step] = Pixel(p0 + a);
    a = Signed8((18 * w + 63) >> 7);
    p[step] = Pixel(q1 - a);
    p[-2 * step] = Pixel(p1 + a);
    a = Signed8((9 * w + 63) >> 7);
    p[2 * step] = Pixel(q2 - a);
    p[-3 * step] = Pixel(p2 + a);
  }
}

// The edges of one plane's block of `size` pixels at `block`, in the order
// the format fixes: left edge, inner vertical edges, top edge, inner
// horizontal edges.
void NormalBlock(uint8_t* block, int stride, int size, bool left, bool top, const Vp8FilterStrength& s) {
  const int mbLimit = (s.level + 2) * 2 + s.interiorLimit;
  const int subLimit = s.level * 2 + s.interiorLimit;
  if (left) MacroblockEdge(block, 1, stride, size, mbLimit, s.interiorLimit, s.hevThreshold);
  if (s.inner) {
    for (int x = kSubblock; x < size; x += kSubblock) {
      SubblockEdge(block + x, 1, stride, size, subLimit, s.interiorLimit, s.hevThreshold);
    }
  }
  if (top) MacroblockEdge(block, stride, 1, size, mbLimit, s.interiorLimit, s.hevThreshold);
  if (s.inner) {
    for (int y = kSubblock; y < size; y += kSubblock) {
      SubblockEdge(block + y * stride, stride, 1, size, subLimit, s.interiorLimit, s.hevThreshold);
    }
  }
}

void SimpleBlock(uint8_t* block, int stride, bool left, bool top, const Vp8FilterStrength& s) {
  const int mbLimit = (s.level + 2) * 2 + s.interiorLimit;
  const int subLimit = s.level * 2 + s.interiorLimit;
  if (left) SimpleEdge(block, 1, stride, kLumaSize, mbLimit);
  if (s.inner) {
    for (int x = kSubblock; x < kLumaSize; x += kSubblock) SimpleEdge(block + x, 1, stride, kLumaSize, subLimit);
  }
  if (top) SimpleEdge(block, stride, 1, kLumaSize, mbLimit);
  if (s.inner) {
    for (int y = kSubblock; y < kLumaSize; y += kSubblock) {
      SimpleEdge(block + y * stride, stride, 1, kLumaSize, subLimit);
    }
  }
}

}  // namespace

Vp8FilterStrength Vp8MakeFilterStrength(int level, int sharpness, bool inner) {
  Vp8FilterStrength s;
  if (level <= 0) return s;
  if (level > 63) level = 63;
  // Sharper pictures tolerate less smoothing inside a block side.
  int interior = level;
  if (sharpness > 0) {
    interior >>= sharpness > 4 ? 2 : 1;
    if (interior > 9 - sharpness) interior = 9 - sharpness;
  }
  if (interior < 1) interior = 1;
  s.level = static_cast<uint8_t>(level);
  s.interiorLimit = static_cast<uint8_t>(interior);
  s.hevThreshold = static_cast<uint8_t>(level >= 40 ? 2 : (level >= 15 ? 1 : 0));  // key-frame thresholds
  s.inner = inner ? 1 : 0;
  return s;
}

void Vp8FilterRow(const Vp8FilterPlanes& planes, int mbY, int mbCols, const Vp8FilterStrength* strengths,
                  bool simple) {
  const bool top = mbY > 0;
  for (int mbX = 0; mbX < mbCols; mbX++) {
    const Vp8FilterStrength& s = strengths[mbX];
    if (s.level == 0) continue;
    const bool left = mbX > 0;
    uint8_t* y = planes.y + (mbY * kLumaSize) * planes.yStride + mbX * kLumaSize;
    if (simple) {
      SimpleBlock(y, planes.yStride, left, top, s);
      continue;
    }
    NormalBlock(y, planes.yStride, kLumaSize, left, top, s);
    const int uvOffset = (mbY * kChromaSize) * planes.uvStride + mbX * kChromaSize;
    NormalBlock(planes.u + uvOffset, planes.uvStride, kChromaSize, left, top, s);
    NormalBlock(planes.v + uvOffset, planes.uvStride, kChromaSize, left, top, s);
  }
}

}  // namespace zulvar
