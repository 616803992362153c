// Helpers shared by the unit tests. Tests may use the C++ standard library
// freely; the product code never does this.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ztest {

// A fresh folder under the temporary folder, removed by RemoveTree.
std::string MakeTempDir(const char* tag);

// Removes a folder and everything under it (never follows links).
void RemoveTree(const std::string& path);

// A fresh temporary folder for one test, removed at the end.
class TempDir {
 public:
  explicit TempDir(const char* tag = "test") : path_(MakeTempDir(tag)) {}
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command, captures its standard output into *out (when given)
// and returns its exit status (-1 when it could not be run).
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// Quotes a text for use as one word in a shell command.
std::string ShellQuote(const std::string& s);

// Whole-file helpers for fixtures.
bool WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

void CopyFile(const std::string& from, const std::string& to);
bool FileExists(const std::string& path);

// Where checked-in fixtures and built programs are.
inline std::string SourceDir() { return ZTEST_SOURCE_DIR; }
inline std::string BinaryDir() { return ZTEST_BINARY_DIR; }
inline std::string Python() { return ZTEST_PYTHON; }

// The published test vectors: $ZULVAR_VECTORS_DIR when set, else
// shared/vectors beside the checkout. Tests only read them: an oracle's
// output goes to the test's own temporary folder.
std::string VectorsRoot();
// VectorsRoot()/SUB when it holds PROBE; otherwise the test fails naming
// the folder it looked in, and the answer is empty.
std::string VectorsFolder(const std::string& sub, const std::string& probe);

// Whether a program is on the PATH.
bool HaveProgram(const std::string& name);
// Whether a missing tool, Python module or peer program fails the test
// rather than skipping it: under make.sh test, which installs them all
// (ZULVAR_REQUIRE_TOOLS, and ZULVAR_REQUIRE_LAB once the lab is up), and in
// CI (CI set), so a run that should have everything never passes by
// skipping. Alone on a developer's machine such a test skips.
bool PeerProgramRequired();

// A test script of the source tree, e.g. TestScript("SQLite/damage_oracle.py").
std::string TestScript(const std::string& relative);
// Runs a Python script with /usr/bin/python3; its standard output and error
// go to *out. Returns the exit status (-1 when it could not be run).
int RunPython(const std::string& script, const std::vector<std::string>& args, std::string* out = nullptr);
// The same for a program given as text (python3 -c).
int RunPythonCode(const std::string& code, std::string* out = nullptr);

// Whether this build runs under AddressSanitizer (the sanitizer pass).
constexpr bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// The rounds of a long seeded or stress test: all of them in the optimised
// pass, a quarter (at least one) under the sanitizers, which run each round
// several times slower. The first rounds reach the same code as the last, and
// the optimised pass still runs every seed.
constexpr int Rounds(int n) { return UnderSanitizer() ? (n / 4 > 0 ? n / 4 : 1) : n; }

}  // namespace ztest

// Skips the test when a peer program is missing on a developer's machine;
// fails it in CI.
#define ZTEST_REQUIRE_PROGRAM(name)                                                \
  do {                                                                             \
    if (!::ztest::HaveProgram(name)) {                                             \
      if (::ztest::PeerProgramRequired()) FAIL() << (name) << " is missing in CI"; \
      GTEST_SKIP() << (name) << " is not installed";                               \
    }                                                                              \
  } while (0)

// The same for Python modules of Debian's python3 ("PIL", "PIL, numpy"):
// skipped on a developer's machine without them, failed in CI.
#define ZTEST_REQUIRE_PYTHON_MODULES(modules)                                                \
  do {                                                                                       \
    if (::ztest::RunPythonCode(std::string("import ") + (modules)) != 0) {                   \
      if (::ztest::PeerProgramRequired()) FAIL() << "python3 " << (modules) << " missing in CI"; \
      GTEST_SKIP() << "python3 " << (modules) << " is not installed";                        \
    }                                                                                        \
  } while (0)
