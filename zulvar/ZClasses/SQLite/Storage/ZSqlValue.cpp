// ZSqlValue and the key order of the engine's index trees.
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

#include <double-conversion/double-conversion.h>

#include <cstring>

namespace zulvar {

namespace {

// Builds, copies, moves and converts the engine's values and compares them as index keys. The
// builders start from a default NULL value and set the type and one field; the conversions and
// CompareKeyValues pick the field to read by that type. A comparison ranks the storage classes
// first, then compares numbers without rounding or bytes with memcmp. This bound, one past the
// largest int64_t, guards the casts from double in ToInt64 and CompareIntReal.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Decimal text of a 64-bit integer ("%lld").
int32_t Int64Text(int64_t v, char* out) {
  // The longest text, -9223372036854775808, takes 20 characters and the terminator.
  char tmp[24];
  int32_t n = 0;
  // Negated as unsigned because -2^63 has no positive int64_t; here it becomes 9223372036854775808
  // without overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Digits come out lowest first, so -42 leaves "24" here and is turned round below. The body runs
  // once even for 0, which gives "0".
  do {
    tmp[n++] = static_cast<char>('0' + (u % 10));
    u /= 10;
  } while (u != 0);
  int32_t len = 0;
  if (v < 0) out[len++] = '-';
  while (n > 0) out[len++] = tmp[--n];
  out[len] = 0;
  return len;
}

}  // namespace

ZSqlValue::ZSqlValue(ZSqlValue&& other)
    : type(other.type), integer(other.integer), real(other.real), bytes(static_cast<ZByteArray&&>(other.bytes)) {
  other.type = kSqlNull;
  other.integer = 0;
  other.real = 0.0;
}

ZSqlValue::ZSqlValue(const ZSqlValue& other)
    : type(other.type), integer(other.integer), real(other.real), bytes(other.bytes) {}

ZSqlValue& ZSqlValue::operator=(const ZSqlValue& other) {
  if (this == &other) return *this;
  type = other.type;
  integer = other.integer;
  real = other.real;
  bytes = other.bytes;
  return *this;
}

void ZSqlValue::MoveAssign(ZSqlValue& source) {
  // Without this test a move into itself would reach the resets at the end and lose the type and
  // numbers.
  if (this == &source) return;
  type = source.type;
  integer = source.integer;
  real = source.real;
  // The old bytes pass to the source and are released with it.
  ZByteArray old(static_cast<ZByteArray&&>(bytes));
  bytes = static_cast<ZByteArray&&>(source.bytes);
  source.bytes = static_cast<ZByteArray&&>(old);
  source.type = kSqlNull;
  source.integer = 0;
  source.real = 0.0;
}

const uint8_t* const ZSqlValue::kNoBytes = ZByteArray().Data();

void ZSqlValue::ClearBytes() { bytes.Release(); }

int64_t ZSqlValue::ToInt64() const {
  if (type == kSqlInteger) return integer;
  // The cast is undefined outside the int64_t range, so the bounds come first: -2^63 fits, 2^63
  // does not and gives 0. -2.9 gives -2.
  if (type == kSqlReal) {
    // NaN fails both comparisons and gives 0.
    if (real >= -kTwoTo63 && real < kTwoTo63) return static_cast<int64_t>(real);
    return 0;
  }
  return 0;
}

void ZSqlValue::ToText(ZString& out) const {
  switch (type) {
    case kSqlText:
    case kSqlBlob:
      out = ZString(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
      break;
    case kSqlInteger: {
      char buf[24];
      int32_t n = Int64Text(integer, buf);
      out = ZString(buf, n);
      break;
    }
    case kSqlReal: {
      // The shortest text that reads back as the same double, as the
      // formatted printer's %g gives it.
      char buf[64];
      double_conversion::StringBuilder sb(buf, sizeof(buf));
      double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(real, &sb);
      // The length has to be read before Finalize, after which the builder's position may no
      // longer be asked for.
      int32_t n = sb.position();
      sb.Finalize();
      out = ZString(buf, n);
      break;
    }
    default:
      out = ZString("");
      break;
  }
}

ZSqlValue ZSqlValue::Integer(int64_t v) {
  ZSqlValue r;
  r.type = kSqlInteger;
  r.integer = v;
  return r;
}

ZSqlValue ZSqlValue::Real(double v) {
  ZSqlValue r;
  r.type = kSqlReal;
  r.real = v;
  return r;
}

ZSqlValue ZSqlValue::Text(const char* s) { return Text(s, s ? static_cast<int32_t>(strlen(s)) : 0); }

// A null pointer or a count of 0 or less gives an empty TEXT, not a NULL.
ZSqlValue ZSqlValue::Text(const char* s, int32_t n) {
  ZSqlValue r;
  r.type = kSqlText;
  if (s != nullptr && n > 0) r.bytes = ZByteArray(s, n);
  return r;
}

ZSqlValue ZSqlValue::Blob(const void* p, int32_t n) {
  ZSqlValue r;
  r.type = kSqlBlob;
  if (p != nullptr && n > 0) r.bytes = ZByteArray(p, n);
  return r;
}

namespace {

int32_t ValueClass(uint8_t t) {
  switch (t) {
    case kSqlNull: return 0;
    case kSqlInteger:
    case kSqlReal: return 1;
    case kSqlText: return 2;
    default: return 3;
  }
}

// INTEGER i against REAL r, exactly.
int32_t CompareIntReal(int64_t i, double r) {
  if (r != r) return 1;  // NaN is below every integer
  // Both range tests must stay ahead of the cast below, which is undefined for a real outside
  // int64_t.
  if (r >= kTwoTo63) return -1;
  if (r < -kTwoTo63) return 1;
  int64_t t = static_cast<int64_t>(r);
  if (i < t) return -1;
  if (i > t) return 1;
  // Reached when i equals the truncated real, so the fraction decides: 3 against 3.5 gives -1, -3
  // against -3.5 gives 1. Comparing as integers first keeps 2^53 + 1 above the real 2^53, which a
  // conversion of i to double would make equal.
  double frac = r - static_cast<double>(t);
  if (frac > 0) return -1;
  if (frac < 0) return 1;
  return 0;
}

}  // namespace

int32_t CompareKeyValues(const ZSqlValue& a, const ZSqlValue& b) {
  int32_t ca = ValueClass(a.type);
  int32_t cb = ValueClass(b.type);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca == 0) return 0;
  if (ca == 1) {
    if (a.type == kSqlInteger && b.type == kSqlInteger)
      return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
    if (a.type == kSqlInteger) return CompareIntReal(a.integer, b.real);
    // The operands are swapped, so the sign is turned back; a NaN in a thus gives -1.
    if (b.type == kSqlInteger) return -CompareIntReal(b.integer, a.real);
    bool na = a.real != a.real, nb = b.real != b.real;
    // Two NaNs count as equal, since plain comparisons on them would give no consistent order.
    if (na || nb) return na && nb ? 0 : (na ? -1 : 1);
    return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
  }
  int32_t la = a.bytes.Size(), lb = b.bytes.Size();
  int32_t n = la < lb ? la : lb;
  if (n > 0) {
    int c = memcmp(a.bytes.Data(), b.bytes.Data(), static_cast<size_t>(n));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

}  // namespace zulvar
