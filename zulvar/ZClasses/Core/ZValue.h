// ZValue: the one scalar cell type the network clients hand back (a result
// cell, a reply node's value). It holds exactly one of nil, a 64-bit integer,
// a double, a bool, a text or a byte buffer, and converts itself on request;
// the engines read cells only through these conversions.
//
// Fields that do not belong to the tag are zero or empty when the value was
// built here (a move-assignment source keeps the destination's former buffers
// until it is destroyed); readers look only at the field the tag names.
// Producers of double and bool cells set the tag and the number directly.
// Text and bytes are shared between copies (copy on write).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZValue {
 public:
  enum : int32_t {
    kNil = 0,
    kInteger = 1,
    kDouble = 2,
    kBool = 3,  // integer 0 is false, anything else true
    kText = 4,
    kBytes = 5,
  };

  ZValue() = default;
  ZValue(int64_t number) : tag(kInteger), integer(number) {}
  // Take the argument's buffer; the argument is left empty.
  ZValue(ZString value) : tag(kText), text(static_cast<ZString&&>(value)) {}
  ZValue(ZByteArray value) : tag(kBytes), bytes(static_cast<ZByteArray&&>(value)) {}
  ZValue(const ZValue& other) = default;
  // The source is left nil with zero numbers and empty buffers.
  ZValue(ZValue&& other) noexcept;
  ZValue& operator=(const ZValue& other);
  // Swaps the buffers with the source, which becomes nil and still holds the
  // destination's former buffers until it is destroyed.
  ZValue& operator=(ZValue&& other) noexcept;
  ~ZValue() = default;  // members go in reverse order: bytes, then text

  // Nil again; the buffers are released at once.
  void Clear();

  bool ToBool() const;
  // Doubles truncate toward zero; out of range they saturate at the 64-bit
  // limits, and NaN gives the smallest value (-2^63).
  int64_t ToInt64() const;
  double ToDouble() const;
  ZString ToString() const;
  ZByteArray ToBytes() const;
  // For logs: "<nil>", "int(N)", "dbl(G)", true/false, "text" in quotes,
  // "<buf N bytes>".
  ZString DebugString() const;

  int32_t tag = kNil;
  int64_t integer = 0;
  double real = 0;
  ZString text;
  ZByteArray bytes;
};

// Truncation toward zero with saturation; NaN gives INT64_MIN.
int64_t DoubleToInt64Saturated(double v);

}  // namespace zulvar
