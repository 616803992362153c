// The order of values (see ZSqlValueOrder.h).
#include "ZClasses/SQLite/Storage/ZSqlValueOrder.h"

#include <cstring>

namespace zulvar {

namespace {

int32_t ValueClass(const ZSqlValue& v) {
  if (v.type == kSqlInteger || v.type == kSqlReal) return 1;
  if (v.type == kSqlText) return 2;
  return 3;  // BLOB and NULL
}

int32_t CompareBytes(const ZSqlValue& a, const ZSqlValue& b) {
  int32_t la = a.type == kSqlNull ? 0 : a.bytes.Size();
  int32_t lb = b.type == kSqlNull ? 0 : b.bytes.Size();
  int32_t n = la < lb ? la : lb;
  int r = n > 0 ? std::memcmp(a.bytes.Data(), b.bytes.Data(), static_cast<size_t>(n)) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

bool FoldsTexts(const ZSqlValue& a, const ZSqlValue& b, int8_t collation) {
  return (collation == kCollateNoCase || collation == kCollateRtrim) && a.type == kSqlText && b.type == kSqlText;
}

// Two TEXT values under kCollateNoCase or kCollateRtrim.
int32_t CompareTextsCollated(const ZSqlValue& a, const ZSqlValue& b, int8_t collation) {
  return CompareTextBytes(a.bytes.Data(), a.bytes.Size(), b.bytes.Data(), b.bytes.Size(), collation);
}

}  // namespace

int32_t CompareTextBytes(const uint8_t* pa, int32_t la, const uint8_t* pb, int32_t lb, int8_t collation) {
  if (collation == kCollateRtrim) {
    while (la > 0 && pa[la - 1] == ' ') la--;
    while (lb > 0 && pb[lb - 1] == ' ') lb--;
  }
  int32_t n = la < lb ? la : lb;
  for (int32_t i = 0; i < n; i++) {
    uint8_t x = pa[i], y = pb[i];
    if (collation == kCollateNoCase) {
      if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

int32_t CompareValues(const ZSqlValue& a, const ZSqlValue& b) {
  int32_t ca = ValueClass(a), cb = ValueClass(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  // Numbers compare exactly, integers with reals without rounding; the order
  // of numbers is the index order's.
  if (ca == 1) return CompareKeyValues(a, b);
  return CompareBytes(a, b);
}

int32_t CompareValuesCollated(const ZSqlValue& a, const ZSqlValue& b, int8_t collation) {
  return FoldsTexts(a, b, collation) ? CompareTextsCollated(a, b, collation) : CompareValues(a, b);
}

int32_t CompareKeyNullsFirst(const ZSqlValue& a, const ZSqlValue& b, int8_t collation) {
  // CompareKeyValues already puts NULL first and agrees with CompareValues
  // on every other pair.
  return FoldsTexts(a, b, collation) ? CompareTextsCollated(a, b, collation) : CompareKeyValues(a, b);
}

}  // namespace zulvar
