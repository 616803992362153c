// ZGlyphFont: a primary font face with up to 8 fallback faces, a cache of
// rendered glyphs in an open-addressing hash table, and the atlas the glyph
// bitmaps are packed into (a coverage plane, and an RGBA plane created with
// the first colour glyph).
//
// GetGlyph answers a cached glyph with one hash and a short linear probe.
// A new glyph gets a face (colour-capable fallbacks first for emoji
// presentation), a bitmap from the first source that has one (sbix PNG,
// CBDT PNG, COLR layers, the outline), and a shelf in the atlas, which grows
// by doubling up to 2048 x 2048 with every UV fixed in place. When the table
// cannot take another glyph or a bitmap does not fit the largest atlas, the
// whole cache is dropped at once and the generation changes, so earlier
// rectangles are stale. A font belongs to one thread at a time.
//
// The faces' font data stays the caller's and must outlive the font.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZulvarUI/Glyph/ZFontFace.h"

namespace zulvar {

// Key bits: the code point, and the presentation the text asked for with a
// variation selector (U+FE0F emoji, U+FE0E text). The same code point under
// different flags is cached separately. Key 0 marks an empty table slot.
constexpr uint32_t kGlyphCodepointMask = 0x1FFFFF;
constexpr uint32_t kGlyphColorFlag = 0x40000000;
constexpr uint32_t kGlyphTextFlag = 0x20000000;

constexpr int kGlyphMaxFallbacks = 8;
constexpr int kGlyphAtlasMaxSide = 2048;
constexpr int kGlyphTableMaxCapacity = 8192;
constexpr int kGlyphDefaultAtlasSide = 256;
constexpr int kGlyphDefaultTableCapacity = 16;

// One cached glyph. The rectangle is in atlas pixels (x1 = x0 + width,
// y1 = y0 + height; all zero for a glyph without a bitmap), the UVs are the
// rectangle over the current atlas size. bearingX is the bitmap's left edge
// from the pen, offsetY its top edge from the baseline (downwards positive),
// both with the advance in reported units (pixels / rasterScale).
struct ZGlyphInfo {
  int32_t x0, y0, x1, y1;
  float u0, v0, u1, v1;
  float bearingX;
  float offsetY;
  float advance;
  uint8_t isColor;  // the glyph's pixels are in the RGBA plane too
};

struct ZGlyphEntry {
  uint32_t key;  // 0: empty slot
  ZGlyphInfo info;
};

struct ZFallbackFace {
  ZFontFace face;
  float scale;      // pixels per font unit of this face
  float sbixShift;  // pixels added upwards to sbix bitmaps only
};

class ZGlyphFont {
 public:
  ZGlyphFont() = default;
  ~ZGlyphFont();
  ZGlyphFont(const ZGlyphFont&) = delete;
  ZGlyphFont& operator=(const ZGlyphFont&) = delete;

  // Makes the font ready: the primary face (with a head table), fontSize in
  // reported units and rasterScale bitmap pixels per reported unit, so a
  // face's scale is fontSize x rasterScale / its units per em. The atlas
  // starts at atlasWidth x atlasHeight (1 to 2048) with a zeroed coverage
  // plane, the table at tableCapacity slots (a power of two, 2 to 8192).
  // False (and not ready) on bad values or a failed allocation.
  bool Init(const ZFontFace& primaryFace, float fontSize, float rasterScale,
            int atlasWidth = kGlyphDefaultAtlasSide, int atlasHeight = kGlyphDefaultAtlasSide,
            int tableCapacity = kGlyphDefaultTableCapacity);
  // Appends a fallback face at the font's pixels per em. False when 8 exist,
  // the font is not ready or the face has no units per em.
  bool AddFallback(const ZFontFace& face, float sbixShift = 0);

  // The glyph of key into *out, rendering and placing it on first use.
  // False with the last error set ("glyph table full", "atlas full",
  // "OOM"), or without a message when font is null, not ready, or out is
  // null. A glyph no source can draw still gets an entry with its advance.
  static bool GetGlyph(ZGlyphFont* font, uint32_t key, ZGlyphInfo* out);

  const ZString& LastError() const { return lastError; }

  // The fields, public for the renderer that uploads the planes (when dirty
  // or when the generation changes) and for tests.
  ZFontFace primary;
  float fontSize = 0;
  float scale = 0;        // pixels per font unit of the primary face
  float rasterScale = 1;  // pixels per reported unit
  uint8_t ready = 0;
  ZFallbackFace fallbacks[kGlyphMaxFallbacks] = {};
  int32_t fallbackCount = 0;
  int32_t atlasWidth = 0, atlasHeight = 0;
  uint8_t* coverage = nullptr;  // atlasWidth x atlasHeight
  uint8_t* rgba = nullptr;      // atlasWidth x atlasHeight x 4, or null
  uint8_t* derived = nullptr;   // the renderer's buffer of the atlas; freed when the atlas grows
  uint8_t dirty = 0;
  int32_t generation = 0;  // + 1 on every placement, clear and growth
  int32_t penX = 0, penY = 0, rowHeight = 0;
  ZGlyphEntry* table = nullptr;
  int32_t tableCapacity = 0;
  int32_t entryCount = 0;
  ZString lastError;

 private:
  struct FaceChoice;
  struct Bitmap;

  bool Get(uint32_t key, ZGlyphInfo* out);
  int Probe(uint32_t key, bool* found) const;
  bool GrowTable();
  void ClearAll();
  FaceChoice ChooseFace(uint32_t key) const;
  // The first fallback (of those that can draw colour, when colorOnly) that
  // maps cp; false when none does.
  bool ChooseFallback(int cp, bool colorOnly, FaceChoice* choice) const;
  bool Render(const FaceChoice& choice, Bitmap* bitmap);
  bool Store(int slot, uint32_t key, const ZGlyphInfo& info, ZGlyphInfo* out);
  bool Fail(const char* message, Bitmap* bitmap);
  void Release();
};

// Grows the atlas to newWidth x newHeight: new zeroed planes (the RGBA plane
// only when one exists) with the old rows at the top left, the derived
// buffer freed, generation + 1, and the UVs of every entry with a bitmap
// recomputed for the new size. Refused (false, nothing changed) when a side
// would shrink or pass 2048, when both stay the same, or when an allocation
// fails.
bool GrowGlyphAtlas(int newWidth, int newHeight, int32_t* width, int32_t* height, uint8_t** coverage,
                    uint8_t** rgba, uint8_t** derived, ZGlyphEntry* table, int capacity, int32_t* generation);

// Whether the code point has emoji presentation by default (Unicode 15.0's
// Emoji_Presentation, 81 ranges).
bool IsEmojiPresentation(uint32_t codepoint);
// Whether the code point is drawn as nothing (zero-width spaces and joiners,
// word joiners, variation selectors, the byte order mark, tags).
bool IsInvisibleCodepoint(uint32_t codepoint);

}  // namespace zulvar
