// Helpers shared by the unit tests. Tests may use the C++ standard library
// freely; the product code never does this.
#pragma once

#include <string>
#include <vector>

namespace ztest {

// A fresh folder under the temporary folder, removed by RemoveTree.
std::string MakeTempDir(const char* tag);

// Removes a folder and everything under it (never follows links).
void RemoveTree(const std::string& path);

// Runs a shell command, captures its standard output into *out (when given)
// and returns its exit status (-1 when it could not be run).
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// Quotes a text for use as one word in a shell command.
std::string ShellQuote(const std::string& s);

// Whole-file helpers for fixtures.
bool WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// Where checked-in fixtures and built programs are.
inline std::string SourceDir() { return ZTEST_SOURCE_DIR; }
inline std::string BinaryDir() { return ZTEST_BINARY_DIR; }
inline std::string Python() { return ZTEST_PYTHON; }

}  // namespace ztest
