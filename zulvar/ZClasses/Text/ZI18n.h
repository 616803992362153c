// The UI language and its dictionary.
//
// Interface texts are written in Chinese; a process-wide setting decides
// whether they are shown as written (zh) or replaced by English texts from
// the installed dictionary (en). "auto" follows the user's locale, detected
// once per process. The page gets the whole dictionary as JSON and
// translates its own texts; the native side translates the few it shows.
//
// Every operation except I18nParseLanguage and I18nDetectLanguage holds one
// process-wide spin lock for its whole work, so any thread may call them.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

enum : int {
  kI18nAuto = 0,
  kI18nZh = 1,
  kI18nEn = 2,
};

// One dictionary entry: the Chinese text and its English text.
struct I18nPair {
  const char* key;
  const char* text;
};

// "zh" 1, "en" 2, anything else (null, "ZH", "zh-CN") 0; exact comparison.
int I18nParseLanguage(const char* code);

// Stores the setting (0 auto, 1 zh, 2 en); the effective language becomes the
// setting, or the detected language for auto.
void I18nSetLanguage(int setting);

// 1 zh or 2 en.
int I18nEffectiveLanguage();

// Installs the table (not copied: it must outlive its use) and rebuilds the
// index. A null table or a count of 0 or less installs an empty dictionary.
void I18nSetDictionary(const I18nPair* pairs, int count);

// The English text of key when the effective language is en and the key has
// a non-empty text; otherwise the key itself. Allocates nothing: the result
// points into the pair table or is the argument.
const char* I18nTranslate(const char* key);

// {"lang":"auto|zh|en","eff":"zh|en","dict":{...}}: for en every pair with a
// key and a non-empty text, in table order; for zh an empty object.
ZString I18nBundleJson();

// 1 when the user's locale name begins with "zh", else 2; computed once per
// process.
int I18nDetectLanguage();

// Test support: forgets the detected language so that the next detection
// reads the locale again.
void I18nForgetDetectedLanguage();

}  // namespace zulvar
