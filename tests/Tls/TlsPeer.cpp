/*
 * Gives the TLS tests their surroundings: shell commands, a certificate folder, server child
 * processes and a coroutine to run a client in. Start picks a port, forks the server and waits for
 * its ready text; what the child prints gathers in seen_, which WaitOutput and Wait fill. Stop
 * ends the child and closes both pipes, and Wait finishes through it. Start overwrites the pid and
 * pipe ends, so a running server has to be stopped before the object is started again.
 */
#include "TlsPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include <cstring>

#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"

namespace tlstest {

// Returns the exit status, or -1 when the shell cannot be started or ends by a signal. The added
// redirect binds to the last command of cmd alone: in "a | b" the error text of a goes to the
// test's own stderr and not into out.
int Sh(const std::string& cmd, std::string* out) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int status = pclose(f);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The PKI is shared by the test processes of one build (ctest runs each
// test in a process of its own; making it takes seconds): it is made under a
// lock in the build folder, one folder per day (its OCSP responses are valid
// for seven). A new day's folder is made beside the old one, never over it,
// so a test process still using yesterday's is not pulled from under.
const std::string& Pki() {
  // The static runs this once per process and keeps a failure too: after a failed script each
  // later call gives the empty string, and PkiFile gives paths like "/int.pem".
  static std::string dir = [] {
    std::string root = std::string(ZTEST_BINARY_DIR) + "/tls-test-pki";
    // Whole days since 1970 in UTC: a time of 1000000000 gives pki-11574.
    std::string d = root + "/pki-" + std::to_string(time(nullptr) / 86400);
    std::string script = std::string(ZTEST_SOURCE_DIR) + "/tests/X509/mkpki.sh";
    std::string out;
    // The shell holds the lock through descriptor 9 until it exits, so a second process waits and
    // then finds the .ready file. That file is made only after the script succeeds; a folder left
    // half made has none and is built again.
    std::string cmd = "mkdir -p " + root + " && exec 9>" + root + "/lock && flock 9 && "
                      "if [ ! -e " + d + ".ready ]; then "
                      "rm -rf " + d + " && OCSP_PORT=24439 bash " + script + " " + d +
                      " >/dev/null && touch " + d + ".ready; fi";
    if (Sh(cmd, &out) != 0) {
      fprintf(stderr, "mkpki.sh failed: %s\n", out.c_str());
      return std::string();
    }
    return d;
  }();
  return dir;
}

std::string PkiFile(const std::string& name) { return Pki() + "/" + name; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to choose one, and getsockname reads which. A result of 0
  // means the bind failed.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return 0;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool ServerProcess::Start(std::vector<std::string> argv, const std::string& ready,
                          const std::string& workDir) {
  // The port is free when FreePort returns, but any other process (a test
  // running beside this one, a connection taking it as its local port) may
  // bind it before the server does: a server of ours that ends before it is
  // ready is started again on another port, whatever words it used.
  bool ourPort = false;
  for (const auto& a : argv) ourPort = ourPort || a.find("{port}") != std::string::npos;
  for (int attempt = 0; attempt < 3; attempt++) {
    port_ = FreePort();
    std::vector<std::string> args = argv;
    for (auto& a : args) {
      size_t at = a.find("{port}");
      if (at != std::string::npos) a.replace(at, 6, std::to_string(port_));
    }
    int inPipe[2], outPipe[2];
    // Close-on-exec keeps the parent's ends out of the server, which would otherwise hold the
    // write end of its own input and never see it close. The copies dup2 makes on 0, 1 and 2
    // survive exec.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      dup2(outPipe[1], 2);
      if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
      cargs.push_back(nullptr);
      execvp(cargs[0], cargs.data());
      _exit(127);
    }
    close(inPipe[0]);
    // While the parent kept this write end open, read on out_ would never report end of file, and
    // ended_ and Wait depend on that.
    close(outPipe[1]);
    pid_ = pid;
    in_ = inPipe[1];
    out_ = outPipe[0];
    seen_.clear();
    ended_ = false;
    if (WaitOutput(ready, 20000)) {
      // With ready text "\n" the first line is the port: atoi reads "40123\n" as 40123, and that
      // replaces the number from FreePort.
      if (ready == "\n") port_ = atoi(seen_.c_str());
      return true;
    }
    bool again = seen_.find("in use") != std::string::npos || (ourPort && ended_);
    fprintf(stderr, "server did not start: %s\n", seen_.c_str());
    Stop();
    if (!again) return false;
  }
  return false;
}

void ServerProcess::SendInput(const std::string& text) {
  if (in_ >= 0) (void)!write(in_, text.data(), text.size());
}

std::string ServerProcess::Output() {
  // The text is one no server is expected to print, so the zero timeout drains what the pipe holds
  // now and returns at the first empty poll.
  WaitOutput("\x01\x02never", 0);
  return seen_;
}

bool ServerProcess::WaitOutput(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The search covers all output since Start, so a text that already appeared once is found at
    // once the second time.
    if (seen_.find(text) != std::string::npos) return true;
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // A negative timeout would make poll wait without limit; 0 still takes what is ready.
    if (left < 0) left = 0;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r <= 0) return seen_.find(text) != std::string::npos;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      ended_ = n == 0;
      return seen_.find(text) != std::string::npos;
    }
    seen_.append(buf, static_cast<size_t>(n));
  }
}

