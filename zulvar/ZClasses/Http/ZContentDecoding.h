// Content-Encoding decoding of a response body (gzip, deflate, br, zstd).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Undoes the content codings listed in codings, last listed first (at most
// 16 names; "identity", "gzip"/"x-gzip", "deflate" as zlib then raw, "br",
// "zstd"). The body after the stages that succeeded; *ok (when given) true
// only when at least one coding was listed and every one was undone.
// maxOutput limits every stage (0: none).
ZByteArray DecodeContentEncoding(const ZString& codings, const ZByteArray& body, int64_t maxOutput, bool* ok);

}  // namespace zulvar
