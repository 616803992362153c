// Content-Encoding decoding of a response body (gzip, deflate, br, zstd).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Why DecodeContentEncoding stopped before undoing every coding.
struct ZContentDecodeFault {
  enum Kind : uint8_t {
    kNone = 0,
    kUnknownCoding = 1,  // a name outside the list above
    kDamaged = 2,        // the coded data is not a valid stream of its coding
    kOverLimit = 3,      // the decoded data would pass maxOutput
  };
  Kind kind = kNone;
  ZString coding;  // the name of the coding that failed, as listed
};

// Undoes the content codings listed in codings, last listed first (at most
// 16 names; "identity", "gzip"/"x-gzip", "deflate" as zlib then raw, "br",
// "zstd"). The body after the stages that succeeded; *ok (when given) true
// only when at least one coding was listed and every one was undone.
// maxOutput limits every stage (0: none). A stage whose valid input holds
// nothing (a gzip of no bytes) succeeds with an empty value. *fault (when
// given) says where and why the decoding stopped.
ZByteArray DecodeContentEncoding(const ZString& codings, const ZByteArray& body, int64_t maxOutput, bool* ok,
                                 ZContentDecodeFault* fault = nullptr);

}  // namespace zulvar
