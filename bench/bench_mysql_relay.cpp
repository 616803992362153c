// One MySQL request (connect, login, `SELECT 1`) through a relay that keeps
// the small-packet delay, as ssh port forwarding and socat with its defaults
// do, beside the same request straight to the server; and the mariadb
// client's whole process on both ways, as the figure ours is held against
// (its process start is in both of its figures, so the difference between
// them is what the relay costs it). A relay holds a small answer while an
// earlier one is unacknowledged, so a client that delays its
// acknowledgements waits for its own timer on every request.
//
// Needs the lab's MariaDB (tools/peers/lab.sh start mariadb; source its env).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "ZClasses/DB/SqlServers/ZMySQL.h"

using namespace zulvar;

namespace {

int LabPort() {
  const char* v = std::getenv("ZULVAR_LAB_MARIADB_PORT");
  return v ? std::atoi(v) : 0;
}

// Copies one direction until either side ends, then ends both.
void Pump(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) break;
      off += w;
    }
    if (off < n) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

// A TCP relay on 127.0.0.1 to the server's port, each accepted connection
// relayed both ways with blocking reads and writes and no TCP_NODELAY on
// either side.
class Relay {
 public:
  explicit Relay(int serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  void Accept() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) break;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(serverPort_));
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::thread([client, server] {
        std::thread back([client, server] { Pump(server, client); });
        Pump(client, server);
        back.join();
        ::close(client);
        ::close(server);
      }).detach();
    }
  }

  int serverPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
};

// To the given port; else through a relay of ours or straight to the lab's
// server.
void SelectOne(benchmark::State& state, bool relayed, int given = 0) {
  const int port = LabPort();
  if (!port) return state.SkipWithError("ZULVAR_LAB_MARIADB_PORT not set");
  Relay relay(port);
  if (relayed && !relay.Port()) return state.SkipWithError("relay failed");
  const uint16_t to = static_cast<uint16_t>(given ? given : relayed ? relay.Port() : port);
  for (auto _ : state) {
    ZMySQL client;
    if (!client.Connect("127.0.0.1", to, "zt", "zpw", "ztest", 5000)) return state.SkipWithError("connect failed");
    ZMySQLResult result;
    if (!client.Query("SELECT 1", &result) || result.RowCount() != 1) return state.SkipWithError("query failed");
  }
}

// ZULVAR_BENCH_MYSQL_PORT names a relay of one's own to the lab's server
// (ssh -N -L, socat with its defaults) for the two benchmarks on it.
int GivenPort() {
  const char* v = std::getenv("ZULVAR_BENCH_MYSQL_PORT");
  return v ? std::atoi(v) : 0;
}

void MariaDbSelectOneThroughRelay(benchmark::State& state) { SelectOne(state, true); }
void MariaDbSelectOneDirect(benchmark::State& state) { SelectOne(state, false); }
BENCHMARK(MariaDbSelectOneThroughRelay)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(MariaDbSelectOneDirect)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void CliSelectOne(benchmark::State& state, bool relayed, int given = 0) {
  const int port = LabPort();
  if (!port) return state.SkipWithError("ZULVAR_LAB_MARIADB_PORT not set");
  Relay relay(port);
  if (relayed && !relay.Port()) return state.SkipWithError("relay failed");
  const std::string command = "mariadb --no-defaults -h127.0.0.1 -P" +
                              std::to_string(given ? given : relayed ? relay.Port() : port) +
                              " -uzt -pzpw -D ztest -N -B -e 'SELECT 1' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("mariadb client failed");
  }
}

void MariaDbClientSelectOneThroughRelay(benchmark::State& state) { CliSelectOne(state, true); }
void MariaDbClientSelectOneDirect(benchmark::State& state) { CliSelectOne(state, false); }
BENCHMARK(MariaDbClientSelectOneThroughRelay)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(MariaDbClientSelectOneDirect)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void MariaDbSelectOneThroughGivenPort(benchmark::State& state) {
  if (!GivenPort()) return state.SkipWithError("ZULVAR_BENCH_MYSQL_PORT not set");
  SelectOne(state, false, GivenPort());
}
void MariaDbClientSelectOneThroughGivenPort(benchmark::State& state) {
  if (!GivenPort()) return state.SkipWithError("ZULVAR_BENCH_MYSQL_PORT not set");
  CliSelectOne(state, false, GivenPort());
}
BENCHMARK(MariaDbSelectOneThroughGivenPort)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(MariaDbClientSelectOneThroughGivenPort)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
