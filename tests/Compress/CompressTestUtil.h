// Shared helpers of the codec tests: a mixed sample corpus written by Python,
// running the peer tools, and a record file format the generator scripts use
// to hand many (original, compressed) pairs to the test in one go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZClasses/Core/ZByteArray.h"

namespace ctest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToVec(const zulvar::ZByteArray& a) { return Bytes(a.Data(), a.Data() + a.Size()); }
inline zulvar::ZByteArray ToArray(const Bytes& b) {
  return zulvar::ZByteArray(b.data(), static_cast<int>(b.size()));
}
inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A temporary folder for one test program run, removed at exit.
const std::string& WorkDir();

// Python code that defines samples(): a list of (name, bytes) of every shape a
// codec meets: empty, one byte, English-like text, source code, runs, random
// bytes, a mix, and one sample past 1 MiB. Deterministic.
std::string PythonSamples();

// Runs a Python script (with PythonSamples() in front) that writes records to
// the file named by its first argument; returns the records, or an empty list
// (with a test failure) when the script failed. Record: "name" \0, the
// original, the compressed form, each length-prefixed (little-endian u32).
struct Record {
  std::string name;
  Bytes original;
  Bytes compressed;
};
std::vector<Record> RunGenerator(const std::string& script);

// The samples as files in WorkDir()/samples/<name>; returns their names.
std::vector<std::string> WriteSampleFiles();

// A tool on PATH, else a test failure in CI and a skip message otherwise.
bool HaveTool(const std::string& tool);

// The bytes of a shell command's standard output; false when it failed.
bool CommandBytes(const std::string& cmd, Bytes* out);

// Hand-assembled streams, written bit by bit (first bit lowest).
struct BitWriter {
  Bytes out;
  int bit = 0;
  void Put(uint64_t v, int n) {
    for (int i = 0; i < n; i++) {
      if (bit == 0) out.push_back(0);
      out.back() |= uint8_t(((v >> i) & 1) << bit);
      bit = (bit + 1) & 7;
    }
  }
  // A prefix code, most significant bit first.
  void Code(uint32_t c, int n) {
    for (int i = n - 1; i >= 0; i--) Put((c >> i) & 1, 1);
  }
  void Align() { bit = 0; }
};

}  // namespace ctest
