// End-to-end tests through `zdev bridge --sequential`: requests in, one
// answer line per request out, with the store kept under a test folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ztest {

// Runs the requests through one bridge process with XDG folders under home;
// *status receives the exit status. One output line per answer.
std::vector<std::string> RunBridge(const std::string& home, const std::vector<std::string>& requests,
                                   int* status, std::string* output);

// Request texts of the bridge's connection, execute and call methods.
std::string BridgeSave(int id, const std::string& conn, const std::string& type, int port,
                       const std::string& secret, const std::string& target, const std::string& more = "");
std::string BridgeExecute(int id, const std::string& conn, const std::string& action, const std::string& statement,
                          const std::string& payload = "");
std::string BridgeCall(int id, const std::string& method, const std::string& conn,
                       const std::string& subTarget = "");

// A fixture with a fresh home folder per test and Run, which expects a
// clean exit and one answer per request.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::vector<std::string> Run(const std::vector<std::string>& requests);

  std::string home_;
};

}  // namespace ztest
