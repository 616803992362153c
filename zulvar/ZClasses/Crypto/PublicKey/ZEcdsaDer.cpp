/*
 * Converts signatures between DER and two big-endian integers of a given byte width. Decoding
 * walks the SEQUENCE once, testing tags, lengths and sign bytes, then right-aligns each value in a
 * zero-filled local buffer. Encoding drops leading zeros and puts back a sign byte where the top
 * bit is set. Both directions gather the two values locally before the first output byte of a
 * successful run, so input and output may overlap. The 256 variants fix the width at 32 and keep r
 * and s side by side in 64 bytes.
 */
#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

bool Reject(uint8_t* r, uint8_t* s, int width) {
  memset(r, 0, size_t(width));
  memset(s, 0, size_t(width));
  return false;
}

// Minimal, non-negative integer content.
bool MinimalPositive(const uint8_t* c, int len) {
  // A leading 00 is allowed only before a byte of 0x80 or more: 00 80 passes, 00 7F does not.
  if (len >= 2 && c[0] == 0x00 && c[1] < 0x80) return false;
  if (len >= 2 && c[0] == 0xFF) return false;
  return c[0] < 0x80;
}

}  // namespace

bool EcdsaSigFromDer(const uint8_t* der, int len, uint8_t* r, uint8_t* s, int width) {
  if (!r || !s || width < 1 || width > 124) return false;
  if (!der) return Reject(r, s, width);
  // The shortest form is 30 06 02 01 00 02 01 00, so eight bytes cover the header reads below, up
  // to der[4].
  if (len < 8 || der[0] != 0x30) return Reject(r, s, width);
  int h, L;
  if (der[1] < 0x80) {
    L = der[1];
    h = 2;
  } else if (der[1] == 0x81 && der[2] >= 0x80) {
    L = der[2];
    h = 3;
  } else {
    return Reject(r, s, width);
  }
  if (h + L != len) return Reject(r, s, width);
  if (der[h] != 0x02) return Reject(r, s, width);
  int rLen = der[h + 1];
  int c = h + 2;
  if (rLen < 1 || rLen > 127 || c + rLen >= len) return Reject(r, s, width);
  if (!MinimalPositive(der + c, rLen)) return Reject(r, s, width);
  int sc = c + rLen;
  if (der[sc] != 0x02 || sc + 1 >= len) return Reject(r, s, width);
  int sLen = der[sc + 1];
  if (sLen < 1 || sLen > 127 || sc + 2 + sLen != len) return Reject(r, s, width);
  if (!MinimalPositive(der + sc + 2, sLen)) return Reject(r, s, width);
  const uint8_t* rp = der + c;
  const uint8_t* sp = der + sc + 2;
  // Only the sign byte goes: a 33-byte 00 80 .. fits width 32, while the single byte 00 stays.
  if (rLen >= 2 && rp[0] == 0) rp++, rLen--;
  if (sLen >= 2 && sp[0] == 0) sp++, sLen--;
  if (rLen > width || sLen > width) return Reject(r, s, width);
  uint8_t rb[255] = {}, sb[255] = {};
  memcpy(rb + width - rLen, rp, size_t(rLen));
  memcpy(sb + width - sLen, sp, size_t(sLen));
  memcpy(r, rb, size_t(width));
  memcpy(s, sb, size_t(width));
  SecureZero(rb, sizeof rb);
  SecureZero(sb, sizeof sb);
  return true;
}

bool EcdsaSigFromDer256(const uint8_t* der, int derLength, uint8_t* rs64) {
  if (!rs64) return false;
  if (!der) {
    memset(rs64, 0, 64);
    return false;
  }
  return EcdsaSigFromDer(der, derLength, rs64, rs64 + 32, 32);
}

int EcdsaSigToDer(const uint8_t* r, const uint8_t* s, int width, uint8_t* out) {
  if (!r || !s || !out || width < 1 || width > 124) return 0;
  // Stopping at width - 1 keeps one byte of a zero value, which is written as 02 01 00.
  int i = 0, j = 0;
  while (i < width - 1 && r[i] == 0) i++;
  while (j < width - 1 && s[j] == 0) j++;
  int rPad = r[i] >= 0x80, sPad = s[j] >= 0x80;
  int rLen = width - i + rPad, sLen = width - j + sPad;
  int content = rLen + sLen + 4;
  if (content > 255) return 0;
  uint8_t rb[255], sb[255];
  memcpy(rb, r + i, size_t(width - i));
  memcpy(sb, s + j, size_t(width - j));
  int n = 0;
  out[n++] = 0x30;
  if (content >= 128) out[n++] = 0x81;
  out[n++] = uint8_t(content);
  out[n++] = 0x02;
  out[n++] = uint8_t(rLen);
  if (rPad) out[n++] = 0;
  memcpy(out + n, rb, size_t(width - i));
  n += width - i;
  out[n++] = 0x02;
  out[n++] = uint8_t(sLen);
  if (sPad) out[n++] = 0;
  memcpy(out + n, sb, size_t(width - j));
  n += width - j;
  SecureZero(rb, sizeof rb);
  SecureZero(sb, sizeof sb);
  return n;
}

int EcdsaSigToDer256(const uint8_t* rs64, uint8_t* out) {
  if (!out) return 0;
  if (!rs64) {
    memset(out, 0, 72);
    return 0;
  }
  return EcdsaSigToDer(rs64, rs64 + 32, 32, out);
}

}  // namespace zulvar
