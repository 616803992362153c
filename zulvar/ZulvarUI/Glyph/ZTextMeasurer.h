// The text-measuring interface and its glyph-engine implementation: UTF-8
// text measured one code point (item) at a time.
//
// The system holds one process-wide ZGlyphTextMeasurer; nothing in the
// application calls it.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZGlyphFont;

// One measured code point.
struct ZTextMeasureItem {
  uint32_t codepoint;
  uint32_t codepointAgain;  // the same code point
  float advance;            // in reported units
  uint8_t reserved[8];      // zero
};

class ZTextMeasurer {
 public:
  virtual ~ZTextMeasurer();
  // Fills at most capacity items for text and returns how many it wrote.
  // font is the implementation's font handle. The interface itself measures
  // nothing and returns 0.
  virtual int MeasureText(void* font, ZString text, ZTextMeasureItem* items, int capacity);
  // Nothing to prepare: true.
  virtual bool PrepareText(ZString text);
};

class ZGlyphTextMeasurer : public ZTextMeasurer {
 public:
  // font is a ZGlyphFont** (a pointer to the font pointer). One item per code
  // point, the selectors U+FE0F and U+FE0E included as items of their own;
  // a selector right after a code point asks for its emoji (colour) or text
  // presentation. The advance is the glyph's; when GetGlyph fails, 0.5 x
  // fontSize below U+0080 and 1.0 x fontSize above (0 with a null font
  // pointer). 0 for a null handle, empty text, null items or capacity <= 0.
  int MeasureText(void* font, ZString text, ZTextMeasureItem* items, int capacity) override;

  // The process-wide instance.
  static ZGlyphTextMeasurer& Instance();
};

}  // namespace zulvar
