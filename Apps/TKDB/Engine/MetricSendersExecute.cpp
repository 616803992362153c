// Branches of the two write-only metric types, graphite and statsd. Their
// default actions send a metric, so explore never runs them: it runs the
// test-connection check (a TCP connect, or the UDP socket and its resolved
// destination) and reports it as its one item.
#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/ExploreItem.h"
#include "ZClasses/DB/Metrics/ZMetricSenders.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZGraphite;
using zulvar::ZGraphiteMetric;
using zulvar::ParseMetricValue;
using zulvar::MetricValueText;
using zulvar::ZStatsd;
using zulvar::ZString;

namespace {

constexpr int kConnectTimeoutMs = 5000;
// How much of a refused payload its error text repeats.
constexpr uint32_t kShownPayloadCap = 64;

bool Is(const EngineRequest& r, const char* action) { return r.action.Compare(action) == 0; }

bool SendOutcome(ExecutionResult* result, bool ok, const ZString& error, const ZString& title, const ZString& text) {
  if (!ok) {
    SetErrorResult(result, error);
    return true;
  }
  SetRawOutputResult(result, title, text);
  return true;
}

// The payload as the number it must wholly be. A typo or a comma decimal
// is refused before anything is sent: read as some other number it would be
// a point in a time series that no one could tell from a real one.
bool PayloadValue(const EngineRequest& r, double* value, ExecutionResult* result) {
  ZString why;
  if (ParseMetricValue(r.payload, value, &why)) return true;
  if (!r.payload.IsEmpty()) {
    ZString shown;
    StringDisplayText(&shown, r.payload, kShownPayloadCap, nullptr);
    why.AppendCStr(": ");
    why.Append(shown);
  }
  SetErrorResult(result, why);
  return false;
}

bool ExploreByTest(const EngineRequest& r, TestBranch test, ZString* items, ZString* summary, ZString* error) {
  ZString line;
  if (!test(r, &line, error)) return false;
  ZString list("[");
  bool first = true;
  AppendExploreItem(&list, &first, r.target.IsEmpty() ? ZString(r.type->name) : r.target, ZString(r.type->categoryKey),
                    line);
  list.AppendChar(']');
  *items = list;
  *summary = line;
  return true;
}

}  // namespace

bool ExecuteGraphiteBranch(const EngineRequest& r, ExecutionResult* result) {
  double value = 0;
  if (!PayloadValue(r, &value, result)) return false;
  ZGraphite c;
  if (!c.Connect(r.host, r.port, kConnectTimeoutMs)) {
    SetErrorResult(result, c.LastError());
    return false;
  }
  if (!r.target.IsEmpty()) c.SetPrefix(r.target);
  ZString shown(r.statement);
  shown.AppendCStr(" = ");
  shown.Append(MetricValueText(value));  // the number as it went out
  if (Is(r, "pickle")) {
    ZGraphiteMetric metric;
    metric.path = r.statement;
    metric.value = value;
    return SendOutcome(result, c.SendPickle(&metric, 1), c.LastError(), ZString("Graphite Pickle 发送成功"), shown);
  }
  return SendOutcome(result, c.SendPlaintext(r.statement, value, 0), c.LastError(),
                     ZString("Graphite Carbon 发送成功"), shown);
}

bool TestGraphiteBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZGraphite c;
  if (!c.Connect(r.host, r.port, kConnectTimeoutMs)) {
    *error = c.LastError();
    return false;
  }
  *summary = "Graphite Carbon TCP 连接成功";
  return true;
}

bool ExploreGraphiteBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ExploreByTest(r, TestGraphiteBranch, items, summary, error);
}

bool ExecuteStatsdBranch(const EngineRequest& r, ExecutionResult* result) {
  bool gauge = Is(r, "gauge"), timer = Is(r, "timer"), histogram = Is(r, "histogram");
  bool set = Is(r, "set"), raw = Is(r, "raw");
  bool counter = !gauge && !timer && !histogram && !set && !raw;
  // A counter with no payload counts one; every other number must be typed.
  double value = 1;
  if ((gauge || timer || histogram || (counter && !r.payload.IsEmpty())) && !PayloadValue(r, &value, result)) {
    return false;
  }
  ZStatsd c;
  if (!c.Connect(r.host, r.port)) {
    SetErrorResult(result, c.LastError());
    return false;
  }
  if (!r.target.IsEmpty()) c.SetPrefix(r.target);
  bool ok;
  if (gauge) ok = c.Gauge(r.statement, value);
  else if (timer) ok = c.Timer(r.statement, value);
  else if (histogram) ok = c.Histogram(r.statement, value);
  else if (set) ok = c.Set(r.statement, r.payload);
  else if (raw) ok = c.SendRaw(r.statement);
  else ok = c.Counter(r.statement, value);
  ZString title("StatsD UDP 指标已发送 (");
  title.Append(r.action);
  title.AppendChar(')');
  // The datagram as it went out: the number sent, not only its name.
  return SendOutcome(result, ok, c.LastError(), title, ok ? c.LastSent() : r.statement);
}

bool TestStatsdBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZStatsd c;
  if (!c.Connect(r.host, r.port)) {
    *error = c.LastError();
    return false;
  }
  *summary = "StatsD UDP 端点就绪";
  return true;
}

bool ExploreStatsdBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ExploreByTest(r, TestStatsdBranch, items, summary, error);
}
