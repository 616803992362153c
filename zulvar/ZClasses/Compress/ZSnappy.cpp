/*
 * Compresses and expands raw Snappy blocks. On the way in, a varint of the length goes out first,
 * then one forward pass looks up each 4-byte word in a hash table of earlier positions and writes
 * literals for unmatched runs and copies for repeats, all into a growable buffer whose failure is
 * checked once at the end. On the way out, the prefix is read and checked against the caller's
 * limit and the input size before the output is allocated, and the elements then fill that buffer
 * exactly. The ZByteArray functions wrap the raw ones and turn failures into empty arrays.
 */
#include "ZClasses/Compress/ZSnappy.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Compress/ZBlockCopy.h"
#include "ZClasses/Core/ZVarint.h"

namespace zulvar {

namespace {

constexpr uint32_t kHashMultiplier = 0x1E35A7BD;
constexpr uint32_t kEmptySlot = ZCompressScratch::kEmpty;
constexpr uint32_t kMaxDistance = 65536;    // copies always use 1- or 2-byte offsets
constexpr uint32_t kMaxInput = 0x7FFFFFFFu;
constexpr int32_t kMaxLengthPrefix = 5;     // a 32-bit length needs at most 5 groups
// The densest element is a 3-byte copy giving 64 bytes, about 21.3 for one, rounded up to 22.
constexpr uint64_t kMaxExpansion = 22;      // no valid element expands more than this

// Element tag types in the low two bits.
constexpr uint8_t kTagLiteral = 0;
constexpr uint8_t kTagCopy1 = 1;
constexpr uint8_t kTagCopy2 = 2;
constexpr uint8_t kTagCopy4 = 3;

// Growable output: doubles when full, never beyond 4294967295 bytes.
struct OutBuf {
  uint8_t* data = nullptr;
  uint64_t cap = 0;
  uint64_t len = 0;
  bool ok = true;

