#include "ZClasses/DB/Auth/ZSaslPrep.h"

#include <cstdint>

#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/DB/Auth/ZSaslPrepData.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// Hangul syllables decompose and compose by arithmetic (Unicode 3.12).
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr uint32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

bool InRanges(const ZCodeRange* table, int count, uint32_t cp) {
  int lo = 0, hi = count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (cp < table[mid].first) {
      hi = mid - 1;
    } else if (cp > table[mid].last) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

// The entry of a table sorted by its codePoint whose codePoint is cp, or
// null.
template <class Entry>
const Entry* FindCodePoint(const Entry* table, int count, uint32_t cp) {
  int lo = 0, hi = count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (cp < table[mid].codePoint) {
      hi = mid - 1;
    } else if (cp > table[mid].codePoint) {
      lo = mid + 1;
    } else {
      return &table[mid];
    }
  }
  return nullptr;
}

uint32_t CombiningClass(uint32_t cp) {
  const ZCombiningClass* c = FindCodePoint(kCombiningClasses, kCombiningClassCount, cp);
  return c ? c->combiningClass : 0;
}

// The primary composite of a and b, or 0.
uint32_t Compose(uint32_t a, uint32_t b) {
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount) {
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  }
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase && b < kTBase + kTCount) {
    return a + (b - kTBase);
  }
  int lo = 0, hi = kCompositeCount - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    const ZComposite& c = kComposites[mid];
    if (a < c.first || (a == c.first && b < c.second)) {
      hi = mid - 1;
    } else if (a > c.first || b > c.second) {
      lo = mid + 1;
    } else {
      return c.composite;
    }
  }
  return 0;
}

// Appends the full compatibility decomposition of cp at out[*n].
void Decompose(uint32_t cp, uint32_t* out, int* n) {
  if (cp >= kSBase && cp < kSBase + kSCount) {
    uint32_t s = cp - kSBase;
    out[(*n)++] = kLBase + s / kNCount;
    out[(*n)++] = kVBase + (s % kNCount) / kTCount;
    if (s % kTCount != 0) out[(*n)++] = kTBase + s % kTCount;
    return;
  }
  const ZDecomposition* d = FindCodePoint(kNfkdIndex, kNfkdIndexCount, cp);
  if (!d) {
    out[(*n)++] = cp;
    return;
  }
  // The table holds full decompositions; only a Hangul syllable inside
  // one is left to the arithmetic.
  for (uint32_t i = 0; i < d->length; ++i) Decompose(kNfkdData[d->start + i], out, n);
}

}  // namespace

bool NormalizeNfkc(uint32_t* points, int* count, int capacity) {
  const int n = *count;
  if (n < 0 || capacity / kNfkdMaxGrowth < n) return false;
  // Decompose from the back of the buffer, so the input is read before it
  // is overwritten: the input moves to the end first.
  int from = capacity - n;
  for (int i = n - 1; i >= 0; --i) points[from + i] = points[i];
  int m = 0;
  for (int i = 0; i < n; ++i) {
    // Invariant: the output never reaches input not yet read, as
    // m <= kNfkdMaxGrowth * (i + 1) <= from + i + 1 while i < n.
    Decompose(points[from + i], points, &m);
  }
  // Canonical order: each run of non-starters sorted by class, stably.
  for (int i = 1; i < m; ++i) {
    uint32_t cp = points[i];
    uint32_t cc = CombiningClass(cp);
    if (cc == 0) continue;
    int j = i;
    while (j > 0) {
      uint32_t before = CombiningClass(points[j - 1]);
      if (before == 0 || before <= cc) break;
      points[j] = points[j - 1];
      --j;
    }
    points[j] = cp;
  }
  // Canonical composition: a character joins the last starter unless a
  // character between them is a starter or has a class at least its own.
  if (m > 0) {
    int starter = CombiningClass(points[0]) == 0 ? 0 : -1;
    uint32_t lastClass = starter == 0 ? 0 : 256;
    int target = 1;
    for (int i = 1; i < m; ++i) {
      uint32_t cp = points[i];
      uint32_t cc = CombiningClass(cp);
      bool adjacent = starter >= 0 && target == starter + 1;
      if (starter >= 0 && (adjacent || (lastClass != 0 && lastClass < cc))) {
        uint32_t composite = Compose(points[starter], cp);
        if (composite != 0) {
          points[starter] = composite;
          continue;
        }
      }
      if (cc == 0) starter = target;
      lastClass = cc;
      points[target++] = cp;
    }
    m = target;
  }
  SecureZero(points + m, static_cast<size_t>(capacity - m) * sizeof(uint32_t));
  *count = m;
  return true;
}

bool SaslPrepPassword(const ZString& password, ZString* out) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(password.Data());
  const int length = password.Length();
  bool ascii = true;
  for (int i = 0; i < length && ascii; ++i) ascii = p[i] < 0x80;
  *out = ZString(password.Data(), length);
  if (ascii) return true;
  // At most one code point a byte; NFKC grows each by at most
  // kNfkdMaxGrowth. A password is short: the bound keeps the buffer small
  // for any a user types.
  if (length > (1 << 20) / kNfkdMaxGrowth) return false;
  const int capacity = length * kNfkdMaxGrowth;
  uint32_t* points = new uint32_t[static_cast<size_t>(capacity)];
  int n = 0;
  bool ok = true;
  for (int i = 0; i < length && ok;) {
    int k = Utf8SequenceLength(p + i, static_cast<unsigned>(length - i));
    uint32_t cp = 0;
    ok = k > 0 && DecodeUtf8(p + i, k, &cp) == k;
    i += k;
    if (!ok || InRanges(kMappedToNothing, kMappedToNothingCount, cp)) continue;
    points[n++] = InRanges(kNonAsciiSpaces, kNonAsciiSpacesCount, cp) ? 0x20 : cp;
  }
  ok = ok && n > 0 && NormalizeNfkc(points, &n, capacity);
  bool rightToLeft = false, leftToRight = false;
  for (int i = 0; i < n && ok; ++i) {
    ok = !InRanges(kProhibited, kProhibitedCount, points[i]);
    if (InRanges(kRandAlCat, kRandAlCatCount, points[i])) rightToLeft = true;
    if (InRanges(kLCat, kLCatCount, points[i])) leftToRight = true;
  }
  // Right-to-left text holds no left-to-right character and begins and
  // ends with a right-to-left one.
  if (ok && rightToLeft) {
    ok = !leftToRight && InRanges(kRandAlCat, kRandAlCatCount, points[0]) &&
         InRanges(kRandAlCat, kRandAlCatCount, points[n - 1]);
  }
  if (ok) {
    ZString prepared;
    prepared.Reserve(n * 4);
    char bytes[6];
    for (int i = 0; i < n; ++i) prepared.AppendN(bytes, EncodeUtf8(points[i], bytes));
    SecureZero(bytes, sizeof bytes);
    out->Wipe();
    out->Swap(prepared);
  }
  SecureZero(points, static_cast<size_t>(capacity) * sizeof(uint32_t));
  delete[] points;
  return ok;
}

}  // namespace zulvar
