// The Unicode tables of SASLprep (ZSaslPrep.h), generated into
// ZSaslPrepData.cpp by tools/unicode/gen_saslprep_data.py. Every table is
// sorted by its first field, for binary search.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZDecomposition {
  uint32_t codePoint;
  uint32_t start;  // in kNfkdData
  uint32_t length;
};
struct ZCombiningClass {
  uint32_t codePoint;
  uint32_t combiningClass;
};
struct ZComposite {
  uint32_t first;
  uint32_t second;
  uint32_t composite;
};
struct ZCodeRange {
  uint32_t first;
  uint32_t last;  // inclusive
};

extern const ZDecomposition kNfkdIndex[];
extern const int kNfkdIndexCount;
extern const uint32_t kNfkdData[];
extern const ZCombiningClass kCombiningClasses[];
extern const int kCombiningClassCount;
extern const ZComposite kComposites[];
extern const int kCompositeCount;
extern const ZCodeRange kMappedToNothing[];
extern const int kMappedToNothingCount;
extern const ZCodeRange kNonAsciiSpaces[];
extern const int kNonAsciiSpacesCount;
extern const ZCodeRange kProhibited[];
extern const int kProhibitedCount;
extern const ZCodeRange kRandAlCat[];
extern const int kRandAlCatCount;
extern const ZCodeRange kLCat[];
extern const int kLCatCount;

}  // namespace zulvar