  // Doubling starts from the present cap, so data and cap must be set before the first write. A
  // failure clears ok for good: later writes are dropped and the old data stays allocated. There
  // is no destructor, so whoever holds the buffer must free data.
  bool Reserve(uint64_t extra) {
    if (!ok) return false;
    uint64_t need = len + extra;
    if (need <= cap) return true;
    uint64_t newCap = cap;
    while (newCap < need) newCap *= 2;
    // Clamping may leave less than need, which the next test turns into a failure.
    if (newCap > 0xFFFFFFFFull) newCap = 0xFFFFFFFFull;
    if (newCap < need) { ok = false; return false; }
    uint8_t* p = (uint8_t*)ZAlloc((size_t)newCap);
    if (p == nullptr) { ok = false; return false; }
    if (len != 0) std::memcpy(p, data, (size_t)len);
    ZFree(data);
    data = p;
    cap = newCap;
    return true;
  }
  void Put(uint8_t b) {
    if (Reserve(1)) data[len++] = b;
  }
  void PutBytes(const uint8_t* p, uint64_t n) {
    if (n != 0 && Reserve(n)) {
      std::memcpy(data + len, p, (size_t)n);
      len += n;
    }
  }
};

// n must be at least 1, as n - 1 is stored. Up to 60 fits in the tag; above that the tag tells how
// many length bytes follow. For n = 300, v is 299 (0x12B), so the tag is 61 << 2 = 244, followed
// by 0x2B and 0x01.
void EmitLiteral(OutBuf& out, const uint8_t* p, uint32_t n) {
  uint32_t v = n - 1;
  if (v < 60) {
    out.Put((uint8_t)(v << 2));
  } else {
    uint32_t c = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
    out.Put((uint8_t)((59 + c) << 2));
    for (uint32_t i = 0; i < c; i++) out.Put((uint8_t)(v >> (8 * i)));
  }
  out.PutBytes(p, n);
}

void EmitCopy2(OutBuf& out, uint32_t len, uint32_t dist) {
  out.Put((uint8_t)(((len - 1) << 2) | kTagCopy2));
  out.Put((uint8_t)dist);
  out.Put((uint8_t)(dist >> 8));
}

// Splits long matches so that the last piece is never under 4 bytes, the least a 2-byte copy can
// hold: 68 becomes 64 + 4, and 65 becomes 60 + 5 rather than 64 + 1.
void EmitCopy(OutBuf& out, uint32_t len, uint32_t dist) {
  while (len > 67) {
    EmitCopy2(out, 64, dist);
    len -= 64;
  }
  if (len > 64) {
    EmitCopy2(out, 60, dist);
    len -= 60;
  }
  if (len >= 4 && len <= 11 && dist < 2048) {
    // Length 7 at distance 300 gives 12 | 32 | 1 = 45, then the low distance byte 44.
    out.Put((uint8_t)(((len - 4) << 2) | ((dist >> 8) << 5) | kTagCopy1));
    out.Put((uint8_t)dist);
  } else {
    EmitCopy2(out, len, dist);
  }
}

}  // namespace

uint8_t* SnappyCompressRaw(const uint8_t* in, uint32_t n, uint32_t* outLen, ZCompressScratch* scratch) {
  *outLen = 0;
  if ((in == nullptr && n != 0) || n > kMaxInput) return nullptr;
  OutBuf out;
  uint64_t first = (uint64_t)n + n / 6 + 32;
  if (first < 16) first = 16;
  out.data = (uint8_t*)ZAlloc((size_t)first);
  if (out.data == nullptr) return nullptr;
  out.cap = first;

  uint8_t prefix[kMaxLengthPrefix];
  int32_t prefixLen = WriteVarint(n, prefix, kMaxLengthPrefix);
  out.PutBytes(prefix, (uint64_t)prefixLen);

  // Short inputs skip the table; the bound of 16 also keeps n - 4 below from wrapping.
  if (n > 0 && n < 16) {
    EmitLiteral(out, in, n);
  } else if (n >= 16) {
    ZCompressScratch local;
    ZCompressScratch* table = scratch != nullptr ? scratch : &local;
    if (!table->Begin()) {
      ZFree(out.data);
      return nullptr;
    }
    uint32_t anchor = 0;
    uint32_t pos = 0;
    // The last four bytes never start a match.
    while (pos < n - 4) {
      uint32_t word = BlockLoad32(in + pos);
      // The shift keeps the top 14 bits, so slots run from 0 to 16383.
      uint32_t slot = (word * kHashMultiplier) >> 18;
      uint32_t cand = table->Swap(slot, pos);
      // The order matters: the word at cand is loaded only once cand is known to be an earlier
      // position in the input. Comparing the words then rejects hash collisions. Distances stop at
      // 65535, which two bytes can hold.
      if (cand == kEmptySlot || cand >= pos || pos - cand >= kMaxDistance || BlockLoad32(in + cand) != word) {
        pos++;
        continue;
      }
      if (pos > anchor) EmitLiteral(out, in + anchor, pos - anchor);
      // The match may run past pos into its own bytes, which the decoder handles as a repeating
      // pattern.
      uint32_t len = 4;
      while (pos + len < n && in[cand + len] == in[pos + len]) len++;
      EmitCopy(out, len, pos - cand);
      pos += len;
      anchor = pos;
    }
    if (anchor < n) EmitLiteral(out, in + anchor, n - anchor);
  }
  if (!out.ok) {
    ZFree(out.data);
    return nullptr;
  }
  *outLen = (uint32_t)out.len;
  return out.data;
}

ZByteArray SnappyCompress(const void* bytes, uint32_t length) {
  uint32_t n = 0;
  uint8_t* p = SnappyCompressRaw((const uint8_t*)bytes, length, &n);
  if (p == nullptr) return ZByteArray();
  ZByteArray result(p, (int)n);
  ZFree(p);
  // The array must hold all n bytes; a shorter one is reported as failure.
  if ((uint32_t)result.Size() != n) return ZByteArray();
  return result;
}

bool SnappyReadLength(const uint8_t* in, uint32_t length, uint32_t* rawLen, uint32_t* prefixLen) {
  uint64_t v = 0;
  int32_t used = 0;
  int32_t clamped = length > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)length;
  if (!ReadVarint(in, clamped, &v, &used, kMaxLengthPrefix)) return false;
  if (v > 0x7FFFFFFEull) return false;
  *rawLen = (uint32_t)v;
  *prefixLen = (uint32_t)used;
  return true;
}

