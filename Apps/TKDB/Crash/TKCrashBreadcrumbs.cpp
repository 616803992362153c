// The breadcrumb ring. Writers run on any thread without a lock: the counter
// hands out slots, and a writer claims its slot by swapping the slot's
// sequence to kBreadcrumbBusy, writes the fields, then publishes the number.
// Invariant: at most one writer is inside a slot's fields at any time, so a
// record is never a mix of two writers. A writer that finds its slot still
// held (32 newer breadcrumbs started while an old one was being written)
// drops its own record rather than tear the other one.
#include <cstring>

#include "TKDB/Crash/TKCrashState.h"
#include "ZClasses/Platform/Crash/ZCrashOutput.h"
#include "ZClasses/Platform/ZPlatformTime.h"

using namespace zulvar;

const char kBreadcrumbRedactionMarker[] = "{...<sensitive-fields-redacted>...}";

namespace {

// Tested in this order; the first found decides. The quoted key catches JSON
// members named key without catching every word that contains it.
const char* const kSensitiveWords[] = {
    "mnemonic", "privatekey", "private_key", "passphrase", "password", "secret",        "keyhex", "seed",
    "apikey",   "api_key",    "\"key\"",     "token",      "pin_code", "pin",           "bearer", "authorization",
    "cookie",   "accesskey",  "access_key",  "xprv",       "wif",      "keystore"};

char FoldLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool ContainsFolded(const char* text, size_t length, const char* word) {
  size_t w = std::strlen(word);
  if (w == 0 || w > length) return false;
  for (size_t i = 0; i + w <= length; i++) {
    size_t k = 0;
    while (k < w && FoldLower(text[i + k]) == word[k]) k++;
    if (k == w) return true;
  }
  return false;
}

}  // namespace

uint32_t TKCrashCopyField(char* out, uint32_t capacity, const char* text) {
  if (capacity == 0) return 0;
  uint32_t n = 0;
  if (text) {
    while (text[n] && n + 1 < capacity) {
      char c = text[n];
      out[n] = (c == '\r' || c == '\n') ? ' ' : c;
      n++;
    }
  }
  out[n] = 0;
  return n;
}

void RedactBreadcrumbText(char* out, uint32_t capacity, const char* text) {
  if (capacity == 0 || !out) return;
  if (!text || !*text) {
    out[0] = 0;
    return;
  }
  size_t length = std::strlen(text);
  for (const char* word : kSensitiveWords) {
    if (ContainsFolded(text, length, word)) {
      TKCrashCopyField(out, capacity, kBreadcrumbRedactionMarker);
      return;
    }
  }
  TKCrashCopyField(out, capacity, text);
}

void AddBreadcrumb(const char* category, const char* name, const char* detail) {
  if (!name || !*name) return;
  uint32_t n = static_cast<uint32_t>(g_tkcrash.breadcrumbCounter.fetch_add(1, std::memory_order_acq_rel));
  TKCrashBreadcrumb& slot = g_tkcrash.ring[n & (TKCrash::kBreadcrumbSlots - 1)];
  int32_t seen = slot.sequence.load(std::memory_order_relaxed);
  do {
    if (seen == TKCrash::kBreadcrumbBusy) return;
  } while (!slot.sequence.compare_exchange_weak(seen, TKCrash::kBreadcrumbBusy, std::memory_order_acquire,
                                                std::memory_order_relaxed));
  slot.threadId = CrashThreadId();
  slot.time = MonotonicMs();
  slot.elapsed = slot.time >= g_tkcrash.installTime ? static_cast<int64_t>(slot.time - g_tkcrash.installTime) : 0;
  TKCrashCopyField(slot.category, sizeof slot.category, (category && *category) ? category : "app");
  TKCrashCopyField(slot.name, sizeof slot.name, name);
  RedactBreadcrumbText(slot.detail, sizeof slot.detail, detail);
  if (slot.detail[0]) {
    uint32_t len = TKCrashCopyField(slot.summary, sizeof slot.summary, name);
    if (len + 2 < sizeof slot.summary) {
      slot.summary[len++] = ':';
      slot.summary[len++] = ' ';
      len += TKCrashCopyField(slot.summary + len, static_cast<uint32_t>(sizeof slot.summary) - len, slot.detail);
    }
    slot.summary[len] = 0;
  } else {
    RedactBreadcrumbText(slot.summary, sizeof slot.summary, name);
  }
  // Numbers past the 32-bit range wrap to positive values, never to the
  // empty or busy marks.
  int32_t number = static_cast<int32_t>((n + 1) & 0x7FFFFFFF);
  if (number <= 0) number = 1;
  slot.sequence.store(number, std::memory_order_release);
}
