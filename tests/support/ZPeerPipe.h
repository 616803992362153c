// A Python peer script (tests/DB/peers/) run in the background: its first
// output line is the port it listens on, every further line is a report of
// what it received. Lines() reads to the end (the peer exits once its
// clients closed).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ztest {

class PeerPipe {
 public:
  explicit PeerPipe(const std::string& script, const std::string& args = "");
  ~PeerPipe();
  PeerPipe(const PeerPipe&) = delete;
  PeerPipe& operator=(const PeerPipe&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Lines();

 private:
  std::string ReadLine();
  FILE* pipe_ = nullptr;
  int port_ = 0;
  bool eof_ = false;
};

}  // namespace ztest
