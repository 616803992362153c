// A peer program (usually a Python script of tests/DB/peers) run beside a
// test: it listens on 127.0.0.1 on a port of its own choosing and prints that
// port as its first output line. Stop ends it by its process id and returns
// its exit status, so a peer that saw something wrong can fail the test.
//
//   ztest::PeerProcess peer;
//   ASSERT_TRUE(peer.Start({ztest::Python(), script, "scenario"})) << peer.Error();
//   ... client talks to 127.0.0.1:peer.Port() ...
//   EXPECT_EQ(peer.Stop(), 0);
#pragma once

#include <string>
#include <vector>

namespace ztest {

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts the program and waits (at most 20 s) for its port line.
  bool Start(const std::vector<std::string>& argv);
  int Port() const { return port_; }
  const std::string& Error() const { return error_; }
  // SIGTERM, then the exit status (-1 when it did not exit normally).
  int Stop();

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// The folder of the scripted peers.
std::string PeerScript(const std::string& name);

// Sends SIGTERM to a child and reaps it; one that has not ended after graceMs
// is killed (some servers can lose a TERM that arrives while they set up,
// and a stop must never hang the run). Returns the wait status; *killed says
// whether it took SIGKILL.
int TerminateChild(int pid, int graceMs, bool* killed);

}  // namespace ztest
