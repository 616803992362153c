// Fixtures of the colour glyph and glyph cache tests: the synthetic colour
// and text fonts written once per run by color_oracle.py, Noto Color Emoji
// from fonts-noto-color-emoji, and hex helpers.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "GlyphTestFonts.h"
#include "support/ZTestBytes.h"
#include "support/ZTestSupport.h"

namespace glyphtest {

inline const char* kNotoColorEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

inline bool ColorOracle(const std::vector<std::string>& args, std::string* out) {
  return ztest::RunPython(ztest::TestScript("Glyph/color_oracle.py"), args, out) == 0;
}

// The oracle's hex as a byte string.
inline std::string Unhex(const std::string& hex) {
  const std::vector<uint8_t> bytes = ztest::Unhex(hex);
  return std::string(bytes.begin(), bytes.end());
}

// color.ttf and text.ttf with the oracle's facts about them: the PNG of
// each sbix strike (by ppem) and glyph ids by font and name.
struct SyntheticFonts {
  bool ok = false;
  std::string error;
  LoadedFont color, text;
  std::map<int, std::string> sbixPng;
  std::map<std::string, int> colorGlyph, textGlyph;
};

inline const SyntheticFonts& Synthetic() {
  static SyntheticFonts* fonts = [] {
    auto* f = new SyntheticFonts;
    ztest::TempDir dir("colorfonts");
    std::string out;
    if (!ColorOracle({"fonts", dir.path()}, &out)) {
      f->error = "color_oracle.py fonts failed (python3-fonttools?): " + out;
      return f;
    }
    std::istringstream lines(out);
    std::string kind;
    while (lines >> kind) {
      if (kind == "png") {
        int ppem;
        std::string hex;
        lines >> ppem >> hex;
        f->sbixPng[ppem] = Unhex(hex);
      } else if (kind == "glyph") {
        std::string font, name;
        int id;
        lines >> font >> name >> id;
        (font == "color" ? f->colorGlyph : f->textGlyph)[name] = id;
      }
    }
    f->ok = f->color.Load(ztest::ReadFile(dir.File("color.ttf"))) &&
            f->text.Load(ztest::ReadFile(dir.File("text.ttf"))) && f->sbixPng.size() == 3;
    if (!f->ok) f->error = "the synthetic fonts did not load";
    return f;
  }();
  return *fonts;
}

#define REQUIRE_SYNTHETIC_FONTS() GLYPH_REQUIRE(::glyphtest::Synthetic().ok, ::glyphtest::Synthetic().error)

// A font file of the system, loaded; null when it is missing or does not
// load. Each caller keeps its own once per run.
inline const LoadedFont* LoadSystemFont(const char* path) {
  auto* f = new LoadedFont;
  if (!ztest::FileExists(path) || !f->Load(ztest::ReadFile(path))) {
    delete f;
    return nullptr;
  }
  return f;
}

inline const LoadedFont* Noto() {
  static const LoadedFont* font = LoadSystemFont(kNotoColorEmoji);
  return font;
}

inline const LoadedFont* DejaVu() {
  static const LoadedFont* font = LoadSystemFont(kDejaVuSans);
  return font;
}

}  // namespace glyphtest
