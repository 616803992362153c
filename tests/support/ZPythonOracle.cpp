/*
 * Hands test inputs to a Python script through a temporary folder and collects its printed lines,
 * with hex conversion for passing binary data as text. The folder is gone before the lines are
 * split, since the output is already in memory.
 */
#include "support/ZPythonOracle.h"

#include <sstream>

#include "support/ZTestSupport.h"

namespace ztest {

bool RunPythonOracle(const std::string& script, const std::vector<std::string>& inputs,
                     std::vector<std::string>* lines) {
  lines->clear();
  std::string dir = MakeTempDir("pyoracle");
  if (dir.empty()) return false;
  std::string text;
  // An input that holds a newline reaches the script as several lines.
  for (const std::string& in : inputs) text += in + "\n";
  std::string out;
  int rc = -1;
  if (WriteFile(dir + "/in.txt", text) && WriteFile(dir + "/oracle.py", script)) {
    rc = RunCommand(Python() + " " + ShellQuote(dir + "/oracle.py") + " " + ShellQuote(dir + "/in.txt") + " 2>&1",
                    &out);
  }
  RemoveTree(dir);
  std::istringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines->push_back(l);
  return rc == 0;
}

std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // Unsigned, so the shift stays within 0 to 15: byte 175 gives 10 and 15, "af".
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::vector<uint8_t> BytesOfHex(const std::string& hex) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::vector<uint8_t> b;
  // "4fa" gives one byte, 4 << 4 | 15 = 79; a character that is no hex digit counts as 0.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(v(hex[i]) << 4 | v(hex[i + 1])));
  return b;
}

}  // namespace ztest
