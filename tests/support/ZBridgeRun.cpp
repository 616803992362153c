#include "support/ZBridgeRun.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/ZTestSupport.h"

namespace ztest {

std::vector<std::string> RunBridge(const std::string& home, const std::vector<std::string>& requests) {
  std::string input = home + "/in.txt";
  std::string text;
  for (const std::string& r : requests) text += r + "\n";
  WriteFile(input, text);
  std::string out;
  int rc = RunCommand("XDG_CONFIG_HOME=" + ShellQuote(home + "/config") + " XDG_DATA_HOME=" +
                          ShellQuote(home + "/data") + " " + ShellQuote(BinaryDir() + "/bin/zdev") +
                          " bridge --sequential < " + ShellQuote(input),
                      &out);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  std::istringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  EXPECT_EQ(lines.size(), requests.size()) << out;
  lines.resize(requests.size());
  return lines;
}

}  // namespace ztest
