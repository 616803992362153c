/*
 * Reads DER elements with one header check that all the other readers rely on. A cursor moves only
 * after that check succeeds, so a refused element leaves it in place. Results point into the input
 * instead of copying it, so the input must outlive them.
 */
#include "ZClasses/X509/ZDer.h"

#include <cstring>

namespace zulvar {

namespace {
// The low five tag bits all set announce the multi-byte tag form.
constexpr uint8_t kMultiByteTagMask = 0x1F;
constexpr uint8_t kIndefiniteLength = 0x80;
constexpr int kMaxLengthBytes = 4;
}  // namespace

bool DerReadHeader(const uint8_t* p, int32_t available, ZDerElement* out) {
  if (!p || !out || available < 2) return false;
  const uint8_t tag = p[0];
  if ((tag & kMultiByteTagMask) == kMultiByteTagMask) return false;
  const uint8_t first = p[1];
  int32_t header = 2;
  uint32_t length = first;
  if (first >= 0x80) {
    if (first == kIndefiniteLength) return false;
    const int count = first & 0x7F;
    if (count > kMaxLengthBytes) return false;
    // For the bytes 30 82 01 2C, count is 2, header is 4 and the length becomes 300.
    header = 2 + count;
    if (header > available) return false;
    if (p[2] == 0) return false;  // a leading zero byte is never minimal
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | p[2 + i];
    if (value >= 0x80000000ULL) return false;
    // Only a single length byte can get here with so small a value, as in 81 7F; with more bytes,
    // the nonzero first one already makes it at least 256.
    if (value < 0x80) return false;  // needed the short form
    length = static_cast<uint32_t>(value);
  }
  // Once this holds, header plus length is at most available, so the int32_t total below cannot
  // overflow.
  if (static_cast<int64_t>(length) > static_cast<int64_t>(available) - header) return false;
  out->start = p;
  out->contents = p + header;
  out->contentLength = static_cast<int32_t>(length);
  out->totalLength = header + static_cast<int32_t>(length);
  out->tag = tag;
  return true;
}

bool ZDerCursor::Next(ZDerElement* out) {
  ZDerElement e;
  if (!DerReadHeader(p, left, &e)) return false;
  p += e.totalLength;
  left -= e.totalLength;
  if (out) *out = e;
  return true;
}

bool ZDerCursor::Next(uint8_t tag, ZDerElement* out) {
  // At the end PeekTag gives -1, which no uint8_t equals, so an empty cursor fails here.
  if (PeekTag() != tag) return false;
  return Next(out);
}

int32_t DerReadUnsignedInteger(const uint8_t* p, int32_t available, uint8_t* buffer, int32_t capacity,
                               int32_t* outLength) {
  ZDerElement e;
  if (!buffer || !outLength || capacity < 0) return -1;
  if (!DerReadHeader(p, available, &e) || e.tag != kDerInteger || e.contentLength < 1) return -1;
  const uint8_t* digits = e.contents;
  int32_t count = e.contentLength;
  // The contents 00 C5 yield C5, while a lone 00 is kept as the one-byte number zero.
  if (count >= 2 && digits[0] == 0x00) {
    ++digits;
    --count;
  }
  if (count > capacity) return -1;
  memcpy(buffer, digits, static_cast<size_t>(count));
  *outLength = count;
  return e.totalLength;
}

bool DerContentsEqual(const ZDerElement& e, const uint8_t* bytes, int32_t length) {
  return e.contentLength == length && memcmp(e.contents, bytes, static_cast<size_t>(length)) == 0;
}

}  // namespace zulvar
