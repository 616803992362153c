// The text measurers.

#include "ZulvarUI/Glyph/ZTextMeasurer.h"

#include <cstring>

#include "ZClasses/Core/ZUtf.h"
#include "ZulvarUI/Glyph/ZGlyphFont.h"

namespace zulvar {

namespace {

// U+FE0F and U+FE0E in UTF-8.
constexpr uint8_t kSelectorLead0 = 0xEF, kSelectorLead1 = 0xB8;
constexpr uint8_t kEmojiSelectorLast = 0x8F, kTextSelectorLast = 0x8E;

// The ASCII range measures half an em when no glyph is available, the rest a
// full em.
constexpr uint32_t kHalfWidthBelow = 0x80;

ZGlyphTextMeasurer g_glyphTextMeasurer;

}  // namespace

ZTextMeasurer::~ZTextMeasurer() = default;

int ZTextMeasurer::MeasureText(void*, ZString, ZTextMeasureItem*, int) { return 0; }

bool ZTextMeasurer::PrepareText(ZString) { return true; }

ZGlyphTextMeasurer& ZGlyphTextMeasurer::Instance() { return g_glyphTextMeasurer; }

// Walks the bytes once, writing one item per decoded code point until the text ends, capacity is
// reached or a sequence does not decode. In the last case the items written so far still count, so
// the result can be smaller than the text suggests.
int ZGlyphTextMeasurer::MeasureText(void* handle, ZString text, ZTextMeasureItem* items, int capacity) {
  if (!handle || text.IsEmpty() || !items || capacity <= 0) return 0;
  ZGlyphFont* font = *static_cast<ZGlyphFont**>(handle);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.Data());
  const int length = text.Length();
  int at = 0, count = 0;
  while (at < length && count < capacity) {
    uint32_t cp = 0;
    int used = DecodeUtf8(p + at, length - at, &cp);
    if (used <= 0) break;
    at += used;
    ZTextMeasureItem& item = items[count++];
    std::memset(&item, 0, sizeof(item));
    item.codepoint = cp;
    item.codepointAgain = cp;
    // The presentation flags go into this copy only, so the item keeps the plain code point and
    // the width test below still compares a bare value.
    uint32_t key = cp;
    // at already points past the code point, and three bytes must remain before they are read. The
    // selector is only peeked at: U+2764 U+FE0F sets the colour flag here, then the next turn
    // writes U+FE0F as a second item.
    if (length - at >= 3 && p[at] == kSelectorLead0 && p[at + 1] == kSelectorLead1) {
      if (p[at + 2] == kEmojiSelectorLast) key |= kGlyphColorFlag;
      if (p[at + 2] == kTextSelectorLast) key |= kGlyphTextFlag;
    }
    ZGlyphInfo info;
    if (ZGlyphFont::GetGlyph(font, key, &info)) {
      item.advance = info.advance;
    } else if (font) {
      // At fontSize 16, "A" (U+0041) falls back to 8 and U+00E9 to 16.
      item.advance = cp < kHalfWidthBelow ? 0.5f * font->fontSize : font->fontSize;
    }
  }
  return count;
}

}  // namespace zulvar
