// What one AMQP publish costs against the lab's RabbitMQ (tools/peers/lab.sh
// start rabbitmq; source the env file): a connection, its handshake, the
// confirm mode the broker offers, one publish awaited to its Basic.Ack, and
// the close, as the page's "publish" action does; through the client alone
// and through the execute engine. 50 publishes each.
// bench_amqp_compare.sh does the same with pika, the figure to hold these to.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "TKDB/Engine/Engines.h"
#include "ZClasses/DB/Brokers/ZAMQP.h"

using namespace zulvar;

namespace {

constexpr int kPublishes = 50;
// No queue is bound to it: the broker acknowledges the message and drops it.
const char kRoutingKey[] = "bench_amqp_unrouted";

int LabPort() {
  const char* v = std::getenv("ZULVAR_LAB_RABBITMQ_PORT");
  return v ? std::atoi(v) : 0;
}

void AmqpPublishClient(benchmark::State& state) {
  int port = LabPort();
  if (!port) return state.SkipWithError("ZULVAR_LAB_RABBITMQ_PORT not set");
  for (auto _ : state) {
    ZAMQP client;
    ZString password("guest");
    if (!client.Connect("127.0.0.1", port, "guest", password, "/", 5000)) {
      return state.SkipWithError("connect failed");
    }
    if (!client.Publish("", kRoutingKey, "hello", "text/plain")) return state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AmqpPublishClient)->Unit(benchmark::kMillisecond)->Iterations(kPublishes);

void AmqpPublishThroughEngine(benchmark::State& state) {
  int port = LabPort();
  if (!port) return state.SkipWithError("ZULVAR_LAB_RABBITMQ_PORT not set");
  ConnectionRecord c;
  c.id = "bench";
  c.name = "bench";
  c.typeKey = "amqp";
  c.host = "127.0.0.1";
  c.port = port;
  c.username = "guest";
  for (auto _ : state) {
    ExecutionResult result;
    if (!ExecuteConnection(c, ZString("guest"), ZString("publish"), ZString(""), ZString(kRoutingKey),
                           ZString("hello"), &result)) {
      return state.SkipWithError("publish failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AmqpPublishThroughEngine)->Unit(benchmark::kMillisecond)->Iterations(kPublishes);

}  // namespace

BENCHMARK_MAIN();
