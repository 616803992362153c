/*
 * Starts a peer script through a shell pipe, keeps its first line as the port and hands later
 * lines to the test. Callers must close their client connections before Lines() or destruction,
 * since both read until the script ends its output.
 */
#include "support/ZPeerPipe.h"

#include <cstdlib>

#include "support/ZTestSupport.h"

namespace ztest {

PeerPipe::PeerPipe(const std::string& script, const std::string& args) {
  std::string cmd = Python() + " " + ShellQuote(SourceDir() + "/tests/DB/peers/" + script) + " " + args;
  pipe_ = popen(cmd.c_str(), "r");
  std::string first = ReadLine();
  port_ = first.empty() ? 0 : std::atoi(first.c_str());
}

PeerPipe::~PeerPipe() {
  // Draining first lets the script finish its writes, as pclose waits for it to exit.
  if (!eof_) Lines();
  if (pipe_) pclose(pipe_);
}

std::vector<std::string> PeerPipe::Lines() {
  std::vector<std::string> lines;
  // Blank lines are skipped; only end of file stops the loop.
  for (std::string line = ReadLine(); !line.empty() || !eof_; line = ReadLine()) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string PeerPipe::ReadLine() {
  std::string line;
  if (!pipe_) {
    eof_ = true;
    return line;
  }
  int c;
  while ((c = fgetc(pipe_)) != EOF && c != '\n') line += static_cast<char>(c);
  if (c == EOF) eof_ = true;
  return line;
}

}  // namespace ztest
