#include "ZClasses/Core/ZValue.h"

#include "ZClasses/Text/ZStdLib.h"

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

int64_t ZValue::ToInt64() const {
  switch (tag) {
    case kInteger:
    case kBool: return integer;
    case kDouble: return DoubleToInt64Saturated(real);
    case kText: return atoll(text.Data());
    case kBytes: {
      // The bytes have no terminator: parse a NUL-terminated copy.
      ZString copy = bytes.ToString();
      return atoll(copy.Data());
    }
    default: return 0;
  }
}

double ZValue::ToDouble() const {
  switch (tag) {
    case kInteger:
    case kBool: return static_cast<double>(integer);
    case kDouble: return real;
    case kText: return atof(text.Data());
    case kBytes: {
      ZString copy = bytes.ToString();
      return atof(copy.Data());
    }
    default: return 0.0;
  }
}

ZString ZValue::ToString() const {
  ZString out;
  switch (tag) {
    case kInteger: out.Format("%lld", static_cast<long long>(integer)); break;
    case kDouble: out.Format("%g", real); break;
    case kBool: out = integer != 0 ? "true" : "false"; break;
    case kText: out = text; break;
    case kBytes: out = ZString(reinterpret_cast<const char*>(bytes.Data()), bytes.Size()); break;
    default: break;
  }
  return out;
}

ZByteArray ZValue::ToBytes() const {
  if (tag == kText) return ZByteArray(text.Data(), text.Length());
  if (tag == kBytes) return bytes;
  return ZByteArray();
}

ZString ZValue::DebugString() const {
  ZString out;
  switch (tag) {
    case kNil: out = "<nil>"; break;
    case kInteger: out.Format("int(%lld)", static_cast<long long>(integer)); break;
    case kDouble: out.Format("dbl(%g)", real); break;
    case kBool: out = integer != 0 ? "true" : "false"; break;
    case kText:
      out = "\"";
      out.Append(text);
      out.AppendChar('"');
      break;
    case kBytes: out.Format("<buf %u bytes>", static_cast<unsigned>(bytes.Size())); break;
    default: break;
  }
  return out;
}

}  // namespace zulvar
