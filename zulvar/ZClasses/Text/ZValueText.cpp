// ZValue's conversions to and from text: numbers parsed from text and bytes,
// numbers formatted with the printf engine. They live here, above Core, with
// the routines they need.
#include "ZClasses/Core/ZValue.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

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
