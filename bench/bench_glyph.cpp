// The glyph engine against FreeType on the same font in the same run:
// rasterising every simple glyph from its outline at 32 ppem (ours: 4 x 4
// samples per pixel; FreeType: load and render without hinting, exact-area
// coverage) and character-map lookups of every mapped code point
// (FontCmapLookup against FT_Get_Char_Index). Rates are glyphs or lookups per
// second (items_per_second).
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
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

using namespace zulvar;

namespace {

constexpr int kPpem = 32;

struct Font {
  std::string bytes;
  ZFontFace face;
  FT_Library library = nullptr;
  FT_Face ftFace = nullptr;
  std::vector<int> simpleGlyphs;
  std::vector<int> codepoints;
};

Font g_font;

bool Open(const char* path) {
  std::ifstream f(path, std::ios::binary);
  g_font.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  const uint8_t* data = reinterpret_cast<const uint8_t*>(g_font.bytes.data());
  if (!LoadFontFace(data, static_cast<int>(g_font.bytes.size()), &g_font.face)) return false;
  for (int g = 0; g < g_font.face.numGlyphs; ++g) {
    int length = 0;
    int at = FontGlyfLocation(&g_font.face, g, &length);
    if (at >= 0 && length >= 10 && static_cast<int16_t>(data[at] << 8 | data[at + 1]) > 0)
      g_font.simpleGlyphs.push_back(g);
  }
  if (FT_Init_FreeType(&g_font.library) ||
      FT_New_Memory_Face(g_font.library, data, static_cast<FT_Long>(g_font.bytes.size()), 0,
                         &g_font.ftFace) ||
      FT_Set_Pixel_Sizes(g_font.ftFace, kPpem, kPpem)) {
    return false;
  }
  FT_UInt index;
  for (FT_ULong c = FT_Get_First_Char(g_font.ftFace, &index); index != 0;
       c = FT_Get_Next_Char(g_font.ftFace, c, &index)) {
    g_font.codepoints.push_back(static_cast<int>(c));
  }
  return true;
}

void BM_RenderOurs(benchmark::State& state) {
  float scale = static_cast<float>(kPpem) / static_cast<float>(FontUnitsPerEm(&g_font.face));
  for (auto _ : state) {
    for (int g : g_font.simpleGlyphs) {
      int w, h;
      uint8_t* bitmap = RasterizeGlyph(&g_font.face, scale, scale, g, &w, &h, nullptr, nullptr);
      benchmark::DoNotOptimize(bitmap);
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

}  // namespace

int main(int argc, char** argv) {
  const char* path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  FT_Done_Face(g_font.ftFace);
  FT_Done_FreeType(g_font.library);
  return 0;
}
