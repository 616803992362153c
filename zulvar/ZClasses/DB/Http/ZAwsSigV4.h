// AWS Signature Version 4 ("AWS4-HMAC-SHA256"): the canonical request, the
// string to sign, the derived signing key and the Authorization value. Pure
// functions of their input: the caller supplies the time.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// At most this many headers are signed and this many query pairs kept.
constexpr int kSigV4MaxHeaders = 64;
constexpr int kSigV4MaxQueryPairs = 128;

struct AwsSigV4Request {
  const char* method = nullptr;
  const char* path = nullptr;   // null stands for "/"
  const char* query = nullptr;  // without "?"
  const char* host = nullptr;
  const char* amzDate = nullptr;  // YYYYMMDDTHHMMSSZ; its first 8 bytes are the scope date
  const char* accessKey = nullptr;
  const char* secretKey = nullptr;
  const char* securityToken = nullptr;
  const char* region = nullptr;
  const char* service = nullptr;
  const uint8_t* payload = nullptr;
  int32_t payloadLength = 0;
  const char* const* extraHeaderNames = nullptr;
  const char* const* extraHeaderValues = nullptr;
  int32_t extraHeaderCount = 0;
  const char* payloadHash = nullptr;  // lower-case hex; used as given when not empty
  bool omitDateAndToken = false;
  bool decodeFirst = false;  // percent-decode path and query before encoding
};

// The Authorization header value; "" when a required field is missing or the
// date is shorter than 8 bytes. Every derived key is wiped before returning.
ZString SignAwsV4(const AwsSigV4Request& request);

// Lower-case hex SHA-256; null or a length <= 0 hashes the empty input.
ZString Sha256Hex(const void* data, int length);

// "%XX" (either case) becomes the byte; anything else, "+" included, stays.
ZString PercentDecode(const char* text);

// The YYYYMMDDTHHMMSSZ text of Unix seconds (UTC).
ZString AmzDateText(int64_t unixSeconds);

}  // namespace zulvar
