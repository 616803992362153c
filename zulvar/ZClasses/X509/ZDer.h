// The strict DER element reader of the certificate code. Certificates come
// from the peer, so every header is checked before its length is used: one
// byte tags only, definite minimal lengths of at most four length bytes, and
// contents that fit in what the enclosing element has left.
#pragma once

#include <cstdint>

namespace zulvar {

// Tags used by the certificate code (the whole byte: class, constructed bit
// and number).
constexpr uint8_t kDerBoolean = 0x01;
constexpr uint8_t kDerInteger = 0x02;
constexpr uint8_t kDerBitString = 0x03;
constexpr uint8_t kDerOctetString = 0x04;
constexpr uint8_t kDerNull = 0x05;
constexpr uint8_t kDerOid = 0x06;
constexpr uint8_t kDerUtcTime = 0x17;
constexpr uint8_t kDerGeneralizedTime = 0x18;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerVersionTag = 0xA0;           // [0] EXPLICIT version
constexpr uint8_t kDerIssuerUniqueIdTag = 0x81;    // [1] IMPLICIT
constexpr uint8_t kDerSubjectUniqueIdTag = 0x82;   // [2] IMPLICIT
constexpr uint8_t kDerExtensionsTag = 0xA3;        // [3] EXPLICIT extensions

// One element: where it starts, its tag, and its contents.
struct ZDerElement {
  const uint8_t* start = nullptr;     // first byte of the header
  const uint8_t* contents = nullptr;  // first byte after the header
  int32_t contentLength = 0;
  int32_t totalLength = 0;            // header plus contents
  uint8_t tag = 0;
};

// Reads the element at p with available bytes left. False for fewer than 2
// bytes, a multi-byte tag, indefinite length, more than four length bytes, a
// leading zero length byte, a long form for a value below 128, a length of
// 2^31 or more, or contents that do not fit.
bool DerReadHeader(const uint8_t* p, int32_t available, ZDerElement* out);

// A cursor over the contents of one element (or a whole input).
struct ZDerCursor {
  const uint8_t* p = nullptr;
  int32_t left = 0;

  ZDerCursor() = default;
  ZDerCursor(const uint8_t* data, int32_t length) : p(data), left(length) {}
  explicit ZDerCursor(const ZDerElement& e) : p(e.contents), left(e.contentLength) {}

  bool AtEnd() const { return left == 0; }
  // Reads the next element and moves past it; false (cursor unchanged) when
  // the header rule fails.
  bool Next(ZDerElement* out);
  // Next with the tag required.
  bool Next(uint8_t tag, ZDerElement* out);
  // The tag of the next element without reading it; -1 at the end.
  int PeekTag() const { return left > 0 ? p[0] : -1; }
};

// The INTEGER rule of the RSA key reader: tag 0x02, contents at least one
// byte, one leading zero byte dropped when two or more bytes follow it, the
// rest copied into buffer when it fits capacity. Returns the bytes consumed
// (header plus contents) or -1. Sign and minimality are not checked.
int32_t DerReadUnsignedInteger(const uint8_t* p, int32_t available, uint8_t* buffer, int32_t capacity,
                               int32_t* outLength);

// True when the element's contents are exactly the given bytes.
bool DerContentsEqual(const ZDerElement& e, const uint8_t* bytes, int32_t length);

}  // namespace zulvar
