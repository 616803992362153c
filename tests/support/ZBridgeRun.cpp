/*
 * Runs a list of JSON request lines through one `zdev bridge --sequential` process and splits what
 * it prints into answer lines. Small builders make the request texts; the runner joins them into
 * an input file below the home folder, points both XDG folders there too and captures the output.
 * The fixture wraps this with a temporary home and checks the exit status and the answer count.
 */
#include "support/ZBridgeRun.h"

#include <sstream>

#include "support/ZTestSupport.h"

namespace ztest {

std::vector<std::string> RunBridge(const std::string& home, const std::vector<std::string>& requests, int* status,
                                   std::string* output) {
  std::string input = home + "/in.txt";
  std::string text;
  for (const std::string& r : requests) text += r + "\n";
  WriteFile(input, text);
  std::string out;
  int rc = RunCommand("XDG_CONFIG_HOME=" + ShellQuote(home + "/config") + " XDG_DATA_HOME=" +
                          ShellQuote(home + "/data") + " " + ShellQuote(BinaryDir() + "/bin/zdev") +
                          " bridge --sequential < " + ShellQuote(input),
                      &out);
  if (status) *status = rc;
  if (output) *output = out;
  std::vector<std::string> lines;
  std::istringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

// `more` is spliced in after the closing quote of target, so it must bring its own leading comma,
// as in ,"username":"u". Nothing is escaped here: callers pass values already fit for a JSON
// string.
std::string BridgeSave(int id, const std::string& conn, const std::string& type, int port, const std::string& secret,
                       const std::string& target, const std::string& more) {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"db.connSave","a":{"id":")" + conn +
         R"(","name":")" + conn + R"(","typeKey":")" + type + R"(","host":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"secret":")" + secret + R"(","target":")" + target + "\"" + more + "}}";
}

std::string BridgeExecute(int id, const std::string& conn, const std::string& action, const std::string& statement,
                          const std::string& payload) {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"db.execute","a":{"connId":")" + conn +
         R"(","action":")" + action + R"(","statement":")" + statement + R"(","payload":")" + payload + R"("}})";
}

std::string BridgeCall(int id, const std::string& method, const std::string& conn, const std::string& subTarget) {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":")" + method + R"(","a":{"connId":")" + conn +
         R"(","subTarget":")" + subTarget + R"("}})";
}

void BridgeTest::SetUp() { home_ = MakeTempDir("bridge"); }

void BridgeTest::TearDown() { RemoveTree(home_); }

std::vector<std::string> BridgeTest::Run(const std::vector<std::string>& requests) {
  int rc = -1;
  std::string out;
  std::vector<std::string> lines = RunBridge(home_, requests, &rc, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(lines.size(), requests.size()) << out;
  // EXPECT_EQ does not end the test, so a short list is padded with empty strings; a caller can
  // then index one answer per request.
  lines.resize(requests.size());
  return lines;
}

}  // namespace ztest
