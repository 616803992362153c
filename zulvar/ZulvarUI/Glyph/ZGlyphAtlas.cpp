// Atlas growth. The rows keep their place, so every stored rectangle stays
// valid and only the UVs (the rectangle over the atlas size) change.

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZGlyphFont.h"

namespace zulvar {

// Moves the atlas into larger zeroed buffers with the old pixels at the top left, then recomputes
// the UVs of stored glyphs. Both buffers are allocated before anything of the caller's changes, so
// false leaves sizes, pixels and table as they were. Neither side may shrink and at least one must
// grow. The derived buffer is dropped rather than copied.
bool GrowGlyphAtlas(int newWidth, int newHeight, int32_t* width, int32_t* height, uint8_t** coverage,
                    uint8_t** rgba, uint8_t** derived, ZGlyphEntry* table, int capacity, int32_t* generation) {
  const int oldWidth = *width, oldHeight = *height;
  if (newWidth < oldWidth || newHeight < oldHeight || (newWidth == oldWidth && newHeight == oldHeight) ||
      newWidth > kGlyphAtlasMaxSide || newHeight > kGlyphAtlasMaxSide) {
    return false;
  }
  uint8_t* grownCoverage = static_cast<uint8_t*>(ZCalloc(newWidth * newHeight, 1));
  uint8_t* grownRgba = *rgba ? static_cast<uint8_t*>(ZCalloc(newWidth * newHeight, 4)) : nullptr;
  if (!grownCoverage || (*rgba && !grownRgba)) {
    ZFree(grownCoverage);
    ZFree(grownRgba);
    return false;
  }
  // Rows are copied one by one because the stride changes: going from width 256 to 512, row 2
  // moves from pixel 512 to 1024.
  for (int y = 0; y < oldHeight; ++y) {
    size_t from = static_cast<size_t>(y) * static_cast<size_t>(oldWidth);
    size_t to = static_cast<size_t>(y) * static_cast<size_t>(newWidth);
    if (*coverage) std::memcpy(grownCoverage + to, *coverage + from, static_cast<size_t>(oldWidth));
    if (grownRgba) std::memcpy(grownRgba + 4 * to, *rgba + 4 * from, static_cast<size_t>(oldWidth) * 4);
  }
  ZFree(*coverage);
  ZFree(*rgba);
  ZFree(*derived);
  *coverage = grownCoverage;
  *rgba = grownRgba;
  *derived = nullptr;
  *width = newWidth;
  *height = newHeight;
  ++*generation;
  for (int i = 0; table && i < capacity; ++i) {
    ZGlyphInfo& g = table[i].info;
    // Empty slots and glyphs without a bitmap have no rectangle to rescale.
    if (table[i].key == 0 || g.x0 >= g.x1) continue;
    // An x0 of 64 gives 0.25 at width 256 and 0.125 at 512.
    g.u0 = static_cast<float>(g.x0) / static_cast<float>(newWidth);
    g.v0 = static_cast<float>(g.y0) / static_cast<float>(newHeight);
    g.u1 = static_cast<float>(g.x1) / static_cast<float>(newWidth);
    g.v1 = static_cast<float>(g.y1) / static_cast<float>(newHeight);
  }
  return true;
}

}  // namespace zulvar
