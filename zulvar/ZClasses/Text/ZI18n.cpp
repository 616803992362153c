/*
 * Keeps one language setting and one borrowed table of text pairs for the process, and answers
 * lookups through an open-addressed hash index of positions in that table. Installing a table
 * rebuilds the index; a lookup hashes the key, walks the same probe path and falls back to the key
 * itself. The setting, table and index are read and written under a single spin lock, while the
 * detected locale sits in its own atomic so it can be read with the lock held.
 */
#include "ZClasses/Text/ZI18n.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "ZClasses/Core/ZFnv1a.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Platform/ZPlatformEnv.h"

namespace zulvar {

namespace {

constexpr int kIndexSlots = 4096;  // upper bound of the slots in use
constexpr int kMinSlotsInUse = 4;
constexpr int32_t kFreeSlot = -1;

// The process-wide state, guarded by lockWord.
struct I18nState {
  int setting = kI18nAuto;
  int effective = kI18nZh;
  const I18nPair* pairs = nullptr;
  int pairCount = 0;
  int32_t index[kIndexSlots];
  int slotsInUse = 0;  // a power of two, 0 before any dictionary
};

I18nState g_state;
std::atomic<uint32_t> g_lockWord{0};
std::atomic<int> g_detected{0};  // 0 until the locale was read

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Short critical sections only: nothing under the lock allocates except the
// bundle's appends, and nothing blocks.
class SpinGuard {
 public:
  // Not recursive: code already holding the lock must use EffectiveLocked, since
  // I18nEffectiveLanguage would spin forever.
  SpinGuard() {
    for (;;) {
      // A failed exchange overwrites expected, so it is reset on every attempt.
      uint32_t expected = 0;
      if (g_lockWord.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
      while (g_lockWord.load(std::memory_order_relaxed) != 0) CpuRelax();
    }
  }
  ~SpinGuard() { g_lockWord.store(0, std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
};

uint32_t HashKey(const char* key) {
  size_t n = std::strlen(key);
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  return Fnv1a32(key, static_cast<int32_t>(n));
}

// Caller holds the lock.
int EffectiveLocked() {
  // In auto the detection is asked again each time, so a forgotten locale takes effect without
  // another I18nSetLanguage. It also means the initial effective value is never returned.
  if (g_state.setting != kI18nAuto) return g_state.effective;
  g_state.effective = I18nDetectLanguage();
  return g_state.effective;
}

const char* LanguageCode(int language) {
  switch (language) {
    case kI18nZh: return "zh";
    case kI18nEn: return "en";
    default: return "auto";
  }
}

}  // namespace

int I18nParseLanguage(const char* code) {
  if (code == nullptr) return kI18nAuto;
  if (std::strcmp(code, "zh") == 0) return kI18nZh;
  if (std::strcmp(code, "en") == 0) return kI18nEn;
  return kI18nAuto;
}

int I18nDetectLanguage() {
  // Its own atomic rather than the spin lock: callers may hold the lock. Two
  // threads detecting at once compute the same value.
  int language = g_detected.load(std::memory_order_acquire);
  // 0 can mean "not read yet" because the two languages are 1 and 2.
  if (language != 0) return language;
  char name[32];
  UserLocaleName(name, sizeof name);  // "en" when no locale is known
  language = (name[0] == 'z' && name[1] == 'h') ? kI18nZh : kI18nEn;
  g_detected.store(language, std::memory_order_release);
  return language;
}

void I18nForgetDetectedLanguage() { g_detected.store(0, std::memory_order_release); }

void I18nSetLanguage(int setting) {
  SpinGuard guard;
  int effective = setting;
  // Any unknown value is stored as auto, so the stored setting is always one of the three.
  if (setting != kI18nZh && setting != kI18nEn) {
    setting = kI18nAuto;
    effective = I18nDetectLanguage();
  }
  g_state.setting = setting;
  g_state.effective = effective;
}

int I18nEffectiveLanguage() {
  SpinGuard guard;
  return EffectiveLocked();
}

void I18nSetDictionary(const I18nPair* pairs, int count) {
  SpinGuard guard;
  // The whole array is cleared so that no position in the previous table survives.
  for (int i = 0; i < kIndexSlots; i++) g_state.index[i] = kFreeSlot;
  if (pairs == nullptr || count <= 0) {
    g_state.pairs = nullptr;
    g_state.pairCount = 0;
    g_state.slotsInUse = kMinSlotsInUse;
    return;
  }
  // Smallest power of two that is at least twice count, up to kIndexSlots: a count of 5 tries 4
  // and 8 and settles on 16. The power of two lets the mask replace a modulo.
  int slots = kMinSlotsInUse;
  while (slots < kIndexSlots && static_cast<int64_t>(slots) < 2 * static_cast<int64_t>(count)) slots *= 2;
  g_state.pairs = pairs;
  g_state.pairCount = count;
  g_state.slotsInUse = slots;
  uint32_t mask = static_cast<uint32_t>(slots - 1);
  int used = 0;
  for (int i = 0; i < count; i++) {
    if (pairs[i].key == nullptr) continue;
    // Without this stop the probe below would never find a free slot and would loop with the lock
    // held.
    if (used == slots) break;  // a full index ends insertion; lookups still stop
    uint32_t slot = HashKey(pairs[i].key) & mask;
    while (g_state.index[slot] != kFreeSlot) slot = (slot + 1) & mask;
    g_state.index[slot] = i;
    used++;
  }
}

const char* I18nTranslate(const char* key) {
  if (key == nullptr || key[0] == 0) return key;
  SpinGuard guard;
  // With 0 slots the mask would become all ones and the probe would leave the array.
  if (EffectiveLocked() == kI18nZh || g_state.slotsInUse == 0) return key;
  uint32_t mask = static_cast<uint32_t>(g_state.slotsInUse - 1);
  uint32_t slot = HashKey(key) & mask;
  // The bound ends the search when the index is full and has no free slot to stop at.
  for (int probes = 0; probes < g_state.slotsInUse; probes++) {
    int32_t at = g_state.index[slot];
    if (at == kFreeSlot) break;
    if (at >= 0 && at < g_state.pairCount) {
      const I18nPair& pair = g_state.pairs[at];
      if (pair.key != nullptr && std::strcmp(pair.key, key) == 0) {
        // The first match decides, even with an empty text; of duplicate keys that is the earliest
        // in the table.
        if (pair.text != nullptr && pair.text[0] != 0) return pair.text;
        break;
      }
    }
    slot = (slot + 1) & mask;
  }
  return key;
}

namespace {

// Dictionary texts are C texts written into the program; each ends at its
// first NUL.
void AppendEscapedText(ZString& out, const char* text) {
  if (text) AppendJsonEscaped(&out, text, ZStrLen(text));
}

}  // namespace

ZString I18nBundleJson() {
  SpinGuard guard;
  int effective = EffectiveLocked();
  ZString out("{\"lang\":\"");
  out.AppendCStr(LanguageCode(g_state.setting));
  out.AppendCStr("\",\"eff\":\"");
  out.AppendCStr(LanguageCode(effective));
  out.AppendCStr("\",\"dict\":{");
  if (effective == kI18nEn) {
    // Tracks written pairs rather than i, so skipped entries leave no stray comma.
    bool first = true;
    for (int i = 0; i < g_state.pairCount; i++) {
      const I18nPair& pair = g_state.pairs[i];
      if (pair.key == nullptr || pair.text == nullptr || pair.text[0] == 0) continue;
      if (!first) out.AppendChar(',');
      first = false;
      out.AppendChar('"');
      AppendEscapedText(out, pair.key);
      out.AppendCStr("\":\"");
      AppendEscapedText(out, pair.text);
      out.AppendChar('"');
    }
  }
  out.AppendCStr("}}");
  return out;
}

}  // namespace zulvar
