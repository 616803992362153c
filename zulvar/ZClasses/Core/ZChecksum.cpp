// CRC-16/XMODEM, CRC-32, CRC-32C and Adler-32.
//
// CRC-32 and CRC-32C use slicing-by-8: table k maps a byte that sits k
// positions further back in the 8-byte group, so eight lookups fold eight
// bytes per step. The tables are what the polynomial determines and are built
// by the compiler.

#include "ZClasses/Core/ZChecksum.h"

#include "ZClasses/Core/ZCpuFeatures.h"

#include <atomic>
#include <cstring>

#include <nmmintrin.h>

namespace zulvar {

namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;   // IEEE 802.3, reflected
constexpr uint32_t kCrc32cPoly = 0x82F63B78u;  // Castagnoli, reflected
constexpr uint32_t kAdlerMod = 65521u;         // largest prime below 2^16
// Largest n for which 255 n (n + 1) / 2 + (n + 1) (kAdlerMod - 1) fits in 32
// bits: s2 cannot overflow within one run of this many bytes.
constexpr int kAdlerRun = 5552;

struct SliceTables {
  uint32_t t[8][256];
};

constexpr SliceTables MakeTables(uint32_t poly) {
  SliceTables s{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (poly & (0u - (c & 1u)));
    s.t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    for (int k = 1; k < 8; k++) {
      uint32_t prev = s.t[k - 1][i];
      s.t[k][i] = (prev >> 8) ^ s.t[0][prev & 0xFF];
    }
  }
  return s;
}

constexpr SliceTables kCrc32Tables = MakeTables(kCrc32Poly);
constexpr SliceTables kCrc32cTables = MakeTables(kCrc32cPoly);

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Slicing-by-8 over an already inverted register; returns the register.
uint32_t SliceBy8(const SliceTables& T, uint32_t crc, const uint8_t* p, int64_t n) {
  while (n >= 8) {
    uint32_t lo = LoadLe32(p) ^ crc;
    uint32_t hi = LoadLe32(p + 4);
    crc = T.t[7][lo & 0xFF] ^ T.t[6][(lo >> 8) & 0xFF] ^ T.t[5][(lo >> 16) & 0xFF] ^
          T.t[4][lo >> 24] ^ T.t[3][hi & 0xFF] ^ T.t[2][(hi >> 8) & 0xFF] ^
          T.t[1][(hi >> 16) & 0xFF] ^ T.t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    crc = (crc >> 8) ^ T.t[0][(crc ^ *p++) & 0xFF];
    n--;
  }
  return crc;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const uint8_t* p,
                                                          int64_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian host: the word is the 8 bytes in order
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    n--;
  }
  return c32;
}

std::atomic<uint32_t> g_crc32cMode{kCrc32cModeUndecided};

uint32_t DecideCrc32cMode() {
  // SSE4.2 (CPUID leaf 1, ECX bit 20) brings the CRC32 instruction.
  uint32_t mode = CpuHasFeature(kCpuQuerySse42) ? kCrc32cModeInstruction : kCrc32cModeTables;
  // Concurrent first calls store the same answer; no ordering is needed.
  g_crc32cMode.exchange(mode, std::memory_order_relaxed);
  return mode;
}

}  // namespace

uint16_t Crc16(uint16_t initial, uint16_t polynomial, const void* data, int length) {
  if (!data || length <= 0) return initial;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = initial;
  for (int i = 0; i < length; i++) {
    crc ^= uint32_t(p[i]) << 8;
    for (int k = 0; k < 8; k++) {
      crc = (crc & 0x8000u) ? (crc << 1) ^ polynomial : crc << 1;
      crc &= 0xFFFFu;
    }
  }
  return uint16_t(crc);
}

uint16_t Crc16Xmodem(const void* data, int length) { return Crc16(0, 0x1021, data, length); }

uint32_t Crc32(const void* data, int length, uint32_t running) {
  if (!data || length <= 0) return running;
  return ~SliceBy8(kCrc32Tables, ~running, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32Update(const void* data, int length, uint32_t running) {
  return Crc32(data, length, running);
}

uint32_t Crc32c(const void* data, int length, uint32_t running) {
  if (!data || length <= 0) return running;
  uint32_t mode = g_crc32cMode.load(std::memory_order_relaxed);
  if (mode == kCrc32cModeUndecided) mode = DecideCrc32cMode();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (mode == kCrc32cModeInstruction) return ~Crc32cHardware(~running, p, length);
  return ~SliceBy8(kCrc32cTables, ~running, p, length);
}

uint32_t Crc32cUpdate(const void* data, int length, uint32_t running) {
  return Crc32c(data, length, running);
}

uint32_t Crc32cMode() { return g_crc32cMode.load(std::memory_order_relaxed); }

void Crc32cSetModeForTest(uint32_t mode) {
  g_crc32cMode.store(mode, std::memory_order_relaxed);
}

uint32_t Adler32(const void* data, int length, uint32_t running) {
  if (!data || length <= 0) return running;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t s1 = running & 0xFFFF;
  uint32_t s2 = running >> 16;
  int64_t n = length;
  if (n == 1) {
    s1 += p[0];
    if (s1 >= kAdlerMod) s1 -= kAdlerMod;
    s2 += s1;
    if (s2 >= kAdlerMod) s2 -= kAdlerMod;
    return s2 << 16 | s1;
  }
  if (n < 16) {
    while (n-- > 0) {
      s1 += *p++;
      s2 += s1;
    }
    s1 %= kAdlerMod;
    s2 %= kAdlerMod;
    return s2 << 16 | s1;
  }
  while (n >= kAdlerRun) {
    n -= kAdlerRun;
    for (int g = 0; g < kAdlerRun / 16; g++) {
      for (int k = 0; k < 16; k++) {
        s1 += p[k];
        s2 += s1;
      }
      p += 16;
    }
    s1 %= kAdlerMod;
    s2 %= kAdlerMod;
  }
  while (n >= 16) {
    for (int k = 0; k < 16; k++) {
      s1 += p[k];
      s2 += s1;
    }
    p += 16;
    n -= 16;
  }
  while (n-- > 0) {
    s1 += *p++;
    s2 += s1;
  }
  s1 %= kAdlerMod;
  s2 %= kAdlerMod;
  return s2 << 16 | s1;
}

}  // namespace zulvar
