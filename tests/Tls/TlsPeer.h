// Helpers of the TLS client tests: the test PKI (made once per process by
// tests/X509/mkpki.sh), a server process on 127.0.0.1 (openssl s_server or
// the scripted server) started on a free port and awaited by its ready line,
// stopped by pid, and a client run inside a coroutine of a private loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ZClasses/Tls/ZTlsClient.h"

namespace tlstest {

// The PKI folder; empty when the script failed (openssl missing).
const std::string& Pki();
std::string PkiFile(const std::string& name);
std::string ReadFile(const std::string& path);
int Sh(const std::string& cmd, std::string* out = nullptr);
int FreePort();

// A server process. Its standard input is a pipe (s_server's commands), its
// output is read until the ready text appears.
class ServerProcess {
 public:
  ~ServerProcess() { Stop(); }
  // argv[0] is run from PATH; "{port}" in any argument becomes the port.
  bool Start(std::vector<std::string> argv, const std::string& ready,
             const std::string& workDir = "");
  int Port() const { return port_; }
  void SendInput(const std::string& text);
  // A peer that prints its port as its first line (ready text "\n"): the
  // port is taken from it.
  // Waits (at most timeoutMs) for the process to end by itself (its output
  // reaches end of file); its exit status, or -1 (then it is killed).
  int Wait(int timeoutMs);
  // Output seen so far (and what is ready to be read now).
  std::string Output();
  // Waits (at most timeoutMs) until the output holds text.
  bool WaitOutput(const std::string& text, int timeoutMs);
  void Stop();

 private:
  int pid_ = -1;
  int port_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
  // The output reached its end (the server has gone).
  bool ended_ = false;
};

// An s_server for TLS 1.3 on a free port with the given leaf ("leaf-p256")
// and extra options; the intermediate is sent as its chain.
bool StartSServer(ServerProcess* s, const std::string& leaf, const std::vector<std::string>& extra,
                  const std::string& workDir = "");
// An s_server -www for TLS 1.3 on a free port with a self-signed P-256
// certificate for "nobody.example" (made by openssl in dir): a server no
// anchor of the test PKI vouches for.
bool StartSelfSignedSServer(ServerProcess* s, const std::string& dir);

// Runs body inside a coroutine of a fresh loop and scheduler.
void RunInCoroutine(const std::function<void(zulvar::ZEventLoop*)>& body);

// Connects a client to localhost:port (the root of the PKI as anchor unless
// configure says otherwise). The client is deleted after check runs.
struct ConnectResult {
  bool ok = false;
  int errorCode = 0;
};

// A private key's fields from its PEM file (read by python3-cryptography)
// into a client key record.
bool LoadClientKey(const std::string& pemFile, zulvar::ZTlsClientKey* key);
// The DER bytes of a PEM certificate file.
std::string DerOfPem(const std::string& pemFile);
// The base64 SHA-256 of the test PKI's certificate <leaf>.pem's public key
// (SubjectPublicKeyInfo), computed by openssl: the form of a public-key pin.
std::string SpkiPin(const std::string& leaf);
std::string HexOf(const uint8_t* p, int n);

// The lab's proxies a client reaches a server through: the variable that
// holds each one's port, and its kind.
struct LabProxy {
  const char* var;
  int kind;  // 0 CONNECT, 4 SOCKS4, 40 SOCKS4a, 5 SOCKS5, 55 SOCKS5 with user
};
inline constexpr LabProxy kLabProxies[] = {{"ZULVAR_LAB_TINYPROXY_PORT", 0},
                                          {"ZULVAR_LAB_MICROSOCKS_PORT", 5},
                                          {"ZULVAR_LAB_MICROSOCKS_AUTH_PORT", 55},
                                          {"ZULVAR_LAB_DANTE_PORT", 4},
                                          {"ZULVAR_LAB_SSHSOCKS_PORT", 40}};

// tinyproxy on a free port of 127.0.0.1 asking for Basic authentication as
// user "user", password "secret" (its configuration is written into confDir);
// returns once it accepts connections.
bool StartBasicAuthTinyproxy(ServerProcess* proxy, const std::string& confDir);

}  // namespace tlstest
