// Drives `zdev bridge --sequential` for end-to-end tests: a fresh
// application folder, requests sent one at a time (each answer awaited), one
// answer line per request.
//
//   ztest::BridgeSession s;
//   auto a = s.Run({s.Save(1, "c1", "etcd", port, "", ""), s.Call(2, "db.testConn", "c1")});
#pragma once

#include <string>
#include <vector>

namespace ztest {

class BridgeSession {
 public:
  BridgeSession();
  ~BridgeSession();
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  // The answers, one per request (missing answers are empty strings and fail
  // the calling test).
  std::vector<std::string> Run(const std::vector<std::string>& requests);

  // db.connSave of a connection with an explicit id on 127.0.0.1. Texts are
  // placed in JSON as they are: keep them free of quotes and backslashes.
  static std::string Save(int id, const std::string& conn, const std::string& type, int port,
                          const std::string& secret, const std::string& target, const std::string& username = "",
                          const std::string& extra = "");
  static std::string Execute(int id, const std::string& conn, const std::string& action,
                             const std::string& statement, const std::string& payload = "");
  // db.explore / db.testConn / any method taking a connection id.
  static std::string Call(int id, const std::string& method, const std::string& conn,
                          const std::string& subTarget = "");
  // A JSON string body with quotes, backslashes and control bytes escaped.
  static std::string Json(const std::string& text);

  const std::string& Home() const { return home_; }

 private:
  std::string home_;
};

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace ztest
