// The glyph cache and atlas.
//
// Table invariants: the capacity is a power of two (2 to 8192); a slot is
// empty exactly when its key is 0; entryCount counts the non-empty slots and
// stays below capacity - 1, so every probe meets an empty slot or the key.
// A new glyph is stored while (count + 1) x 4 < capacity x 3; past that the
// table doubles, and at 8192 slots it fills up to capacity - 1 entries before
// everything is dropped.
//
// Atlas invariants: every stored rectangle lies inside the current atlas;
// the shelf cursor (penX, penY, rowHeight) leaves one free pixel right of and
// below every bitmap; growth keeps the rows where they are and only rescales
// the UVs.

#include "ZulvarUI/Glyph/ZGlyphFont.h"

#include <cmath>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZColorGlyph.h"
#include "ZulvarUI/Glyph/ZFontTables.h"
#include "ZulvarUI/Glyph/ZGlyphImage.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

namespace zulvar {

namespace {

constexpr uint32_t kFnvOffset = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 16777619u;

uint32_t Hash(uint32_t key) { return (key ^ kFnvOffset) * kFnvPrime; }

// Rounds to nearest, halves away from zero, kept within +-2^30.
int RoundAway(float v) {
  if (!(v == v)) return 0;
  float r = std::round(v);
  if (r > 1073741824.0f) return 1 << 30;
  if (r < -1073741824.0f) return -(1 << 30);
  return static_cast<int>(r);
}

bool ColorCapable(const ZFontFace& face) {
  return face.sbixOffset > 0 || face.colrOffset > 0 || face.cblcOffset > 0;
}

bool PowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// The face a glyph comes from; empty for an invisible code point no face has.
struct ZGlyphFont::FaceChoice {
  const ZFontFace* face = nullptr;
  int glyph = 0;
  float scale = 0;
  float sbixShift = 0;
  bool empty = false;
};

// A rendered glyph: a coverage bitmap and, for colour glyphs, the RGBA
// pixels, both owned until placed; offsets in pixels.
struct ZGlyphFont::Bitmap {
  uint8_t* coverage = nullptr;
  uint8_t* rgba = nullptr;
  int width = 0, height = 0;
  float bearingX = 0, offsetY = 0;

