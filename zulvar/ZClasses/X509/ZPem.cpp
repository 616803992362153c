/*
 * Turns the first PEM block in a text into the bytes its base64 body encodes. PemDecode finds the
 * BEGIN marker, checks its label, feeds the body character by character to a Decoder that writes
 * each completed group to the caller's buffer, and accepts only at an END marker with the same
 * label. Bytes reach that buffer before the END marker has been checked, so a failed decode wipes
 * what it wrote.
 */
#include "ZClasses/X509/ZPem.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

constexpr char kBegin[] = "-----BEGIN ";
// Counts the trailing space but not the terminating NUL: 5 + 5 + 1 = 11.
constexpr int32_t kBeginLength = 11;
constexpr char kEnd[] = "-----END ";
constexpr int32_t kEndLength = 9;
constexpr char kDashes[] = "-----";
constexpr int32_t kDashesLength = 5;

// First occurrence of needle in [from, length); -1 when absent.
int32_t Find(const uint8_t* text, int32_t length, int32_t from, const char* needle, int32_t needleLength) {
  for (int32_t i = from; i + needleLength <= length; ++i) {
    if (text[i] == static_cast<uint8_t>(needle[0]) && memcmp(text + i, needle, static_cast<size_t>(needleLength)) == 0)
      return i;
  }
  return -1;
}

int Base64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsPemSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decoder state whose temporaries hold decoded (possibly secret) bits.
struct Decoder {
  uint8_t* out;
  int32_t capacity;
  int32_t written = 0;
  int values[4] = {};
  int filled = 0;   // characters of the current group
  int padding = 0;  // '=' seen in the current group
  bool finished = false;  // a padded group ended the data

  ~Decoder() {
    SecureZero(values, sizeof values);
  }

  bool Emit(uint8_t b) {
    if (written >= capacity) return false;
    out[written++] = b;
    return true;
  }

  bool Take(uint8_t c) {
    if (c == '=') {
      // This also refuses '=' right after a finished group, so a padded body cannot be followed by
      // more padding.
      if (filled < 2) return false;  // only the third or fourth character
      ++padding;
      values[filled++] = 0;
      if (filled == 4) return CompleteGroup();
      return true;
    }
    if (finished || padding > 0) return false;  // data after padding
    const int v = Base64Value(c);
    if (v < 0) return false;
    values[filled++] = v;
    if (filled == 4) return CompleteGroup();
    return true;
  }

  // TWE= gives values 19, 22, 4 and 0, so bits is 0x4D6100 and a padding of one stops after 4D 61.
  // TWF= fails: F is 5, and its low two bits belong to no output byte, so accepting them would let
  // several texts decode to the same bytes.
  bool CompleteGroup() {
    const uint32_t bits = (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
                          (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
    if (padding == 2) {
      if ((values[1] & 0x0F) != 0) return false;
    } else if (padding == 1) {
      if ((values[2] & 0x03) != 0) return false;
    }
    bool ok = Emit(static_cast<uint8_t>(bits >> 16));
    if (ok && padding < 2) ok = Emit(static_cast<uint8_t>(bits >> 8));
    if (ok && padding < 1) ok = Emit(static_cast<uint8_t>(bits));
    if (padding > 0) finished = true;
    filled = 0;
    padding = 0;
    return ok;
  }
};

}  // namespace

bool PemLabelValid(const uint8_t* label, int32_t length) {
  if (!label || length < 1 || length > kPemLabelMaxLength) return false;
  for (int32_t i = 0; i < length; ++i) {
    if (label[i] < 0x20 || label[i] > 0x7E || label[i] == '-') return false;
  }
  return true;
}

int32_t PemDecode(const uint8_t* text, int32_t length, const char* expectedLabel, uint8_t* out, int32_t capacity) {
  if (!text || !out || length < 0 || capacity < 0) return -1;
  const int32_t begin = Find(text, length, 0, kBegin, kBeginLength);
  if (begin < 0) return -1;
  const int32_t labelStart = begin + kBeginLength;
  const int32_t labelEnd = Find(text, length, labelStart, kDashes, kDashesLength);
  if (labelEnd < 0) return -1;
  const int32_t labelLength = labelEnd - labelStart;
  if (!PemLabelValid(text + labelStart, labelLength)) return -1;
  // A first block with another label fails the call; later blocks are not searched.
  if (expectedLabel) {
    const size_t n = strlen(expectedLabel);
    if (n != static_cast<size_t>(labelLength) || memcmp(expectedLabel, text + labelStart, n) != 0) return -1;
  }
  Decoder d;
  d.out = out;
  d.capacity = capacity;
  bool ok = false;
  for (int32_t i = labelEnd + kDashesLength; i < length; ++i) {
    const uint8_t c = text[i];
    // A dash that does not start the END marker falls through to Take, which refuses it.
    if (c == '-' && i + kEndLength <= length && memcmp(text + i, kEnd, kEndLength) == 0) {
      if (d.filled != 0) break;  // incomplete group
      const int32_t endLabel = i + kEndLength;
      const int32_t close = Find(text, length, endLabel, kDashes, kDashesLength);
      // The closing dashes must come right after a label of the same length, which also keeps the
      // memcmp below inside the text.
      if (close != endLabel + labelLength) break;
      if (memcmp(text + endLabel, text + labelStart, static_cast<size_t>(labelLength)) != 0) break;
      ok = true;
      break;
    }
    if (IsPemSpace(c)) continue;
    if (!d.Take(c)) break;
  }
  if (!ok) {
    // Only the written bytes are cleared; the rest of out was not touched.
    SecureZero(out, static_cast<size_t>(d.written));
    return -1;
  }
  return d.written;
}

}  // namespace zulvar
