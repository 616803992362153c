// What the `zdev` tests share: running the command, and the two scripted
// answers the `zdev fetch` and `zdev http` tests both put it through.
#pragma once

#include <string>

#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

namespace zdevtest {

// Runs `zdev SUBCOMMAND ARGS` through the shell (ARGS may redirect); its exit
// code, with what it printed in *out.
inline int RunZdev(const std::string& subcommand, const std::string& args, std::string* out) {
  return ztest::RunCommand(ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " " + subcommand + " " + args, out);
}

// A self-signed P-256 certificate for 127.0.0.1 (s.pem) and its key (s.key)
// in dir, made by openssl; false when openssl failed.
inline bool MakeServerCert(const std::string& dir) {
  return ztest::RunCommand("cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                           " -keyout s.key -out s.pem -subj /CN=fetch.test -addext subjectAltName=IP:127.0.0.1"
                           " -days 2 2>&1",
                           nullptr) == 0;
}

// Reads a request head and the body "abc", answers 201 with X-Id: 7 and the
// chunked body "Wikipedia" (one chunk with an extension), then expects the
// client to close.
inline void ScriptChunkedCreated(ztest::ScriptedPeer& peer) {
  peer.ExpectUntil("\r\n\r\n")
      .Expect("abc")
      .Send("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nX-Id: 7\r\n\r\n"
            "4\r\nWiki\r\n5;e=1\r\npedia\r\n0\r\n\r\n")
      .ExpectClose();
}

// Reads a request head, announces 9 body bytes, sends 3 and closes.
inline void ScriptCutBody(ztest::ScriptedPeer& peer) {
  peer.ExpectUntil("\r\n\r\n").Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc").Close();
}

}  // namespace zdevtest