int ServerProcess::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out_ >= 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      // The pid is reaped and may be reused by the system, so it is cleared before Stop, which
      // would signal it.
      pid_ = -1;
      Stop();
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    seen_.append(buf, static_cast<size_t>(n));
  }
  Stop();
  return -1;
}

// May be called again: pid_, in_ and out_ go to -1, so the destructor after an explicit Stop does
// nothing. seen_ is kept, and Output still returns it.
void ServerProcess::Stop() {
  if (pid_ > 0) {
    // A server that loses the TERM (tinyproxy can, when it arrives as it
    // enters its loop) is killed after five seconds rather than waited for.
    bool killed = false;
    ztest::TerminateChild(pid_, 5000, &killed);
    pid_ = -1;
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
}

bool StartSServer(ServerProcess* s, const std::string& leaf, const std::vector<std::string>& extra,
                  const std::string& workDir) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}",
                                    "-cert", PkiFile(leaf + ".pem"), "-key",
                                    PkiFile(leaf + ".key"), "-cert_chain", PkiFile("int.pem"),
                                    "-tls1_3"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return s->Start(argv, "ACCEPT", workDir);
}

bool StartSelfSignedSServer(ServerProcess* s, const std::string& dir) {
  if (Sh("cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
         " -keyout s.key -out s.pem -subj /CN=nobody.example -days 2") != 0)
    return false;
  return s->Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", dir + "/s.pem", "-key",
                   dir + "/s.key", "-tls1_3", "-www"},
                  "ACCEPT");
}

void RunInCoroutine(const std::function<void(zulvar::ZEventLoop*)>& body) {
  zulvar::ZEventLoop loop;
  zulvar::ZScheduler sched(&loop);
  struct Ctx {
    const std::function<void(zulvar::ZEventLoop*)>* body;
    zulvar::ZEventLoop* loop;
  } ctx{&body, &loop};
  sched.Spawn(
      [](void* p) -> uint64_t {
        auto* c = static_cast<Ctx*>(p);
        (*c->body)(c->loop);
        // Ends loop.Run below once body has returned; ctx, loop and sched live on this stack until
        // then.
        c->loop->Stop();
        return 0;
      },
      &ctx, 1 << 20);
  loop.Run();
}

static std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> v;
  // Digits are taken in pairs and a last odd one is dropped: "0aff3" gives 0a ff.
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

