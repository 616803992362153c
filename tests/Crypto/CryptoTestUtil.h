// Shared helpers of the crypto tests: hex, seeded data, the Python oracle and
// the published vector files.
#pragma once

#include <cpuid.h>

#include <cstdint>
#include <map>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "ZClasses/Core/ZCpuFeatures.h"
#include "support/ZTestBytes.h"

namespace ctest {

// The SHA extensions, read from the processor directly: the compilers'
// __builtin_cpu_supports does not know "sha" in every version CI uses.
inline bool ProcessorHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b >> 29) & 1;
}

using Bytes = std::vector<uint8_t>;

using ztest::Hex;
using ztest::SeededBytes;
using ztest::Unhex;

// Splits an oracle's output into rows of words; "-" reads back as "".
inline std::vector<std::vector<std::string>> WordRows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ws(line);
    std::vector<std::string> row;
    std::string w;
    while (ws >> w) row.push_back(w == "-" ? "" : w);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// Runs a Python script with /usr/bin/python3 and returns its standard output.
std::string RunPython(const std::string& script);

// Where the published vectors of python3-cryptography-vectors live.
std::string VectorDir();

// One record of a NIST/RFC style vector file: "KEY = value" lines, records
// separated by blank lines or headers; section headers ("[Keylen = 128]")
// are reported in `section`. Bare words ("FAIL") are stored with value "".
struct VectorRecord {
  std::string section;                       // the last header line
  std::map<std::string, std::string> header; // "[Keylen = 128]" -> Keylen: 128; "[ENCRYPT]" -> mode: ENCRYPT
  std::map<std::string, std::string> f;
  bool Has(const std::string& k) const { return f.count(k) != 0; }
  std::string Get(const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  }
};
std::vector<VectorRecord> ReadVectorFile(const std::string& path);

// The cases of a Wycheproof file in ../shared/vectors/wycheproof beside the
// checkout (or the folder WYCHEPROOF_DIR names), one row per test: each expression is Python
// evaluated with the group as g and the test as t (e.g. "t['msg']",
// "g['publicKey']['pk']"); an empty value reads back as "". Empty on a
// missing file or a Python failure.
std::vector<std::vector<std::string>> WycheproofRows(const std::string& file,
                                                     const std::vector<std::string>& exprs);

// Runs the Python script and expects its output lines to equal ours, one by
// one (a missing line fails).
void ExpectPythonLines(const std::string& script, const std::vector<std::string>& ours);

// Runs body once per feature mask (CpuSetFeatureOverride), with the mask's
// name; the real mask is restored afterwards.
template <typename F>
void ForEachFeatureMask(const std::vector<std::pair<uint32_t, const char*>>& masks, F body) {
  for (const auto& m : masks) {
    zulvar::CpuSetFeatureOverride(m.first);
    body(m.second);
  }
  zulvar::CpuSetFeatureOverride(0);
}

// Runs body on the processor's paths and again with every feature masked
// off (the portable paths), restoring the real mask afterwards.
template <typename F>
void ForBothPaths(F body) {
  zulvar::CpuSetFeatureOverride(0);
  body("processor");
  zulvar::CpuSetFeatureOverride(zulvar::kCpuAllFeatures);
  body("portable");
  zulvar::CpuSetFeatureOverride(0);
}

}  // namespace ctest
