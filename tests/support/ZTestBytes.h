// Hex text and seeded bytes for the tests that work on byte vectors (the
// crypto and TLS helpers bring them into their own namespaces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ztest {

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string Hex(const std::vector<uint8_t>& b) { return Hex(b.data(), b.size()); }

// Pairs of hex digits as bytes; a character that is no hex digit reads as 0.
inline std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> b;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(v(h[i]) << 4 | v(h[i + 1])));
  return b;
}

// N bytes from a Mersenne Twister seeded with SEED.
inline std::vector<uint8_t> SeededBytes(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

}  // namespace ztest