  void Free() {
    ZFree(coverage);
    ZFree(rgba);
    coverage = rgba = nullptr;
  }
};

ZGlyphFont::~ZGlyphFont() { Release(); }

void ZGlyphFont::Release() {
  ZFree(coverage);
  ZFree(rgba);
  ZFree(derived);
  ZFree(table);
  coverage = rgba = derived = nullptr;
  table = nullptr;
  ready = 0;
}

bool ZGlyphFont::Init(const ZFontFace& primaryFace, float size, float pixelsPerUnit, int width, int height,
                      int capacity) {
  Release();
  fallbackCount = 0;
  entryCount = 0;
  penX = penY = rowHeight = 0;
  dirty = 0;
  lastError = "";
  int upem = FontUnitsPerEm(&primaryFace);
  if (upem <= 0 || !(size > 0) || !std::isfinite(size) || !(pixelsPerUnit > 0) || !std::isfinite(pixelsPerUnit) ||
      width < 1 || width > kGlyphAtlasMaxSide || height < 1 || height > kGlyphAtlasMaxSide ||
      capacity < 2 || capacity > kGlyphTableMaxCapacity || !PowerOfTwo(capacity)) {
    return false;
  }
  primary = primaryFace;
  fontSize = size;
  rasterScale = pixelsPerUnit;
  scale = size * pixelsPerUnit / static_cast<float>(upem);
  if (!std::isfinite(scale) || !(scale > 0)) return false;
  coverage = static_cast<uint8_t*>(ZCalloc(width * height, 1));
  table = static_cast<ZGlyphEntry*>(ZCalloc(capacity, sizeof(ZGlyphEntry)));
  if (!coverage || !table) {
    Release();
    return false;
  }
  atlasWidth = width;
  atlasHeight = height;
  tableCapacity = capacity;
  ready = 1;
  return true;
}

bool ZGlyphFont::AddFallback(const ZFontFace& face, float sbixShift) {
  int upem = FontUnitsPerEm(&face);
  if (!ready || fallbackCount >= kGlyphMaxFallbacks || upem <= 0) return false;
  float s = fontSize * rasterScale / static_cast<float>(upem);
  if (!std::isfinite(s) || !(s > 0)) return false;
  fallbacks[fallbackCount++] = ZFallbackFace{face, s, sbixShift};
  return true;
}

bool ZGlyphFont::GetGlyph(ZGlyphFont* font, uint32_t key, ZGlyphInfo* out) {
  if (!font || !font->ready || !out) return false;
  return font->Get(key, out);
}

int ZGlyphFont::Probe(uint32_t key, bool* found) const {
  *found = false;
  if (!table || tableCapacity <= 0) return -1;
  uint32_t mask = static_cast<uint32_t>(tableCapacity) - 1;
  uint32_t at = Hash(key) & mask;
  for (int i = 0; i < tableCapacity; ++i, at = (at + 1) & mask) {
    // The empty test comes first: key 0 (U+0000 without flags) is never found.
    if (table[at].key == 0) return static_cast<int>(at);
    if (table[at].key == key) {
      *found = true;
      return static_cast<int>(at);
    }
  }
  return -1;
}

bool ZGlyphFont::GrowTable() {
  if (tableCapacity >= kGlyphTableMaxCapacity) return false;
  int grown = tableCapacity < 1 ? kGlyphDefaultTableCapacity : 2 * tableCapacity;
  if (grown > kGlyphTableMaxCapacity) grown = kGlyphTableMaxCapacity;
  ZGlyphEntry* bigger = static_cast<ZGlyphEntry*>(ZCalloc(grown, sizeof(ZGlyphEntry)));
  if (!bigger) return false;
  uint32_t mask = static_cast<uint32_t>(grown) - 1;
  for (int i = 0; table && i < tableCapacity; ++i) {
    if (table[i].key == 0) continue;
    uint32_t at = Hash(table[i].key) & mask;
    while (bigger[at].key != 0) at = (at + 1) & mask;
    bigger[at] = table[i];
  }
  ZFree(table);
  table = bigger;
  tableCapacity = grown;
  return true;
}

void ZGlyphFont::ClearAll() {
  if (table) std::memset(table, 0, sizeof(ZGlyphEntry) * static_cast<size_t>(tableCapacity));
  entryCount = 0;
  size_t pixels = static_cast<size_t>(atlasWidth) * static_cast<size_t>(atlasHeight);
  if (coverage) std::memset(coverage, 0, pixels);
  if (rgba) std::memset(rgba, 0, pixels * 4);
  penX = penY = rowHeight = 0;
  dirty = 1;
  ++generation;
}

bool ZGlyphFont::ChooseFallback(int cp, bool colorOnly, FaceChoice* choice) const {
  for (int i = 0; i < fallbackCount; ++i) {
    if (colorOnly && !ColorCapable(fallbacks[i].face)) continue;
    int g = FontCmapLookup(&fallbacks[i].face, cp);
    if (g != 0) {
      choice->face = &fallbacks[i].face;
      choice->glyph = g;
      choice->scale = fallbacks[i].scale;
      choice->sbixShift = fallbacks[i].sbixShift;
      return true;
    }
  }
  return false;
}

ZGlyphFont::FaceChoice ZGlyphFont::ChooseFace(uint32_t key) const {
  FaceChoice choice;
  int cp = static_cast<int>(key & kGlyphCodepointMask);
  bool emoji = (key & kGlyphColorFlag) != 0 ||
               ((key & kGlyphTextFlag) == 0 && IsEmojiPresentation(static_cast<uint32_t>(cp)));
  if (emoji && ChooseFallback(cp, true, &choice)) return choice;
  choice.face = &primary;
  choice.scale = scale;
  choice.glyph = FontCmapLookup(&primary, cp);
  if (choice.glyph != 0) return choice;
  if (ChooseFallback(cp, false, &choice)) return choice;
  // Nobody maps it: nothing for an invisible code point, else the primary's
  // glyph 0 (its .notdef box).
  choice.empty = IsInvisibleCodepoint(static_cast<uint32_t>(cp));
  return choice;
}

// The first source that gives a bitmap. False only when the coverage copy of
// a colour bitmap cannot be allocated; a glyph without any bitmap is true
// with a null coverage.
bool ZGlyphFont::Render(const FaceChoice& choice, Bitmap* bitmap) {
  const ZFontFace* face = choice.face;
  int upem = FontUnitsPerEm(face);
  float size = static_cast<float>(upem) * choice.scale;
  int w = 0, h = 0;
  uint8_t* colour = nullptr;
  if (face->sbixOffset > 0 && upem > 0 && choice.glyph > 0) {
    int length = 0, ppem = 0, originX = 0, originY = 0;
    const uint8_t* png = FontSbixBitmap(face, choice.glyph, static_cast<float>(RoundAway(size)), &length, &ppem,
                                        &originX, &originY);
    if (png && length > 0 && ppem > 0) {
      float t = size / static_cast<float>(ppem);
      colour = DecodeColorGlyphImage(png, length, t, &w, &h);
      if (colour) {
        bitmap->bearingX = static_cast<float>(RoundAway(static_cast<float>(originX) * t));
        bitmap->offsetY =
            static_cast<float>(-RoundAway(static_cast<float>(originY) * t - choice.sbixShift + static_cast<float>(h)));
      }
    }
  }
  if (!colour && face->cblcOffset > 0 && upem > 0 && choice.glyph > 0) {
    int length = 0, ppem = 0, bw = 0, bh = 0, bx = 0, by = 0;
    const uint8_t* png = FontCbdtBitmap(face, choice.glyph, RoundAway(size), &length, &ppem, &bw, &bh, &bx, &by);
    if (png && length > 0 && ppem > 0) {
      float t = size / static_cast<float>(ppem);
      colour = DecodeColorGlyphImage(png, length, t, &w, &h);
      if (colour) {
        bitmap->bearingX = static_cast<float>(RoundAway(static_cast<float>(bx) * t));
        bitmap->offsetY = static_cast<float>(-RoundAway(static_cast<float>(by) * t));
      }
    }
  }
  bool textColorOnly = false;
  if (!colour && face->colrOffset > 0) {
    int left = 0, top = 0;
    colour = RenderColrGlyph(face, choice.glyph, choice.scale, &w, &h, &left, &top, &textColorOnly);
    if (colour) {
      bitmap->bearingX = static_cast<float>(left);
      bitmap->offsetY = static_cast<float>(top);
    }
  }
  if (colour) {
    size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    uint8_t* alpha = static_cast<uint8_t*>(ZAlloc(pixels ? pixels : 1));
    if (!alpha) {
      ZFree(colour);
      return false;
    }
    for (size_t p = 0; p < pixels; ++p) alpha[p] = colour[4 * p + 3];
    // A glyph drawn only in the text colour is coverage to be tinted, not
    // colour pixels.
    if (textColorOnly) {
      ZFree(colour);
      colour = nullptr;
    }
    bitmap->coverage = alpha;
    bitmap->rgba = colour;
    bitmap->width = w;
    bitmap->height = h;
    return true;
  }
  int left = 0, top = 0;
  bitmap->coverage = RasterizeGlyph(face, choice.scale, choice.scale, choice.glyph, &w, &h, &left, &top);
  if (bitmap->coverage) {
    bitmap->width = w;
    bitmap->height = h;
    bitmap->bearingX = static_cast<float>(left);
    bitmap->offsetY = static_cast<float>(top);
  }
  return true;
}

bool ZGlyphFont::Fail(const char* message, Bitmap* bitmap) {
  if (bitmap) bitmap->Free();
  lastError = message;
  return false;
}

bool ZGlyphFont::Store(int slot, uint32_t key, const ZGlyphInfo& info, ZGlyphInfo* out) {
  // Key 0 (U+0000 without flags) would look like an empty slot: it is
  // answered but neither stored nor counted, so the count stays the number
  // of filled slots.
  if (key != 0) {
    table[slot].key = key;
    table[slot].info = info;
    ++entryCount;
  }
  *out = info;
  return true;
}

bool ZGlyphFont::Get(uint32_t key, ZGlyphInfo* out) {
  bool found = false;
  int slot = Probe(key, &found);
  if (found) {
    *out = table[slot].info;
    return true;
  }
  if (slot < 0 || (static_cast<int64_t>(entryCount) + 1) * 4 >= static_cast<int64_t>(tableCapacity) * 3) {
    if (tableCapacity < kGlyphTableMaxCapacity && GrowTable()) slot = Probe(key, &found);
    if (slot < 0 || entryCount >= tableCapacity - 1) {
      ClearAll();
      slot = Probe(key, &found);
      if (slot < 0) return Fail("glyph table full", nullptr);
    }
  }

  FaceChoice choice = ChooseFace(key);
  if (choice.empty) return Store(slot, key, ZGlyphInfo{}, out);

  Bitmap bitmap;
  if (!Render(choice, &bitmap)) return Fail("OOM", &bitmap);
  int advanceUnits = 0;
  FontGlyphHorizontalMetrics(choice.face, choice.glyph, &advanceUnits, nullptr);
  ZGlyphInfo info{};
  info.advance = static_cast<float>(advanceUnits) * choice.scale / rasterScale;
  const int w = bitmap.width, h = bitmap.height;
  if (!bitmap.coverage || w == 0 || h == 0) {
    bitmap.Free();
    return Store(slot, key, info, out);
  }

  if (w > kGlyphAtlasMaxSide || h > kGlyphAtlasMaxSide) return Fail("atlas full", &bitmap);
  if (penX + w > atlasWidth) {  // a new shelf
    penX = 0;
    penY += rowHeight;
    rowHeight = 0;
  }
  auto fits = [&] { return penY + h <= atlasHeight && w <= atlasWidth; };
  while (!fits() && !(atlasWidth == kGlyphAtlasMaxSide && atlasHeight == kGlyphAtlasMaxSide)) {
    int grownWidth = 2 * atlasWidth < kGlyphAtlasMaxSide ? 2 * atlasWidth : kGlyphAtlasMaxSide;
    int grownHeight = 2 * atlasHeight < kGlyphAtlasMaxSide ? 2 * atlasHeight : kGlyphAtlasMaxSide;
    if (!GrowGlyphAtlas(grownWidth, grownHeight, &atlasWidth, &atlasHeight, &coverage, &rgba, &derived, table,
                        tableCapacity, &generation)) {
      break;
    }
    dirty = 1;
  }
  if (!fits()) {
    ClearAll();
    slot = Probe(key, &found);
    if (slot < 0) return Fail("glyph table full", &bitmap);
    if (!fits()) return Fail("atlas full", &bitmap);
  }
  const size_t stride = static_cast<size_t>(atlasWidth);
  if (bitmap.rgba && !rgba) {
    rgba = static_cast<uint8_t*>(ZCalloc(atlasWidth * atlasHeight, 4));
    if (!rgba) return Fail("OOM", &bitmap);
  }
  for (int y = 0; y < h; ++y) {
    size_t at = static_cast<size_t>(penY + y) * stride + static_cast<size_t>(penX);
    std::memcpy(coverage + at, bitmap.coverage + static_cast<size_t>(y) * static_cast<size_t>(w),
                static_cast<size_t>(w));
    if (bitmap.rgba) {
      std::memcpy(rgba + 4 * at, bitmap.rgba + static_cast<size_t>(y) * static_cast<size_t>(w) * 4,
                  static_cast<size_t>(w) * 4);
    }
  }
  info.x0 = penX;
  info.y0 = penY;
  info.x1 = penX + w;
  info.y1 = penY + h;
  info.u0 = static_cast<float>(info.x0) / static_cast<float>(atlasWidth);
  info.v0 = static_cast<float>(info.y0) / static_cast<float>(atlasHeight);
  info.u1 = static_cast<float>(info.x1) / static_cast<float>(atlasWidth);
  info.v1 = static_cast<float>(info.y1) / static_cast<float>(atlasHeight);
  info.bearingX = bitmap.bearingX / rasterScale;
  info.offsetY = bitmap.offsetY / rasterScale;
  info.isColor = bitmap.rgba ? 1 : 0;
  penX += w + 1;
  if (h + 1 > rowHeight) rowHeight = h + 1;
  dirty = 1;
  ++generation;
  bitmap.Free();
  return Store(slot, key, info, out);
}

}  // namespace zulvar
