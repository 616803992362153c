// Character maps, metrics and outlines of one face.
//
// Table layouts used here (big-endian, offsets from the table's start):
//   head: unitsPerEm uint16 at 18.
//   hhea: numberOfHMetrics uint16 at 34.
//   hmtx: numberOfHMetrics {advanceWidth, lsb} pairs, then one lsb (int16)
//         for each further glyph.
//   loca: numGlyphs + 1 offsets into glyf, uint32 (long) or uint16 halved
//         (short).
//   glyf: numberOfContours int16 at 0, box xMin yMin xMax yMax at 2..9, then
//         a simple outline (contours > 0) or component records (< 0).

#include "ZulvarUI/Glyph/ZFontTables.h"

#include <cmath>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontBytes.h"

namespace zulvar {

namespace {

// Turns code points into glyph numbers, and glyph numbers into metrics or point lists, reading
// big-endian values straight from the face's bytes. For an outline, FontGlyphPoints starts a visit
// counter and calls Points, which finds the glyph through FontGlyfLocation and picks SimplePoints
// or CompositePoints by the sign of the contour count. CompositePoints calls Points again for its
// components with the same counter, so the two are mutually recursive. A point list passes to the
// caller on success only; failure paths free what they hold and return 0. No state is kept between
// calls.
constexpr int kHeadUnitsPerEm = 18;
constexpr int kMinHhea = 36;
constexpr int kHheaNumberOfHMetrics = 34;
constexpr int kGlyphHeader = 10;  // numberOfContours and the box

// Simple-glyph point flags.
constexpr uint8_t kFlagOnCurve = 0x01;
constexpr uint8_t kFlagXShort = 0x02;
constexpr uint8_t kFlagYShort = 0x04;
constexpr uint8_t kFlagRepeat = 0x08;
// With the short bit set, a delta is one unsigned byte and this bit makes it positive. With the
// short bit clear, this bit means the coordinate repeats and no bytes are stored; if both are
// clear, a signed 16-bit delta follows.
constexpr uint8_t kFlagXSameOrPositive = 0x10;
constexpr uint8_t kFlagYSameOrPositive = 0x20;

// Component record flags.
constexpr int kCompArgsAreWords = 0x0001;
constexpr int kCompHaveScale = 0x0008;
constexpr int kCompMoreComponents = 0x0020;
constexpr int kCompHaveXYScale = 0x0040;
constexpr int kCompHaveTwoByTwo = 0x0080;
constexpr int kCompScaledOffset = 0x0800;
constexpr int kCompUnscaledOffset = 0x1000;

// A raw 16384 becomes 1.0 and a raw -8192 becomes -0.5.
constexpr double kF2Dot14 = 1.0 / 16384.0;

int CmapFormat6Lookup(const uint8_t* s, int length, int cp) {
  if (length < 10) return 0;
  int first = FontU16(s + 6), count = FontU16(s + 8);
  // With first 32 and count 3, code point 33 reads the entry at byte 12. Both fields are 16-bit,
  // so their sum cannot overflow.
  if (cp < first || cp >= first + count) return 0;
  int at = 10 + 2 * (cp - first);
  return at + 2 <= length ? FontU16(s + at) : 0;
}

// Groups of 12 bytes at 16: startCharCode, endCharCode, startGlyphID.
int CmapFormat12Lookup(const uint8_t* s, int length, int cp) {
  if (length <= 15) return 0;
  // The stated group count is cut to what the bytes can hold, so the search below needs no further
  // length checks: 40 bytes leave room for (40 - 16) / 12 = 2 groups.
  uint32_t fit = static_cast<uint32_t>(length - 16) / 12;
  uint32_t groups = FontU32(s + 12);
  if (groups > fit) groups = fit;
  uint32_t c = static_cast<uint32_t>(cp);
  uint32_t lo = 0, hi = groups;
  // The binary search relies on groups sorted by code point without overlap; in an unsorted table
  // it may miss a group but still reads inside the clamped range.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const uint8_t* g = s + 16 + 12 * mid;
    uint32_t start = FontU32(g), end = FontU32(g + 4);
    if (c < start) {
      hi = mid;
    } else if (c > end) {
      lo = mid + 1;
    } else {
      uint32_t first = FontU32(g + 8);
      if (first & 0x80000000u) return 0;
      // The sum is taken in 64 bits because a large start glyph plus the distance into the group
      // can pass 32 bits. A group that starts at code 100 with glyph 7 maps code 103 to glyph 10.
      uint64_t glyph = static_cast<uint64_t>(first) + (c - start);
      return glyph > 0x7FFFFFFF ? 0 : static_cast<int>(glyph);
    }
  }
  return 0;
}

// Keeps the low 16 bits, so coordinates wrap round instead of saturating: 32768 becomes -32768.
int16_t Wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

int Points(const ZFontFace* face, int glyph, GlyphPoint** out, int depth, int* visits);

// A simple outline: endPtsOfContours, instructions (skipped), flags, x and y
// deltas.
int SimplePoints(const uint8_t* g, int len, int contours, GlyphPoint** out) {
  // The 12 is the 10-byte header plus the 2-byte instruction length that follows the end points.
  if (len < 2 * contours + 12) return 0;
  int instructions = FontU16(g + kGlyphHeader + 2 * contours);
  int p = kGlyphHeader + 2 * contours + 2 + instructions;
  if (p > len) return 0;
  // The last contour's end point is the highest point index, so one more is the point count,
  // between 1 and 65536.
  int n = FontU16(g + kGlyphHeader + 2 * (contours - 1)) + 1;
  // flags[n], then x[n] and y[n] as ints.
  uint8_t* work = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(n) * 9));
  if (!work) return 0;
  // The ints come first in the block to keep their alignment. For n = 4, xs takes bytes 0 to 15,
  // ys 16 to 31 and flags 32 to 35.
  int32_t* xs = reinterpret_cast<int32_t*>(work);
  int32_t* ys = xs + n;
  uint8_t* flags = work + static_cast<size_t>(n) * 8;
  // Declared ahead of the first goto, because C++ forbids a jump past an initialisation in the
  // same scope; capacity and put sit in an inner block for the same reason.
  GlyphPoint* pts = nullptr;
  int count = 0;
  for (int i = 0; i < n;) {
    if (p >= len) goto fail;
    uint8_t f = g[p++];
    flags[i++] = f;
    if (f & kFlagRepeat) {
      if (p >= len) goto fail;
      // The byte counts extra copies, so a repeat of 3 fills four flags in all. Copies beyond n
      // are dropped.
      for (int r = g[p++]; r > 0 && i < n; --r) flags[i++] = f;
    }
  }
  // All x deltas are stored before the first y delta, so p must carry on from one axis to the next
  // and x has to be decoded first.
  for (int axis = 0; axis < 2; ++axis) {
    uint8_t shortBit = axis == 0 ? kFlagXShort : kFlagYShort;
    uint8_t sameBit = axis == 0 ? kFlagXSameOrPositive : kFlagYSameOrPositive;
    int32_t* v = axis == 0 ? xs : ys;
    int32_t value = 0;
    for (int i = 0; i < n; ++i) {
      if (flags[i] & shortBit) {
        if (p >= len) goto fail;
        int d = g[p++];
        value += (flags[i] & sameBit) ? d : -d;
      } else if (!(flags[i] & sameBit)) {
        if (len - p < 2) goto fail;
        value += FontS16(g + p);
        p += 2;
      }
      value = Wrap16(value);
      v[i] = value;
    }
  }
  {
    // A contour of m points yields at most one move, m points and m midpoints, so 2n + contours
    // always fits. For one contour of 4 points that is 9, against a capacity of 13.
    int capacity = 2 * (n - 1) + contours + 6;
    pts = static_cast<GlyphPoint*>(ZAlloc(static_cast<size_t>(capacity) * sizeof(GlyphPoint)));
    if (!pts) goto fail;
    auto put = [&](int32_t x, int32_t y, uint8_t kind) {
      if (count < capacity) pts[count++] = GlyphPoint{Wrap16(x), Wrap16(y), kind};
    };
    int first = 0;
    for (int c = 0; c < contours; ++c) {
      int last = FontU16(g + kGlyphHeader + 2 * c);
      // End points must rise strictly; a repeated or falling one rejects the whole glyph, as does
      // one beyond the decoded points.
      if (last < first || last >= n) goto fail;
      int m = last - first + 1;
      int s = first;
      for (int i = first; i <= last; ++i) {
        if (flags[i] & kFlagOnCurve) {
          s = i;
          break;
        }
      }
      put(xs[s], ys[s], kGlyphMove);
      // Visit the contour from after the start round to the start itself.
      int i = s;
      // For on-curve A followed by controls B and C, the output is move A, control B, the midpoint
      // of B and C, control C, then A again to close the contour.
      for (int k = 0; k < m; ++k) {
        i = i == last ? first : i + 1;
        if (flags[i] & kFlagOnCurve) {
          put(xs[i], ys[i], kGlyphOnCurve);
        } else {
          put(xs[i], ys[i], kGlyphControl);
          int next = i == last ? first : i + 1;
          if (!(flags[next] & kFlagOnCurve)) {
            put((xs[i] + xs[next]) / 2, (ys[i] + ys[next]) / 2, kGlyphOnCurve);
          }
        }
      }
      first = last + 1;
    }
  }
  ZFree(work);
  if (count == 0) {
    ZFree(pts);
    return 0;
  }
  *out = pts;
  return count;
