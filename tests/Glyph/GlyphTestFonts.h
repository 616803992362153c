// Fonts for the glyph tests: DejaVu Sans from fonts-dejavu-core, the oracle
// script (fontTools, FreeType), and a small builder of font files from
// tables for malformed and hostile cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ZulvarUI/Glyph/ZFontFace.h"
#include "support/ZTestSupport.h"

namespace glyphtest {

inline const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Runs tests/Glyph/glyph_oracle.py; false (with the output in *out) when it
// failed, for instance without python3-fonttools.
inline bool Oracle(const std::string& command, const std::string& arg, std::string* out) {
  return ztest::RunPython(ztest::TestScript("Glyph/glyph_oracle.py"), {command, arg}, out) == 0;
}

// Skips on a developer's machine without the font or the Python oracles;
// fails in CI.
#define GLYPH_REQUIRE(ok, what)                             \
  do {                                                      \
    if (!(ok)) {                                            \
      if (::ztest::PeerProgramRequired()) FAIL() << (what); \
      GTEST_SKIP() << (what);                               \
    }                                                       \
  } while (0)

// A font file held in memory with its face.
struct LoadedFont {
  std::string bytes;
  zulvar::ZFontFace face;
  bool Load(const std::string& data) {
    bytes = data;
    return zulvar::LoadFontFace(reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<int>(bytes.size()), &face);
  }
};

// Big-endian byte builder.
struct Bytes {
  std::string s;
  Bytes& U8(int v) {
    s.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Bytes& U16(int v) { return U8(v >> 8).U8(v); }
  Bytes& U32(uint32_t v) { return U16(static_cast<int>(v >> 16)).U16(static_cast<int>(v & 0xFFFF)); }
  Bytes& Raw(const std::string& r) {
    s += r;
    return *this;
  }
};

// A font file from tables (tag -> bytes), each 4-byte aligned.
inline std::string BuildFont(const std::map<std::string, std::string>& tables) {
  Bytes out;
  out.U32(0x00010000).U16(static_cast<int>(tables.size())).U16(0).U16(0).U16(0);
  uint32_t offset = 12 + 16 * static_cast<uint32_t>(tables.size());
  std::string body;
  for (const auto& [tag, data] : tables) {
    out.Raw(tag)
        .U32(0)
        .U32(offset + static_cast<uint32_t>(body.size()))
        .U32(static_cast<uint32_t>(data.size()));
    body += data;
    while (body.size() % 4) body.push_back('\0');
  }
  return out.s + body;
}

// head (54 bytes) with unitsPerEm and indexToLocFormat; maxp (6 bytes).
inline std::string Head(int unitsPerEm, int indexToLocFormat) {
  Bytes b;
  b.U32(0x00010000).U32(0).U32(0).U32(0x5F0F3CF5).U16(0).U16(unitsPerEm);
  while (b.s.size() < 50) b.U8(0);
  b.U16(indexToLocFormat).U16(0);
  return b.s;
}
inline std::string Maxp(int numGlyphs) { return Bytes().U32(0x00005000).U16(numGlyphs).s; }

}  // namespace glyphtest
