// Helpers of the HTTP building-block tests: Python oracles (Debian's
// /usr/bin/python3 and its python3-* packages) and string conversions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZClasses/Core/ZString.h"
#include "support/ZTestSupport.h"

namespace httptest {

inline std::string S(const zulvar::ZString& s) { return std::string(s.Data(), static_cast<size_t>(s.Length())); }

// Runs a Python script with input on its standard input; the standard output,
// or an empty string with *ok false when the script failed.
inline std::string RunPython(const std::string& script, const std::string& input, bool* ok) {
  std::string dir = ztest::MakeTempDir("http-oracle");
  ztest::WriteFile(dir + "/oracle.py", script);
  ztest::WriteFile(dir + "/input", input);
  std::string out;
  int rc = ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(dir + "/oracle.py") + " < " +
                                 ztest::ShellQuote(dir + "/input"),
                             &out);
  ztest::RemoveTree(dir);
  *ok = rc == 0;
  return rc == 0 ? out : std::string();
}

// The script's output split into lines (no line ends); empty when it failed.
inline std::vector<std::string> PythonLines(const std::string& script, const std::string& input) {
  bool ok = false;
  std::string out = RunPython(script, input, &ok);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; ok && (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

// Bytes from lower- or upper-case hex text (pairs of digits), and back.
inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline bool PythonHasModule(const char* module) {
  std::string cmd = ztest::Python() + " -c " + ztest::ShellQuote(std::string("import ") + module) + " 2>/dev/null";
  return ztest::RunCommand(cmd) == 0;
}

}  // namespace httptest

// A Python module the oracle needs: on a developer's machine without it the
// test skips; under make.sh test and in CI it fails, so a run that installed
// everything never passes by skipping.
#define HTTP_REQUIRE_PYTHON_MODULE(module)                                                 \
  do {                                                                                     \
    if (!httptest::PythonHasModule(module)) {                                              \
      if (::ztest::PeerProgramRequired()) FAIL() << "python module " module " is missing"; \
      GTEST_SKIP() << "python module " module " is missing (apt-get install python3-...)"; \
    }                                                                                      \
  } while (0)
