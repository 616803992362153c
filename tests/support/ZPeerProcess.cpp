/*
 * Runs a peer as a direct child process, learns its port over a pipe and later ends it by signal.
 * Start leaves the pid for Stop, which clears it once the child is reaped, so the destructor can
 * call Stop again without effect.
 */
#include "support/ZPeerProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/ZTestSupport.h"

namespace ztest {

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(const std::vector<std::string>& argv) {
  int fds[2];
  if (argv.empty() || pipe(fds) != 0) {
    error_ = "pipe failed";
    return false;
  }
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers the child copied from the test process.
    _exit(127);
  }
  // With the parent's write end closed, read sees end of file when the peer dies early.
  close(fds[1]);
  std::string line;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(fds[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    error_ = "peer gave no port: '" + line + "'";
    Stop();
    return false;
  }
  return true;
}

int TerminateChild(int pid, int graceMs, bool* killed) {
  *killed = false;
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // waitpid gives 0 while the child still runs, so with graceMs 30 it is asked at 0, 10 and 20 ms
  // before SIGKILL.
  for (int waited = 0; waited < graceMs && (done = waitpid(pid, &status, WNOHANG)) == 0; waited += 10) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 10);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    *killed = true;
  }
  return status;
}

int PeerProcess::Stop() {
  if (pid_ <= 0) return -1;
  // A peer that does not end on TERM within ten seconds is killed and the
  // stop reported as failed (-1): a stuck peer fails its test, never hangs
  // the run.
  bool killed = false;
  int status = TerminateChild(pid_, 10000, &killed);
  pid_ = -1;
  if (killed) return -1;
  // A peer must catch TERM and exit by itself to give a status; one ended by the signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PeerScript(const std::string& name) { return SourceDir() + "/tests/DB/peers/" + name; }

}  // namespace ztest
