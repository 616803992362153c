/*
 * Drives the `zdev bridge --sequential` command for a test. The object owns a temporary home
 * folder from construction to destruction, and each Run starts a new process on it, so successive
 * runs see the same XDG folders. The static builders make the request lines and pass free text
 * through Json; connection ids, type keys, actions and method names go in unescaped.
 */
#include "support/ZBridgeSession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/ZTestSupport.h"

namespace ztest {

BridgeSession::BridgeSession() : home_(MakeTempDir("bridge")) {}

BridgeSession::~BridgeSession() { RemoveTree(home_); }

std::vector<std::string> BridgeSession::Run(const std::vector<std::string>& requests) {
  std::string input = home_ + "/in.txt";
  std::string text;
  for (const std::string& r : requests) text += r + "\n";
  WriteFile(input, text);
  std::string out;
  int rc = RunCommand("XDG_CONFIG_HOME=" + ShellQuote(home_ + "/config") + " XDG_DATA_HOME=" +
                          ShellQuote(home_ + "/data") + " " + ShellQuote(BinaryDir() + "/bin/zdev") +
                          " bridge --sequential < " + ShellQuote(input),
                      &out);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  std::istringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  EXPECT_EQ(lines.size(), requests.size()) << out;
  // Runs after a failed count too: missing answers become empty strings, so indexing by request
  // stays in range.
  lines.resize(requests.size());
  return lines;
}

std::string BridgeSession::Json(const std::string& text) {
  std::string out;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and fall into
  // the control-byte branch. This way UTF-8 text is copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // An escape takes six characters and a terminating zero, so eight bytes are enough.
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string BridgeSession::Save(int id, const std::string& conn, const std::string& type, int port,
                                const std::string& secret, const std::string& target, const std::string& username,
                                const std::string& extra) {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"db.connSave","a":{"id":")" + conn +
         R"(","name":")" + conn + R"(","typeKey":")" + type + R"(","host":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"secret":")" + Json(secret) + R"(","target":")" + Json(target) +
         R"(","username":")" + Json(username) + R"(","extra":")" + Json(extra) + R"("}})";
}

std::string BridgeSession::Execute(int id, const std::string& conn, const std::string& action,
                                   const std::string& statement, const std::string& payload) {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"db.execute","a":{"connId":")" + conn +
         R"(","action":")" + action + R"(","statement":")" + Json(statement) + R"(","payload":")" + Json(payload) +
         R"("}})";
}

std::string BridgeSession::Call(int id, const std::string& method, const std::string& conn,
                                const std::string& subTarget) {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":")" + method + R"(","a":{"connId":")" + conn +
         R"(","subTarget":")" + Json(subTarget) + R"("}})";
}

}  // namespace ztest
