// Shared helpers of the TLS tests: hex, seeded bytes, the published TLS
// vectors (RFC 8448 and the draft traces) by name, and python3 oracles.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ZTestBytes.h"
#include "support/ZTestSupport.h"

namespace tlstest {

using Bytes = std::vector<uint8_t>;

using ztest::Hex;
using ztest::Unhex;
inline Bytes Seeded(uint32_t seed, size_t n) { return ztest::SeededBytes(seed, n); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline std::string VectorRoot() { return ztest::SourceDir() + "/../shared/vectors"; }

// Every vector by name (see tls_vectors.py); loaded once. Empty when the
// vector folder is missing.
inline const std::map<std::string, Bytes>& Vectors() {
  static std::map<std::string, Bytes> v = [] {
    std::map<std::string, Bytes> m;
    std::string out;
    if (ztest::RunPython(ztest::TestScript("Tls/tls_vectors.py"), {VectorRoot()}, &out) != 0)
      return m;
    std::istringstream in(out);
    std::string name, hex;
    while (in >> name >> hex) m[name] = Unhex(hex);
    return m;
  }();
  return v;
}

// A vector that must exist (fails the test through an empty value otherwise).
inline Bytes V(const std::string& name) {
  auto it = Vectors().find(name);
  EXPECT_TRUE(it != Vectors().end()) << "missing vector " << name;
  return it == Vectors().end() ? Bytes() : it->second;
}

// Runs python3 code and returns its standard output (empty on failure).
inline std::string Python(const std::string& code) {
  std::string out;
  int rc = ztest::RunPythonCode(code, &out);
  EXPECT_EQ(rc, 0) << out;
  return rc == 0 ? out : std::string();
}

}  // namespace tlstest