fail:
  ZFree(work);
  ZFree(pts);
  return 0;
}

// Component records from offset 10: flags, glyphIndex (uint16 each), two
// arguments (int16 or int8), then an optional F2Dot14 transform.
int CompositePoints(const ZFontFace* face, int glyph, const uint8_t* g, int len, GlyphPoint** out, int depth,
                    int* visits) {
  if (len < 14) return 0;
  GlyphPoint* all = nullptr;
  int total = 0, capacity = 0;
  int p = kGlyphHeader;
  // A record cut off by the end of the data ends the walk and keeps the components already placed,
  // whereas passing a limit or running out of memory discards them all.
  while (len - p >= 4) {
    int flags = FontU16(g + p), component = FontU16(g + p + 2);
    p += 4;
    // A hostile font may nest composites whose components add no points; the
    // visit count bounds the work of one top-level glyph.
    if (++*visits > kGlyphMaxComponentVisits) goto fail;
    double dx, dy;
    if (flags & kCompArgsAreWords) {
      if (len - p < 4) break;
      dx = FontS16(g + p);
      dy = FontS16(g + p + 2);
      p += 4;
    } else {
      if (len - p < 2) break;
      dx = static_cast<int8_t>(g[p]);
      dy = static_cast<int8_t>(g[p + 1]);
      p += 2;
    }
    bool identity = true;
    double xx = 1, yx = 0, xy = 0, yy = 1;  // x' = xx x + xy y, y' = yx x + yy y
    if (flags & kCompHaveScale) {
      if (len - p < 2) break;
      xx = yy = FontS16(g + p) * kF2Dot14;
      p += 2;
      identity = false;
    } else if (flags & kCompHaveXYScale) {
      if (len - p < 4) break;
      xx = FontS16(g + p) * kF2Dot14;
      yy = FontS16(g + p + 2) * kF2Dot14;
      p += 4;
      identity = false;
    } else if (flags & kCompHaveTwoByTwo) {
      if (len - p < 8) break;
      xx = FontS16(g + p) * kF2Dot14;      // xscale
      yx = FontS16(g + p + 2) * kF2Dot14;  // scale01
      xy = FontS16(g + p + 4) * kF2Dot14;  // scale10
      yy = FontS16(g + p + 6) * kF2Dot14;  // yscale
      p += 8;
      identity = false;
    }
    // A component naming its own glyph is skipped after its record has been consumed, so p already
    // stands at the next one. Longer cycles end at the depth limit in Points.
    if (component != glyph) {
      // The offset goes through the transform only when this is asked for and not also denied: at
      // scale 0.5 an offset of 100 then moves the part by 50, otherwise by 100.
      if ((flags & kCompScaledOffset) && !(flags & kCompUnscaledOffset)) {
        double tx = xx * dx + xy * dy, ty = yx * dx + yy * dy;
        dx = tx;
        dy = ty;
      }
      GlyphPoint* part = nullptr;
      int n = Points(face, component, &part, depth + 1, visits);
      // The counter is shared by all levels, so a limit passed deep in the recursion is seen here
      // at each level and unwinds the whole glyph. A component that merely gives no points adds
      // nothing, and the walk goes on.
      if (*visits > kGlyphMaxComponentVisits || total + n > kGlyphMaxPoints) {
        ZFree(part);
        goto fail;
      }
      if (n > 0) {
        if (total + n > capacity) {
          // Growth is more than double, to keep copying rare: a first part of 10 points reserves
          // 74, and a next one of 70 raises that to 218.
          int grown = capacity == 0 ? 64 + n : n + 2 * capacity;
          if (grown < total + n) grown = total + n;
          GlyphPoint* bigger =
              static_cast<GlyphPoint*>(ZRealloc(all, static_cast<size_t>(grown) * sizeof(GlyphPoint)));
          // The old list is still held in all at this point, so the fail path can free it.
          if (!bigger) {
            ZFree(part);
            goto fail;
          }
          all = bigger;
          capacity = grown;
        }
        for (int i = 0; i < n; ++i) {
          const GlyphPoint& q = part[i];
          GlyphPoint& r = all[total++];
          r.kind = q.kind;
          // Without a transform the offsets are whole numbers, so integer addition is exact and no
          // rounding is needed.
          if (identity) {
            r.x = Wrap16(q.x + static_cast<int64_t>(dx));
            r.y = Wrap16(q.y + static_cast<int64_t>(dy));
          } else {
            // |x'| stays below 2^18, so the conversions cannot overflow;
            // std::round takes halves away from zero.
            r.x = Wrap16(static_cast<int64_t>(std::round(xx * q.x + xy * q.y + dx)));
            r.y = Wrap16(static_cast<int64_t>(std::round(yx * q.x + yy * q.y + dy)));
          }
        }
        ZFree(part);
      }
    }
    if (!(flags & kCompMoreComponents)) break;
  }
  if (total == 0) {
    ZFree(all);
    return 0;
  }
  *out = all;
  return total;
fail:
  ZFree(all);
  return 0;
}

