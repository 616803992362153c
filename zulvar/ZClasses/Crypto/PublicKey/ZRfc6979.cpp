/*
 * Derives an ECDSA nonce from the private key and the message hash instead of a random source.
 * Rfc6979Nonce seeds an HMAC-DRBG with both values, draws candidates from it and fits each to the
 * order's bit length through Bits2Int until one lies in range. The generator's whole state is the
 * ZHmacDrbg its caller owns: HmacDrbgInstantiate must come before HmacDrbgGenerate, and
 * HmacDrbgWipe ends its use. The two masked word helpers at the end share nothing with the
 * generator.
 */
#include "ZClasses/Crypto/PublicKey/ZRfc6979.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZHmac.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

int KindLength(int kind) { return kind == 1 ? 48 : kind == 2 ? 64 : 32; }

void Hmac(int kind, const uint8_t* key, int keyLength, const uint8_t* data, int length, uint8_t* out) {
  if (kind == 1) {
    HmacSha384(key, keyLength, data, length, out);
  } else if (kind == 2) {
    HmacSha512(key, keyLength, data, length, out);
  } else {
    HmacSha256(key, keyLength, data, length, out);
  }
}

// K = HMAC(K, V || marker || data) through a streaming context.
void NewKey(ZHmacDrbg* d, uint8_t marker, const uint8_t* data, int length) {
  // 64 bytes hold the longest of the three digests; only outLen of them become the new K.
  uint8_t k[64];
  if (d->hashKind == 1 || d->hashKind == 2) {
    ZHmacSha512Context c;
    if (d->hashKind == 1) {
      HmacSha384Init(&c, d->K, d->outLen);
    } else {
      HmacSha512Init(&c, d->K, d->outLen);
    }
    HmacSha512Update(&c, d->V, d->outLen);
    HmacSha512Update(&c, &marker, 1);
    if (data && length > 0) HmacSha512Update(&c, data, length);
    if (d->hashKind == 1) {
      HmacSha384Final(&c, k);
    } else {
      HmacSha512Final(&c, k);
    }
    HmacSha512Clear(&c);
  } else {
    ZHmacSha256Context c;
    HmacSha256Init(&c, d->K, d->outLen);
    HmacSha256Update(&c, d->V, d->outLen);
    HmacSha256Update(&c, &marker, 1);
    if (data && length > 0) HmacSha256Update(&c, data, length);
    HmacSha256Final(&c, k);
    HmacSha256Clear(&c);
  }
  memcpy(d->K, k, size_t(d->outLen));
  SecureZero(k, sizeof k);
}

void NewV(ZHmacDrbg* d) {
  uint8_t v[64];
  // A local takes the result because d->V is the input of the same HMAC.
  Hmac(d->hashKind, d->K, d->outLen, d->V, d->outLen, v);
  memcpy(d->V, v, size_t(d->outLen));
  SecureZero(v, sizeof v);
}

}  // namespace

void HmacDrbgInstantiate(ZHmacDrbg* d, int kind, const uint8_t* seed, int seedLength) {
  if (!d) return;
  d->hashKind = kind;
  d->outLen = KindLength(kind);
  d->reseedCounter = 1;
  memset(d->K, 0, sizeof d->K);
  memset(d->V, 0, sizeof d->V);
  memset(d->V, 1, size_t(d->outLen));
  HmacDrbgUpdate(d, seed, seed && seedLength > 0 ? seedLength : 0);
}

void HmacDrbgUpdate(ZHmacDrbg* d, const uint8_t* data, int length) {
  if (!d) return;
  // An outLen above 64 would run past K and V, so a value out of range is taken again from
  // hashKind.
  if (d->outLen < 1 || d->outLen > 64) d->outLen = KindLength(d->hashKind);
  bool present = data && length > 0;
  NewKey(d, 0x00, present ? data : nullptr, present ? length : 0);
  NewV(d);
  // Without data the update is one round with marker 0x00; with data a second round, marker 0x01,
  // mixes the same bytes in again.
  if (!present) return;
  NewKey(d, 0x01, data, length);
  NewV(d);
}

bool HmacDrbgGenerate(ZHmacDrbg* d, const uint8_t* add, int addLength, uint8_t* out, int count) {
  if (count < 1 || count > 16777216) return count == 0;
  if (!d) {
    if (out) memset(out, 0, size_t(count));
    return false;
  }
  if (!out) return false;
  // Instantiation sets the counter to 1, so a zeroed or wiped state is refused here, as is an
  // outLen that does not fit the hash.
  if (d->reseedCounter < 1 || d->reseedCounter > (uint64_t(1) << 48) || d->outLen != KindLength(d->hashKind) ||
      (d->outLen != 32 && d->outLen != 48 && d->outLen != 64)) {
    memset(out, 0, size_t(count));
    return false;
  }
  bool hasAdd = add && addLength > 0;
  if (hasAdd) HmacDrbgUpdate(d, add, addLength);
  int done = 0;
  // The last block may be cut: 66 bytes from SHA-512 take 64 bytes of one V and 2 of the next.
  while (done < count) {
    NewV(d);
    int take = count - done < d->outLen ? count - done : d->outLen;
    memcpy(out + done, d->V, size_t(take));
    done += take;
  }
  // Replacing K and V after the output keeps the later state from giving the earlier bytes back.
  // Between two nonce candidates this is also the retry step of RFC 6979.
  HmacDrbgUpdate(d, hasAdd ? add : nullptr, hasAdd ? addLength : 0);
  d->reseedCounter++;
  return true;
}

