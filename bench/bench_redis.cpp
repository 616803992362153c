// ZRedis against redis-benchmark and redis-cli on the lab's redis-server:
// 100,000 SET and GET one at a time (redis-benchmark -c 1 -P 1, same key and
// value shape) and one LRANGE of a 1,000,000-element list (redis-cli).
//
//   tools/peers/lab.sh start redis && source build/lab/env
//   build/bench/bench/bench_redis
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZClasses/DB/Redis/ZRedis.h"

using namespace zulvar;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Returns the command's standard output. If the pipe can't be opened the result is empty, which
// PeerRate then reads as a rate of 0.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// requests per second redis-benchmark reports for one test ("SET", "GET").
double PeerRate(const std::string& csv, const char* test) {
  // The key runs up to the opening quote of the next field, so atof starts on the digits and stops
  // at the closing quote: a row starting "SET","51234.00" gives 51234. A test that is not in the
  // output gives 0.
  std::string key = std::string("\"") + test + "\",\"";
  size_t at = csv.find(key);
  return at == std::string::npos ? 0 : std::atof(csv.c_str() + at + key.size());
}

}  // namespace

int main() {
  const char* portText = std::getenv("ZULVAR_LAB_REDIS_PORT");
  const char* pw = std::getenv("ZULVAR_LAB_REDIS_PASSWORD");
  if (!portText || !pw) {
    std::fprintf(stderr, "start the lab first: tools/peers/lab.sh start redis && source build/lab/env\n");
    return 2;
  }
  int port = std::atoi(portText);
  // Has to stay equal to the -n passed to redis-benchmark below, just as the three-byte value
  // matches its -d 3.
  const int n = 100000;
  ZRedis client;
  ZString password(pw);
  if (!client.Connect(ZString("127.0.0.1"), port, 5000) || !client.Auth(password)) {
    std::fprintf(stderr, "connect: %s\n", client.LastError().Data());
    return 1;
  }
  ZString key("key:__rand_int__"), value("xxx");
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) client.Set(key, value);
  double setRate = n / Seconds(t0);
  // The SET loop has already stored the key, so these reads ask for an existing value.
  t0 = Clock::now();
  for (int i = 0; i < n; i++) client.Get(key);
  double getRate = n / Seconds(t0);

  std::string csv = Run("redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -a " + pw +
                        " -c 1 -P 1 -n 100000 -d 3 -t set,get --csv 2>/dev/null");
  double peerSet = PeerRate(csv, "SET"), peerGet = PeerRate(csv, "GET");
  std::printf("SET  ZRedis %9.0f/s  redis-benchmark %9.0f/s  ratio %.2f\n", setRate, peerSet,
              peerSet > 0 ? setRate / peerSet : 0);
  std::printf("GET  ZRedis %9.0f/s  redis-benchmark %9.0f/s  ratio %.2f\n", getRate, peerGet,
              peerGet > 0 ? getRate / peerGet : 0);

  // The list is built inside the server in one call. DEL comes first because RPUSH would otherwise
  // append to a list left by an earlier run.
  ZString script("redis.call('DEL', KEYS[1]) for i = 1, 1000000 do redis.call('RPUSH', KEYS[1], i) end return 1");
  // The "1" is EVAL's key count, which makes bench:list KEYS[1].
  ZString args[3] = {script, ZString("1"), ZString("bench:list")};
  ZRedisReply::Delete(client.Command("EVAL", args, 3));
  ZString range[3] = {ZString("bench:list"), ZString("0"), ZString("-1")};
  t0 = Clock::now();
  ZRedisReply* all = client.Command("LRANGE", range, 3);
  double ours = Seconds(t0);
  // Read before the reply is deleted; -1 marks a null reply.
  int count = all ? all->count : -1;
  ZRedisReply::Delete(all);
  t0 = Clock::now();
  // This time also includes starting the shell and redis-cli, and connecting.
  Run("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " -a " + pw +
      " --no-auth-warning LRANGE bench:list 0 -1 > /dev/null");
  double peer = Seconds(t0);
  // These are times, not rates, so the division is turned round: 0.5 s against 1.0 s prints 2.00,
  // and above 1 still means ZRedis was faster.
  std::printf("LRANGE 1M  ZRedis %.3f s (%d elements)  redis-cli %.3f s  ratio %.2f\n", ours, count, peer,
              ours > 0 ? peer / ours : 0);
  ZString del("bench:list");
  client.Del(del);
  return 0;
}