int Points(const ZFontFace* face, int glyph, GlyphPoint** out, int depth, int* visits) {
  *out = nullptr;
  // Depths 0 to 5 are read and 6 gives no points, which is what stops glyphs that contain each
  // other.
  if (!face || !face->data || depth > kGlyphMaxDepth) return 0;
  int len = 0;
  int at = FontGlyfLocation(face, glyph, &len);
  if (at < 0 || len < kGlyphHeader) return 0;
  const uint8_t* g = face->data + at;
  int contours = FontS16(g);
  if (contours > 0) return SimplePoints(g, len, contours, out);
  if (contours < 0) return CompositePoints(face, glyph, g, len, out, depth, visits);
  return 0;
}

}  // namespace

int CmapFormat4Lookup(const uint8_t* s, int length, int cp) {
  if (!s || cp < 0 || cp > 0xFFFF || length <= 15) return 0;
  int segX2 = FontU16(s + 6);
  if ((segX2 & 1) || segX2 < 2) return 0;
  int usable = FontU16(s + 2);
  if (usable == 0 || usable >= length) usable = length;
  // Covers all four parallel segment arrays and the 2-byte pad after the first, so reads for a
  // segment index below segX2 / 2 need no more checks.
  if (usable < 4 * segX2 + 16) return 0;
  int lo = 0, hi = segX2 / 2 - 1;
  // Finds the first segment whose end is not below cp. A code point past every end lands on the
  // last segment and is turned away by the range test.
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (FontU16(s + 14 + 2 * mid) < cp) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  int end = FontU16(s + 14 + 2 * lo);
  int start = FontU16(s + 16 + segX2 + 2 * lo);
  if (cp < start || cp > end) return 0;
  int delta = FontS16(s + 16 + 2 * segX2 + 2 * lo);
  // With two segments (segX2 4) the first segment's entry is at byte 28, and an offset of 4 leads
  // to byte 32, just past the four arrays.
  int rangeAt = 16 + 3 * segX2 + 2 * lo;
  int rangeOffset = FontU16(s + rangeAt);
  // The sum is modulo 65536: code 65 with delta -36 gives glyph 29, and 0xF020 with delta 0x1000
  // gives 32.
  if (rangeOffset == 0) return (cp + delta) & 0xFFFF;
  // idRangeOffset counts from its own position in the subtable.
  int at = rangeAt + rangeOffset + 2 * (cp - start);
  if (at + 2 > usable) return 0;
  int value = FontU16(s + at);
  // A stored 0 means no glyph and must stay 0, so delta is added to other values only.
  return value ? (value + delta) & 0xFFFF : 0;
}