bool StartBasicAuthTinyproxy(ServerProcess* proxy, const std::string& confDir) {
  std::string conf = confDir + "/tp.conf";
  // Start fills in the port inside the shell text, so the file is written anew for each attempt.
  // exec puts tinyproxy in the shell's place, so Stop signals the proxy itself.
  return proxy->Start({"sh", "-c",
                       "printf 'Port {port}\\nListen 127.0.0.1\\nAllow 127.0.0.1\\n"
                       "BasicAuth user secret\\nLogLevel Info\\n' > " + conf +
                           " && exec tinyproxy -d -c " + conf + " 2>&1"},
                      "Accepting connections");
}

std::string HexOf(const uint8_t* p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The key's fields from its PEM file, read by python3-cryptography.
bool LoadClientKey(const std::string& pem, zulvar::ZTlsClientKey* key) {
  std::string out;
  // Prints the key type (1 RSA, 2 P-256, 3 another curve, 4 Ed25519) and its hex fields. Numbers
  // are padded to a fixed width, so leading zeros stay: a 2048-bit modulus takes (2048 + 7) // 8 =
  // 256 bytes, and the exponent 65537 becomes 010001. An EC public key is x then y with no 04 in
  // front.
  std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519\n"
      "k = s.load_pem_private_key(open(sys.argv[1],'rb').read(), None)\n"
      "h = lambda i, n: i.to_bytes(n, 'big').hex()\n"
      "if isinstance(k, rsa.RSAPrivateKey):\n"
      "  p = k.private_numbers(); n = (p.public_numbers.n.bit_length() + 7) // 8\n"
      "  print(1, h(p.public_numbers.n, n), h(p.public_numbers.e, 3), h(p.d, n))\n"
      "elif isinstance(k, ec.EllipticCurvePrivateKey):\n"
      "  w = k.curve.key_size // 8; p = k.private_numbers()\n"
      "  print(2 if w == 32 else 3, h(p.private_value, w), h(p.public_numbers.x, w) + h(p.public_numbers.y, w))\n"
      "else:\n"
      "  r = k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()).hex()\n"
      "  u = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex()\n"
      "  print(4, r, u)\n";
  ztest::TempDir dir("ckey");
  std::string path = dir.path() + "/k.py";
  FILE* f = fopen(path.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  if (tlstest::Sh("/usr/bin/python3 " + path + " " + pem, &out) != 0) return false;
  std::istringstream in(out);
  // Stays 0 when nothing can be read, and then the function returns false. Types 2 to 4 print two
  // fields, so c stays empty for them.
  int type = 0;
  std::string a, b, c;
  in >> type >> a >> b >> c;
  key->Init();
  key->keyType = type;
  if (type == 1) {
    auto n = Unhex(a), e = Unhex(b), d = Unhex(c);
    memcpy(key->modulus, n.data(), n.size());
    key->modulusLength = int(n.size());
    memcpy(key->publicExponent, e.data(), e.size());
    key->publicExponentLength = int(e.size());
    memcpy(key->privateExponent, d.data(), d.size());
    key->privateExponentLength = int(d.size());
  } else if (type == 2 || type == 3) {
    auto d = Unhex(a), q = Unhex(b);
    memcpy(key->ecPrivateKey, d.data(), d.size());
    memcpy(key->ecPublicKey, q.data(), q.size());
  } else if (type == 4) {
    auto r = Unhex(a), u = Unhex(b);
    memcpy(key->ed25519SigningKey, r.data(), 32);
    memcpy(key->ed25519SigningKey + 32, u.data(), 32);
    memcpy(key->ed25519PublicKey, u.data(), 32);
  }
  return type >= 1 && type <= 4;
}

std::string DerOfPem(const std::string& pemFile) {
  std::string out;
  // xxd breaks its hex into lines and tr joins them, since Unhex takes pairs and would trip over a
  // line end. A file openssl cannot read gives an empty string.
  tlstest::Sh("openssl x509 -in " + pemFile + " -outform DER | xxd -p | tr -d '\\n'", &out);
  auto v = Unhex(out);
  return std::string(v.begin(), v.end());
}

std::string SpkiPin(const std::string& leaf) {
  std::string out;
  Sh("openssl x509 -in " + PkiFile(leaf + ".pem") +
         " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64",
     &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tlstest
