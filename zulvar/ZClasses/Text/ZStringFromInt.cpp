// ZString's integer constructors, on the integer text routines.
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Text/ZIntText.h"

namespace zulvar {

ZString ZString::FromInt32(int32_t v) { return Int32ToZString(v); }
ZString ZString::FromUInt32(uint32_t v) { return UInt32ToZString(v); }
ZString ZString::FromUInt64(uint64_t v) { return UInt64ToZString(v); }
ZString ZString::FromUInt32Hex(uint32_t v) { return UInt32ToHexZString(v); }
ZString ZString::FromUInt64Hex(uint64_t v) { return UInt64ToHexZString(v); }

}  // namespace zulvar
