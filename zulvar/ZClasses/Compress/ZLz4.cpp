/*
 * Compresses and decompresses bare LZ4 blocks, which carry no output size, so the decoder has to
 * be given the exact length. The compressor makes one greedy pass: a hash table proposes an
 * earlier position for the next four bytes, a confirmed match is extended, and the literals
 * pending since anchor go out with it as one sequence. The decoder bounds both cursors before each
 * copy and succeeds only when the output is filled exactly.
 */
#include "ZClasses/Compress/ZLz4.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Compress/ZBlockCopy.h"

namespace zulvar {

namespace {

constexpr uint32_t kHashMultiplier = 2654435761u;  // 0x9E3779B1
constexpr uint32_t kEmptySlot = ZCompressScratch::kEmpty;
constexpr uint32_t kMaxDistance = 65535;
constexpr uint32_t kMinMatch = 4;
// The format's end rules: no match starts within the last 12 bytes and the
// last 5 bytes are always literals.
constexpr uint32_t kMatchStartMargin = 12;
constexpr uint32_t kLastLiterals = 5;
constexpr uint32_t kShortInput = 13;
constexpr uint32_t kMaxInput = 0x7FFFFFFFu;

// The final byte is written even when it is 0, because a reader stops only at a byte below 255:
// 270 literals give v = 255, sent as 255, 0.
uint8_t* PutLength(uint8_t* op, uint32_t v) {
  // v is the part above 15: runs of 255 and a final byte of the remainder.
  while (v >= 255) {
    *op++ = 255;
    v -= 255;
  }
  *op++ = (uint8_t)v;
  return op;
}

uint8_t* PutSequence(uint8_t* op, const uint8_t* lit, uint32_t litLen, uint32_t matchLen, uint32_t dist) {
  uint8_t* token = op++;
  uint32_t litCode = litLen < 15 ? litLen : 15;
  *token = (uint8_t)(litCode << 4);
  if (litLen >= 15) op = PutLength(op, litLen - 15);
  std::memcpy(op, lit, litLen);
  op += litLen;
  // A matchLen of 0 marks the closing sequence, which has literals but no offset. Real matches are
  // at least 4 long, so the token stores the length minus 4.
  if (matchLen != 0) {
    *op++ = (uint8_t)dist;
    *op++ = (uint8_t)(dist >> 8);
    uint32_t m = matchLen - kMinMatch;
    *token |= (uint8_t)(m < 15 ? m : 15);
    if (m >= 15) op = PutLength(op, m - 15);
  }
  return op;
}

}  // namespace

// Literals alone cost about one length byte per 255, so 1000 bytes are given 1000 + 3 + 16 = 1019.
uint64_t LZ4CompressBound(uint32_t n) { return (uint64_t)n + n / 255 + 16; }

uint32_t LZ4CompressRaw(const uint8_t* in, uint32_t n, uint8_t* out, ZCompressScratch* scratch) {
  // This also keeps the unsigned n - kMatchStartMargin below from wrapping. At most 12 literals
  // fit the token's high nibble without length bytes.
  if (n < kShortInput) {
    out[0] = (uint8_t)(n << 4);
    if (n != 0) std::memcpy(out + 1, in, n);
    return n + 1;
  }
  ZCompressScratch local;
  ZCompressScratch* table = scratch != nullptr ? scratch : &local;
  if (!table->Begin()) return 0;
  uint8_t* op = out;
  uint32_t anchor = 0;
  uint32_t pos = 0;
  while (pos < n - kMatchStartMargin) {
    uint32_t word = BlockLoad32(in + pos);
    uint32_t slot = (word * kHashMultiplier) >> 18;
    uint32_t cand = table->Swap(slot, pos);
    // Different words can share a slot, so the four bytes are compared too. Testing cand >= pos
    // first keeps the unsigned subtraction from wrapping, and the distance has to fit in two
    // bytes.
    if (cand == kEmptySlot || cand >= pos || pos - cand > kMaxDistance || BlockLoad32(in + cand) != word) {
      pos++;
      continue;
    }
    uint32_t len = kMinMatch;
    while (pos + len < n - kLastLiterals && in[cand + len] == in[pos + len]) len++;
    op = PutSequence(op, in + anchor, pos - anchor, len, pos - cand);
    pos += len;
    anchor = pos;
  }
  // At least 5 literals remain here, since matches stop at n - 5.
  op = PutSequence(op, in + anchor, n - anchor, 0, 0);
  return (uint32_t)(op - out);
}

ZByteArray LZ4Compress(const void* bytes, uint32_t length) {
  const uint8_t* in = (const uint8_t*)bytes;
  if ((in == nullptr && length != 0) || length > kMaxInput) return ZByteArray();
  uint64_t bound = LZ4CompressBound(length);
  uint8_t* out = (uint8_t*)ZAlloc((size_t)bound);
  if (out == nullptr) return ZByteArray();
  uint32_t n = LZ4CompressRaw(in, length, out);
  ZByteArray result;
  if (n != 0) {
    result = ZByteArray(out, (int)n);
    if ((uint32_t)result.Size() != n) result = ZByteArray();
  }
  ZFree(out);
  return result;
}

bool LZ4DecodeInto(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outLen) {
  // 64-bit cursors keep sums such as ip + lit from wrapping, as lengths are held to 32 bits.
  uint64_t ip = 0;
  uint64_t op = 0;
  while (ip < length) {
    uint8_t token = in[ip++];
    uint64_t lit = token >> 4;
    if (lit == 15) {
      for (;;) {
        if (ip >= length) return false;
        uint8_t b = in[ip++];
        lit += b;
        if (lit > 0xFFFFFFFFull) return false;
        if (b != 255) break;
      }
    }
    if (ip + lit > length || op + lit > outLen) return false;
    std::memcpy(out + op, in + ip, (size_t)lit);
    ip += lit;
    op += lit;
    if (ip == length) return op == outLen;  // the last sequence holds literals only
    if (ip + 2 > length) return false;
    uint64_t offset = (uint64_t)in[ip] | ((uint64_t)in[ip + 1] << 8);
    ip += 2;
    if (offset == 0 || offset > op) return false;
    uint64_t m = token & 15;
    if (m == 15) {
      for (;;) {
        if (ip >= length) return false;
        uint8_t b = in[ip++];
        m += b;
        if (m > 0xFFFFFFFFull) return false;
        if (b != 255) break;
      }
    }
    m += kMinMatch;
    if (op + m > outLen) return false;
    uint8_t* dst = out + op;
    const uint8_t* src = dst - offset;
    // An overlapping match has to repeat bytes it has just produced: after "ab", offset 2 with m =
    // 6 appends "ababab".
    if (offset >= m) {
      std::memcpy(dst, src, (size_t)m);
    } else {
      BlockRepeatCopy(dst, offset, m);
    }
    op += m;
  }
  // The input ended right after a match.
  return op == outLen;
}

ZByteArray LZ4Decompress(const void* bytes, uint32_t length, uint32_t expectedSize, uint8_t* ok, int64_t maxOutput) {
  if (ok != nullptr) *ok = 0;
  const uint8_t* in = (const uint8_t*)bytes;
  if (in == nullptr && length != 0) return ZByteArray();
  if (expectedSize == 0) {
    // A lone zero token is what the compressor writes for empty input.
    if (ok != nullptr && (length == 0 || (length == 1 && in[0] == 0))) *ok = 1;
    return ZByteArray();
  }
  if (length == 0 || expectedSize > 0x7FFFFFFFu || maxOutput < 0) return ZByteArray();
  if (maxOutput > 0 && (uint64_t)maxOutput < expectedSize) return ZByteArray();
  uint8_t* out = (uint8_t*)ZAlloc(expectedSize);
  if (out == nullptr) return ZByteArray();
  ZByteArray result;
  if (LZ4DecodeInto(in, length, out, expectedSize)) {
    result = ZByteArray(out, (int)expectedSize);
    if ((uint32_t)result.Size() != expectedSize) result = ZByteArray();
    else if (ok != nullptr) *ok = 1;
  }
  ZFree(out);
  return result;
}

}  // namespace zulvar