void HmacDrbgWipe(ZHmacDrbg* d) {
  if (d) SecureZero(d, sizeof *d);
}

// Takes the first min(srcLength, n) bytes, right-aligned in dst, then shifts out the bits beyond
// qBits. For 66 bytes and qBits 521 the shift is 528 - 521 = 7; a 32-byte digest gives a negative
// shift and keeps its value.
void Bits2Int(const uint8_t* src, int srcLength, int qBits, int n, uint8_t* dst) {
  int m = srcLength < n ? srcLength : n;
  memset(dst, 0, size_t(n - m));
  memcpy(dst + n - m, src, size_t(m));
  int shift = 8 * m - qBits;
  if (shift <= 0) return;
  int bytes = shift / 8, bits = shift % 8;
  if (bytes) {
    memmove(dst + bytes, dst, size_t(n - bytes));
    memset(dst, 0, size_t(bytes));
  }
  if (bits) {
    // Runs from the last byte to the first, since each byte needs the still unshifted low bits of
    // its left neighbour.
    for (int i = n - 1; i >= 0; i--) dst[i] = uint8_t(dst[i] >> bits | (i ? dst[i - 1] << (8 - bits) : 0));
  }
}

bool Rfc6979Nonce(int kind, const uint8_t* q, int qLen, const uint8_t* x, int xLength, const uint8_t* h,
                  int hLength, uint8_t* out) {
  if (out && qLen >= 1 && qLen <= 72) memset(out, 0, size_t(qLen));
  if (!q || !x || !h || !out || xLength < 0 || hLength < 0 || kind < 0 || kind > 2 || qLen < 1 || qLen > 72)
    return false;
  int lead = 0;
  while (lead < qLen && q[lead] == 0) lead++;
  // An order of zero is refused; past this point q[lead] has a set bit, so the search for the top
  // bit ends.
  if (lead == qLen) return false;
  int top = 7;
  while (!(q[lead] >> top)) top--;
  // A 66-byte order starting with 0x01 has lead 0 and top 0, so 8 * 65 + 0 + 1 = 521 bits.
  int qBits = 8 * (qLen - lead - 1) + top + 1;
  uint8_t seed[144] = {}, z[72] = {}, t[72] = {}, k[72] = {};
  if (xLength >= qLen) {
    memcpy(seed, x + xLength - qLen, size_t(qLen));
  } else {
    memcpy(seed + qLen - xLength, x, size_t(xLength));
  }
  Bits2Int(h, hLength, qBits, qLen, z);
  // z has at most qBits bits and q has its top bit set there, so z < 2q and one subtraction
  // reduces it fully.
  if (!ConstantTimeLess(z, q, qLen)) {
    int borrow = 0;
    for (int i = qLen - 1; i >= 0; i--) {
      int v = int(z[i]) - q[i] - borrow;
      borrow = v < 0;
      z[i] = uint8_t(v);
    }
  }
  memcpy(seed + qLen, z, size_t(qLen));
  ZHmacDrbg drbg;
  HmacDrbgInstantiate(&drbg, kind, seed, 2 * qLen);
  bool ok = false;
  // A candidate out of range is dropped, not reduced modulo q, as reduction would make some nonces
  // likelier than others.
  for (int tries = 0; tries < 64 && !ok; tries++) {
    if (!HmacDrbgGenerate(&drbg, nullptr, 0, t, qLen)) break;
    Bits2Int(t, qLen, qBits, qLen, k);
    // Accepting or retrying a candidate is the one allowed branch.
    bool accept = !ConstantTimeIsZero(k, qLen) & (ConstantTimeLess(k, q, qLen) != 0);
    DeclassifyForCheck(&accept, sizeof accept);
    if (accept) {
      memcpy(out, k, size_t(qLen));
      ok = true;
    }
  }
  // The seed holds the private key, and a known nonce together with its signature gives that key
  // away, so every copy is wiped.
  HmacDrbgWipe(&drbg);
  SecureZero(seed, sizeof seed);
  SecureZero(z, sizeof z);
  SecureZero(t, sizeof t);
  SecureZero(k, sizeof k);
  if (!ok) memset(out, 0, size_t(qLen));
  return ok;
}

void ConstantTimeCopyWords(uint32_t flag, uint32_t* out, const uint32_t* a, const uint32_t* b, int count) {
  if (!out || count <= 0) return;
  if (!a || !b) {
    memset(out, 0, size_t(count) * 4);
    return;
  }
  // For a nonzero low byte f, f | -f has bit 31 set and the mask is all ones; for zero both are
  // zero.
  uint32_t mask = 0u - uint32_t(((flag & 0xFF) | (0u - (flag & 0xFF))) >> 31);
  for (int i = 0; i < count; i++) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

void ConstantTimeLookup16(const uint32_t* table, int w, uint32_t index, uint32_t* out) {
  if (!out || w <= 0) return;
  memset(out, 0, size_t(w) * 4);
  if (!table) return;
  uint32_t idx = index & 0xFF;
  for (uint32_t i = 0; i < 16; i++) {
    // idx ^ i is zero only for the wanted entry; minus 1 then wraps and sets bit 63, which becomes
    // an all-ones mask. Other entries are read too but add zero.
    uint32_t mask = 0u - uint32_t((uint64_t(idx ^ i) - 1) >> 63);
    for (int j = 0; j < w; j++) out[j] |= table[i * uint32_t(w) + uint32_t(j)] & mask;
  }
}

}  // namespace zulvar
