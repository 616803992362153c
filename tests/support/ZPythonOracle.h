// The Python oracle of the tests that compare with a Python library: the
// script reads its inputs, one per line, from the file named by sys.argv[1]
// and prints one answer line per input (or whatever lines it was written to
// print). /usr/bin/python3 runs it, so Debian's python3-* packages are seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ztest {

// The script's output lines; false (with the output in *lines, for the
// failure message) when it could not be run or exited non-zero.
bool RunPythonOracle(const std::string& script, const std::vector<std::string>& inputs,
                     std::vector<std::string>* lines);

// Lower-case hex of bytes, and back (an odd last digit is ignored).
std::string HexOf(const std::string& bytes);
std::vector<uint8_t> BytesOfHex(const std::string& hex);

}  // namespace ztest