bool SnappyDecodeElements(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outLen) {
  uint64_t ip = 0;
  uint64_t op = 0;
  while (ip < length) {
    uint8_t tag = in[ip++];
    uint8_t type = tag & 3;
    if (type == kTagLiteral) {
      uint64_t n = (uint64_t)(tag >> 2) + 1;
      // Reverses the long literal form: tag 244 gives 62, so two bytes are read, v is 299 and n
      // becomes 300. In 64 bits v + 1 cannot wrap, and the bounds check below rejects oversized
      // values.
      if (n > 60) {
        uint32_t extra = (uint32_t)(n - 60);  // 1 to 4 length bytes follow
        if (ip + extra > length) return false;
        uint64_t v = 0;
        for (uint32_t i = 0; i < extra; i++) v |= (uint64_t)in[ip + i] << (8 * i);
        ip += extra;
        n = v + 1;
      }
      if (ip + n > length || op + n > outLen) return false;
      std::memcpy(out + op, in + ip, (size_t)n);
      ip += n;
      op += n;
      continue;
    }
    uint64_t n;
    uint64_t offset;
    if (type == kTagCopy1) {
      if (ip + 1 > length) return false;
      n = 4 + ((tag >> 2) & 7);
      // Tag 45 followed by 44 gives length 7 and offset 256 + 44 = 300.
      offset = ((uint64_t)(tag >> 5) << 8) | in[ip];
      ip += 1;
    } else if (type == kTagCopy2) {
      if (ip + 2 > length) return false;
      n = (uint64_t)(tag >> 2) + 1;
      offset = (uint64_t)in[ip] | ((uint64_t)in[ip + 1] << 8);
      ip += 2;
    } else {
      static_assert(kTagCopy4 == 3, "the fourth element type: a copy with a 4-byte offset");
      if (ip + 4 > length) return false;
      n = (uint64_t)(tag >> 2) + 1;
      offset = BlockLoad32(in + ip);
      ip += 4;
    }
    // A copy reaching before the output's start or with offset 0 is corrupt.
    if (offset == 0 || offset > op || op + n > outLen) return false;
    uint8_t* dst = out + op;
    const uint8_t* src = dst - offset;
    // With an offset shorter than n, the source includes bytes this copy has yet to write, so
    // memcpy would be undefined; offset 1 repeats the last byte n times.
    if (offset >= n) {
      std::memcpy(dst, src, (size_t)n);
    } else {
      BlockRepeatCopy(dst, offset, n);
    }
    op += n;
  }
  return op == outLen;
}

ZByteArray SnappyDecompress(const void* bytes, uint32_t length, uint8_t* ok, int64_t maxOutput) {
  if (ok != nullptr) *ok = 0;
  const uint8_t* in = (const uint8_t*)bytes;
  if (in == nullptr || length == 0) return ZByteArray();
  uint32_t rawLen = 0;
  uint32_t prefix = 0;
  if (!SnappyReadLength(in, length, &rawLen, &prefix)) return ZByteArray();
  uint32_t rest = length - prefix;
  // An empty block is valid only when nothing follows its prefix.
  if (rawLen == 0) {
    if (rest == 0 && ok != nullptr) *ok = 1;
    return ZByteArray();
  }
  if (maxOutput < 0 || (maxOutput > 0 && (uint64_t)maxOutput < rawLen)) return ZByteArray();
  // Runs before the allocation, so a tiny block cannot claim a huge buffer: 10 element bytes allow
  // at most 220 output bytes.
  if ((uint64_t)rawLen > kMaxExpansion * rest) return ZByteArray();
  uint8_t* out = (uint8_t*)ZAlloc(rawLen);
  if (out == nullptr) return ZByteArray();
  ZByteArray result;
  if (SnappyDecodeElements(in + prefix, rest, out, rawLen)) {
    result = ZByteArray(out, (int)rawLen);
    if ((uint32_t)result.Size() == rawLen && ok != nullptr) *ok = 1;
    if ((uint32_t)result.Size() != rawLen) result = ZByteArray();
  }
  ZFree(out);
  return result;
}

}  // namespace zulvar
