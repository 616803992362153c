// The glyph engine against FreeType on the same font in the same run:
// rasterising every simple glyph from its outline at 32 ppem (ours: 4 x 4
// samples per pixel; FreeType: load and render without hinting, exact-area
// coverage) and character-map lookups of every mapped code point
// (FontCmapLookup against FT_Get_Char_Index). Rates are glyphs or lookups per
// second (items_per_second).
// The glyph cache: cached GetGlyph lookups of the 95 ASCII glyphs (goal: at
// least 20 million a second on one core), the first rendering of those 95 at
// 32 ppem into a fresh font, placement included (informational, beside
// FreeType loading and rendering the same 95), and the first rendering of
// 100 emoji from Noto Color Emoji (PNG decode and resample per glyph).
//   bench_glyph [FONT] [benchmark flags]   (FONT defaults to DejaVu Sans)
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontTables.h"
#include "ZulvarUI/Glyph/ZGlyphFont.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

using namespace zulvar;

namespace {

// Compares two glyph engines on one font held in memory, so both work from the same bytes, glyph
// list and code points. The BENCHMARK lines only register functions during static initialization;
// main then opens the text font, tries the emoji font, and runs them. The benchmarks read the
// shared globals that Open and OpenEmoji filled, so those two calls have to come first. A font
// that either engine refuses ends the program, while a missing emoji font only skips one
// benchmark.
constexpr int kPpem = 32;

// FreeType does not copy a font opened from memory, so bytes must stay unchanged and alive until
// ftFace is closed.
struct Font {
  std::string bytes;
  ZFontFace face;
  FT_Library library = nullptr;
  FT_Face ftFace = nullptr;
  std::vector<int> simpleGlyphs;
  std::vector<int> codepoints;
};

Font g_font;

// Noto Color Emoji, when installed, and the first 100 emoji it maps.
std::string g_emojiBytes;
ZFontFace g_emojiFace;
std::vector<uint32_t> g_emoji;

void OpenEmoji() {
  std::ifstream f("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", std::ios::binary);
  g_emojiBytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // When the font does not load, g_emoji stays empty, and BM_GlyphFirstEmoji reports that in place
  // of a figure.
  if (!LoadFontFace(reinterpret_cast<const uint8_t*>(g_emojiBytes.data()), static_cast<int>(g_emojiBytes.size()),
                    &g_emojiFace)) {
    return;
  }
  for (uint32_t cp = 0x1F600; cp < 0x1F700 && g_emoji.size() < 100; ++cp) {
    // Glyph 0 means the font has no glyph for the code point. The range holds 256 candidates, and
    // the loop ends early once 100 are found.
    if (FontCmapLookup(&g_emojiFace, static_cast<int>(cp)) != 0) g_emoji.push_back(cp);
  }
}

bool Open(const char* path) {
  std::ifstream f(path, std::ios::binary);
  g_font.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  const uint8_t* data = reinterpret_cast<const uint8_t*>(g_font.bytes.data());
  if (!LoadFontFace(data, static_cast<int>(g_font.bytes.size()), &g_font.face)) return false;
  for (int g = 0; g < g_font.face.numGlyphs; ++g) {
    int length = 0;
    int at = FontGlyfLocation(&g_font.face, g, &length);
    // A glyph record opens with a 10-byte header whose first two bytes are a big-endian signed
    // contour count. 00 02 is a simple glyph with two contours and is kept; FF FF is -1, a
    // composite glyph, and is left out, as are empty ones.
    if (at >= 0 && length >= 10 && static_cast<int16_t>(data[at] << 8 | data[at + 1]) > 0)
      g_font.simpleGlyphs.push_back(g);
  }
  // FreeType calls return 0 on success, so the chain stops at the first failure. The order
  // matters: the face needs the library, and the size needs the face.
  if (FT_Init_FreeType(&g_font.library) ||
      FT_New_Memory_Face(g_font.library, data, static_cast<FT_Long>(g_font.bytes.size()), 0,
                         &g_font.ftFace) ||
      FT_Set_Pixel_Sizes(g_font.ftFace, kPpem, kPpem)) {
    return false;
  }
  FT_UInt index;
  // FreeType sets index to 0 when the character map has no more entries, which ends the loop. Both
  // lookup benchmarks then use this one list.
  for (FT_ULong c = FT_Get_First_Char(g_font.ftFace, &index); index != 0;
       c = FT_Get_Next_Char(g_font.ftFace, c, &index)) {
    g_font.codepoints.push_back(static_cast<int>(c));
  }
  return true;
}

void BM_RenderOurs(benchmark::State& state) {
  // The scale is pixels per font unit: with 2048 units per em it is 32 / 2048 = 0.015625.
  float scale = static_cast<float>(kPpem) / static_cast<float>(FontUnitsPerEm(&g_font.face));
  for (auto _ : state) {
    for (int g : g_font.simpleGlyphs) {
      int w, h;
      uint8_t* bitmap = RasterizeGlyph(&g_font.face, scale, scale, g, &w, &h, nullptr, nullptr);
      benchmark::DoNotOptimize(bitmap);
      // The caller owns the returned bitmap. Freeing it inside the loop keeps memory level and
      // makes allocation part of the measured time.
      ZFree(bitmap);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_font.simpleGlyphs.size()));
}
BENCHMARK(BM_RenderOurs)->Unit(benchmark::kMillisecond);

void BM_RenderFreeType(benchmark::State& state) {
  for (auto _ : state) {
    for (int g : g_font.simpleGlyphs) {
      FT_Load_Glyph(g_font.ftFace, static_cast<FT_UInt>(g), FT_LOAD_RENDER | FT_LOAD_NO_HINTING);
      // The bitmap belongs to the face's glyph slot and is replaced by the next load, so there is
      // nothing to free here.
      benchmark::DoNotOptimize(g_font.ftFace->glyph->bitmap.buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_font.simpleGlyphs.size()));
}
BENCHMARK(BM_RenderFreeType)->Unit(benchmark::kMillisecond);

void BM_CmapOurs(benchmark::State& state) {
  for (auto _ : state) {
    int sum = 0;
    for (int c : g_font.codepoints) sum += FontCmapLookup(&g_font.face, c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_font.codepoints.size()));
}
BENCHMARK(BM_CmapOurs);

void BM_CmapFreeType(benchmark::State& state) {
  for (auto _ : state) {
    unsigned sum = 0;
    for (int c : g_font.codepoints) sum += FT_Get_Char_Index(g_font.ftFace, static_cast<FT_ULong>(c));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_font.codepoints.size()));
}
BENCHMARK(BM_CmapFreeType);

void BM_GlyphCacheHit(benchmark::State& state) {
  ZGlyphFont font;
  if (!font.Init(g_font.face, kPpem, 1)) {
    state.SkipWithError("font");
    return;
  }
  ZGlyphInfo info;
  // This untimed pass renders the glyphs once, so the loop below finds them cached. 0x20 up to
  // 0x7E makes the 95 characters counted in the rate.
  for (uint32_t c = 0x20; c < 0x7F; ++c) ZGlyphFont::GetGlyph(&font, c, &info);
  for (auto _ : state) {
    float sum = 0;
    for (uint32_t c = 0x20; c < 0x7F; ++c) {
      ZGlyphFont::GetGlyph(&font, c, &info);
      sum += info.advance;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 95);
}
BENCHMARK(BM_GlyphCacheHit);

void BM_GlyphFirstAscii(benchmark::State& state) {
  for (auto _ : state) {
    // A new font in every iteration starts with nothing rendered, so each GetGlyph does the full
    // work. Creating, initialising and destroying the font is timed as well.
    ZGlyphFont font;
    font.Init(g_font.face, kPpem, 1);
    ZGlyphInfo info;
    for (uint32_t c = 0x20; c < 0x7F; ++c) ZGlyphFont::GetGlyph(&font, c, &info);
    benchmark::DoNotOptimize(font.coverage);
  }
  state.SetItemsProcessed(state.iterations() * 95);
}
BENCHMARK(BM_GlyphFirstAscii)->Unit(benchmark::kMillisecond);

void BM_GlyphFirstAsciiFreeType(benchmark::State& state) {
  for (auto _ : state) {
    for (FT_ULong c = 0x20; c < 0x7F; ++c) {
      // FT_Load_Char looks up the character and renders it in one call, so the lookup is included
      // here as it is in GetGlyph.
      FT_Load_Char(g_font.ftFace, c, FT_LOAD_RENDER | FT_LOAD_NO_HINTING);
      benchmark::DoNotOptimize(g_font.ftFace->glyph->bitmap.buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * 95);
}
BENCHMARK(BM_GlyphFirstAsciiFreeType)->Unit(benchmark::kMillisecond);

void BM_GlyphFirstEmoji(benchmark::State& state) {
  if (g_emoji.empty()) {
    state.SkipWithError("NotoColorEmoji.ttf (fonts-noto-color-emoji) is missing");
    return;
  }
  for (auto _ : state) {
    ZGlyphFont font;
    font.Init(g_font.face, kPpem, 1);
    // The text font stays the primary one and the emoji font is added behind it, so emoji are
    // reached through the fallback.
    font.AddFallback(g_emojiFace);
    ZGlyphInfo info;
    for (uint32_t c : g_emoji) ZGlyphFont::GetGlyph(&font, c, &info);
    benchmark::DoNotOptimize(font.rgba);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_emoji.size()));
}
BENCHMARK(BM_GlyphFirstEmoji)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  // A first argument without a leading dash is the font path and is taken out before the benchmark
  // library parses the rest. With "my.ttf --benchmark_filter=Cmap", argc drops from 3 to 2 and
  // argv[1] becomes the filter; the path now sits in the program-name position, which holds no
  // flag.
  if (argc > 1 && argv[1][0] != '-') {
    path = argv[1];
    --argc;
    ++argv;
  }
  if (!Open(path)) {
    std::fprintf(stderr, "bench_glyph: cannot open %s with both engines\n", path);
    return 1;
  }
  std::printf("%s: %zu simple glyphs at %d ppem, %zu mapped code points\n", path, g_font.simpleGlyphs.size(),
              kPpem, g_font.codepoints.size());
  OpenEmoji();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The face goes first, because closing the library also destroys the faces still open in it and
  // would leave this pointer dangling.
  FT_Done_Face(g_font.ftFace);
  FT_Done_FreeType(g_font.library);
  return 0;
}
