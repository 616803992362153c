// The value record and its conversions that need no text routines; the ones
// that parse or format numbers live with the printf engine
// (Text/ZValueText.cpp), as ZString::Format does.
#include "ZClasses/Core/ZValue.h"

namespace zulvar {

int64_t DoubleToInt64Saturated(double v) {
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v != v) return INT64_MIN;
  if (v >= kTwo63) return INT64_MAX;
  if (v < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(v);
}

ZValue::ZValue(ZValue&& other) noexcept
    : tag(other.tag),
      integer(other.integer),
      real(other.real),
      text(static_cast<ZString&&>(other.text)),
      bytes(static_cast<ZByteArray&&>(other.bytes)) {
  other.tag = kNil;
  other.integer = 0;
  other.real = 0;
}

ZValue& ZValue::operator=(const ZValue& other) {
  if (this == &other) return *this;
  tag = other.tag;
  integer = other.integer;
  real = other.real;
  text = other.text;
  bytes = other.bytes;
  return *this;
}

ZValue& ZValue::operator=(ZValue&& other) noexcept {
  if (this == &other) return *this;
  tag = other.tag;
  integer = other.integer;
  real = other.real;
  text.Swap(other.text);
  bytes.Swap(other.bytes);
  other.tag = kNil;
  other.integer = 0;
  other.real = 0;
  return *this;
}

void ZValue::Clear() {
  tag = kNil;
  integer = 0;
  real = 0;
  bytes.Release();
  text.Release();
}

bool ZValue::ToBool() const {
  switch (tag) {
    case kInteger:
    case kBool: return integer != 0;
    case kDouble: return !(real == 0.0);  // NaN is true, -0.0 false
    case kText: return text.Length() > 0;
    case kBytes: return bytes.Size() > 0;
    default: return false;
  }
}

ZByteArray ZValue::ToBytes() const {
  if (tag == kText) return ZByteArray(text.Data(), text.Length());
  if (tag == kBytes) return bytes;
  return ZByteArray();
}

}  // namespace zulvar
