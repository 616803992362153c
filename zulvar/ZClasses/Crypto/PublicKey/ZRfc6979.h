// Deterministic ECDSA nonces (RFC 6979) on an HMAC-DRBG (SP 800-90A), and
// the masked word operations of the curve code.
#pragma once

#include <cstdint>

namespace zulvar {

// One DRBG instance in the caller's frame; serves one nonce computation.
struct ZHmacDrbg {
  int32_t hashKind;  // 0 SHA-256, 1 SHA-384, 2 SHA-512
  int32_t outLen;    // 32, 48 or 64
  uint8_t K[64];
  uint8_t V[64];
  uint64_t reseedCounter;
};

void HmacDrbgInstantiate(ZHmacDrbg* drbg, int hashKind, const uint8_t* seed, int seedLength);
void HmacDrbgUpdate(ZHmacDrbg* drbg, const uint8_t* data, int length);
bool HmacDrbgGenerate(ZHmacDrbg* drbg, const uint8_t* add, int addLength, uint8_t* out, int count);
void HmacDrbgWipe(ZHmacDrbg* drbg);

// RFC 6979 bits2int: the leftmost qBits bits of src as n big-endian bytes.
void Bits2Int(const uint8_t* src, int srcLength, int qBits, int n, uint8_t* dst);
// out = k with 1 <= k < q (qLen bytes, 1..72); all zero on failure.
bool Rfc6979Nonce(int hashKind, const uint8_t* q, int qLen, const uint8_t* x, int xLength, const uint8_t* h,
                  int hLength, uint8_t* out);

// out = flag ? a : b (the low byte of flag decides), by masks.
void ConstantTimeCopyWords(uint32_t flag, uint32_t* out, const uint32_t* a, const uint32_t* b, int count);
// out = entry index of a 16-entry table of wordsPerEntry words, reading
// every entry; an index of 16 or more gives zero.
void ConstantTimeLookup16(const uint32_t* table, int wordsPerEntry, uint32_t index, uint32_t* out);

}  // namespace zulvar