int FontCmapLookup(const ZFontFace* face, int codepoint) {
  // The format 6 and 12 readers test neither for a null pointer nor for a negative code point, so
  // they depend on these checks.
  if (!face || !face->data || codepoint < 0 || face->cmapSubtableOffset <= 0 ||
      face->cmapSubtableLength <= 0) {
    return 0;
  }
  const uint8_t* s = face->data + face->cmapSubtableOffset;
  int length = face->cmapSubtableLength;
  int glyph;
  switch (face->cmapFormat) {
    case 4: glyph = CmapFormat4Lookup(s, length, codepoint); break;
    case 6: glyph = CmapFormat6Lookup(s, length, codepoint); break;
    case 12: glyph = CmapFormat12Lookup(s, length, codepoint); break;
    default: return 0;
  }
  if (face->numGlyphs > 0 && glyph >= face->numGlyphs) return 0;
  return glyph;
}

void FontGlyphHorizontalMetrics(const ZFontFace* face, int glyph, int* advance, int* leftSideBearing) {
  if (advance) *advance = 0;
  if (leftSideBearing) *leftSideBearing = 0;
  if (!face || !face->data || face->hheaOffset <= 0 || face->hheaLength < kMinHhea || face->hmtxOffset <= 0 ||
      face->hmtxLength < 4 || glyph < 0) {
    return;
  }
  if (face->numGlyphs > 0 && glyph >= face->numGlyphs) return;
  int metrics = FontU16(face->data + face->hheaOffset + kHheaNumberOfHMetrics);
  if (metrics == 0) return;
  const uint8_t* hmtx = face->data + face->hmtxOffset;
  // Sizes are compared in 64 bits because glyph has no upper bound when numGlyphs is not positive.
  int64_t size = face->hmtxLength;
  int a = 0, l = 0;
  if (glyph < metrics) {
    if (size < 4 * static_cast<int64_t>(glyph) + 4) return;
    a = FontS16(hmtx + 4 * glyph);
    l = FontS16(hmtx + 4 * glyph + 2);
  } else {
    // Past the long metrics: the last advance, and the glyph's own bearing
    // from the array that follows them.
    if (size < 4 * static_cast<int64_t>(metrics) - 2) return;
    // With 3 long metrics, glyph 5 takes its advance from byte 8 and its bearing from byte 12 + 2
    // x 2 = 16.
    a = FontS16(hmtx + 4 * metrics - 4);
    int64_t at = 4 * static_cast<int64_t>(metrics) + 2 * static_cast<int64_t>(glyph - metrics);
    // A bearing array that ends too early leaves the bearing 0 while the advance is still
    // reported.
    if (at + 2 <= size) l = FontS16(hmtx + at);
  }
  if (advance) *advance = a;
  if (leftSideBearing) *leftSideBearing = l;
}

void FontHorizontalMetrics(const ZFontFace* face, int codepoint, int* advance, int* leftSideBearing) {
  if (advance) *advance = 0;
  if (leftSideBearing) *leftSideBearing = 0;
  if (!face) return;
  FontGlyphHorizontalMetrics(face, FontCmapLookup(face, codepoint), advance, leftSideBearing);
}

int FontUnitsPerEm(const ZFontFace* face) {
  if (!face || !face->data || face->headOffset <= 0 || face->headLength < kHeadUnitsPerEm + 2) return 0;
  return FontU16(face->data + face->headOffset + kHeadUnitsPerEm);
}

int FontGlyfLocation(const ZFontFace* face, int glyph, int* length) {
  if (length) *length = 0;
  if (!face || !face->data || glyph < 0 || glyph >= face->numGlyphs || face->locaOffset <= 0 ||
      face->locaLength <= 0 || face->glyfOffset <= 0 || face->glyfLength <= 0) {
    return -1;
  }
  const uint8_t* loca = face->data + face->locaOffset;
  int64_t size = face->locaLength;
  uint32_t start, end;
  if (face->indexToLocFormat == 1) {
    // The length is the gap between two neighbouring entries, so the entry after the glyph's own
    // must be present too: glyph 0 needs 8 bytes.
    if (size < 4 * (static_cast<int64_t>(glyph) + 1) + 4) return -1;
    start = FontU32(loca + 4 * glyph);
    end = FontU32(loca + 4 * glyph + 4);
  } else if (face->indexToLocFormat == 0) {
    if (size < 2 * (static_cast<int64_t>(glyph) + 1) + 2) return -1;
    // Short entries hold half the offset: 50 and 80 stand for bytes 100 to 160, a length of 60.
    start = 2u * static_cast<uint32_t>(FontU16(loca + 2 * glyph));
    end = 2u * static_cast<uint32_t>(FontU16(loca + 2 * glyph + 2));
  } else {
    return -1;
  }
  // Equal entries mark a glyph without an outline. Since start is below end, checking end alone
  // keeps both inside glyf.
  if (start >= end || end > static_cast<uint32_t>(face->glyfLength)) return -1;
  if (length) *length = static_cast<int>(end - start);
  return face->glyfOffset + static_cast<int>(start);
}

int FontGlyphPoints(const ZFontFace* face, int glyph, GlyphPoint** out, int depth) {
  int visits = 0;
  return Points(face, glyph, out, depth, &visits);
}

}  // namespace zulvar
