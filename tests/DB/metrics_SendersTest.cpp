// Graphite and StatsD senders: the exact bytes (a pickle frame checked by
// Python's pickle, datagrams at a UDP sink of the test's own) and carbon-cache
// from the peer lab storing what was sent, read back with whisper.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/DB/Metrics/ZMetricSenders.h"
#include "support/ZBridgeSession.h"
#include "support/ZLab.h"
#include "support/ZPeerPipe.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// Copies by pointer and length, so zero bytes inside the value survive into the comparison instead
// of cutting it short.
std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }
std::string S(const ZByteArray& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

// Two lowercase digits per byte, to compare frames as readable text. The loop variable has to be
// unsigned: as a signed char, byte 0x80 would be widened to a negative int and print as ffffff80,
// which the four-byte buffer would cut to "fff".
std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// A UDP socket on 127.0.0.1 that collects datagrams.
class UdpSink {
 public:
  UdpSink() {
    // Close-on-exec keeps the descriptor out of programs started while the sink is open.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel for a free one. That is why
    // getsockname follows the bind: it is where the chosen port becomes known, in network byte
    // order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { close(fd_); }
  int Port() const { return port_; }
  // The next datagram, or "" when none arrives within the bound.
  std::string Next(int waitMs = 3000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error gives a negative number; both read as "nothing came". An
    // empty datagram would also come back as "", so callers cannot tell the two apart.
    if (poll(&p, 1, waitMs) <= 0) return "";
    // Larger than the biggest UDP payload IPv4 can carry (65507 bytes), so recv does not cut a
    // datagram short.
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace

// Pins the formatting helpers without a connection: a plaintext line is prefix, dot, cleaned path,
// value, timestamp and newline, and the pickle frame is compared byte for byte.
TEST(Graphite, LinesAndThePickleFrame) {
  ZGraphite g;
  g.SetPrefix(ZString("prod"));
  EXPECT_EQ(S(g.FormatLine(ZString("system.cpu load"), MetricValueText(0.75), 1700000000)),
            "prod.system.cpu_load 0.75 1700000000\n");
  // A prefix that already ends in a dot must give the same line as one without, not
  // "prod..system".
  g.SetPrefix(ZString("prod."));
  EXPECT_EQ(S(g.FormatLine(ZString("system.cpu load"), MetricValueText(0.75), 1700000000)),
            "prod.system.cpu_load 0.75 1700000000\n");
  // Values keep every digit ("%g" would have sent 1.23457e+06).
  struct V {
    double v;
    const char* text;
  } values[] = {{1234567, "1234567"}, {0.1, "0.1"}, {-2.5e-7, "-2.5e-7"}, {1e21, "1e+21"}, {123456789.125, "123456789.125"}};
  // The values cover a whole number past six digits, a fraction with no exact binary form, small
  // and large exponents, and a value with digits on both sides of the point. The text must be the
  // short form that still names the same double.
  for (const V& v : values) EXPECT_EQ(S(MetricValueText(v.v)), v.text);
  // Separator and line bytes in names never start a new line.
  struct N {
    const char* in;
    const char* out;
  } names[] = {{"a b\tc\nd\re", "a_b_c_d_e"}, {"x.y", "x.y"}};
  for (const N& n : names) EXPECT_EQ(S(ZGraphite::SanitizePath(ZString(n.in))), n.out);
  // The explicit length of 3 puts the zero byte inside the string; built from the bare pointer it
  // would end after "a" and the replacement would go untested.
  EXPECT_EQ(S(ZGraphite::SanitizePath(ZString("a\0b", 3))), "a_b");

  ZGraphiteMetric m;
  m.path = "a.b";
  m.timestamp = 300;
  m.value = 1.5;
  // The frame opens with a big-endian length that does not count itself: 0x1b is 27, the number of
  // bytes after the first four. The path bytes 612e62 are "a.b", and the timestamp 300 (0x012c) is
  // stored low byte first as 2c01, while the double 1.5 is stored high byte first.
  EXPECT_EQ(Hex(S(ZGraphite::EncodePickle(&m, 1))),
            "0000001b" "80025d28" "285503" "612e62" "284d2c01" "473ff8000000000000" "7474652e");
  // No metrics gives no bytes at all, rather than a length header around an empty list.
  EXPECT_EQ(ZGraphite::EncodePickle(&m, 0).Size(), 0);
  // A value that is not finite makes the encoder return nothing, so callers have to treat a size
  // of 0 as a refusal.
  ZGraphiteMetric bad = m;
  bad.value = NAN;
  EXPECT_EQ(ZGraphite::EncodePickle(&bad, 1).Size(), 0);
}

// The encoder picks an integer or string form by size, so the five metrics sit in different
// ranges, some exactly on a limit. Python's own unpickler then decides whether each form was
// written correctly.
TEST(Graphite, PythonPickleReadsOurFrames) {
  std::string dir = ztest::MakeTempDir("pickle");
  ZGraphiteMetric ms[5];
  // 300 characters do not fit the one-byte length of the short string form used for "a.b" in the
  // test above, so the four-byte length is needed.
  ms[0].path = ZString(std::string(300, 'p').c_str());  // BINSTRING
  ms[0].value = 1.0;
  ms[0].timestamp = 5000000000;  // above 2^31 - 1: LONG1
  ms[1].path = "neg";
  ms[1].value = -0.25;
  // A negative timestamp cannot use the one-byte and two-byte forms, which are unsigned, however
  // small it is.
  ms[1].timestamp = -7;  // BININT
  ms[2].path = "small";
  ms[2].value = 1234567;
  ms[2].timestamp = 200;  // BININT1
  ms[3].path = "mid";
  ms[3].value = 1e300;
  // 65535 is the largest value the unsigned two-byte form holds; one more would need four bytes.
  ms[3].timestamp = 65535;  // BININT2
  ms[4].path = "big.int";
  ms[4].value = 3;
  ms[4].timestamp = 2147483647;  // BININT
  ZByteArray frame = ZGraphite::EncodePickle(ms, 5);
  // More than the four length bytes must be there, otherwise the encoder refused the batch and
  // Python's error would hide that.
  ASSERT_GT(frame.Size(), 4);
  ztest::WriteFile(dir + "/frame", S(frame));
  std::string out;
  // The script checks the length header against the file size, strips it and unpickles the rest.
  // It sits in single quotes for the shell, so its own strings use double quotes throughout. It
  // prints the path's length rather than the path to keep the 300-character name readable, and
  // repr shows whether a value arrived as a float.
  ASSERT_EQ(ztest::RunCommand(ztest::ShellQuote(ztest::Python()) +
                                  " -c 'import pickle,struct,sys\n"
                                  "b=open(sys.argv[1],\"rb\").read()\n"
                                  "n=struct.unpack(\">I\",b[:4])[0]\n"
                                  "assert n==len(b)-4\n"
                                  "for p,(t,v) in pickle.loads(b[4:]): print(len(p),t,repr(v))' " +
                                  ztest::ShellQuote(dir + "/frame"),
                              &out),
            0)
      << out;
  // The whole values 1234567 and 3 come back as 1234567.0 and 3.0: values travel as doubles even
  // when they are integral, while timestamps stay integers.
  EXPECT_EQ(out, "300 5000000000 1.0\n3 -7 -0.25\n5 200 1234567.0\n3 65535 1e+300\n7 2147483647 3.0\n");
  ztest::RemoveTree(dir);
}

// Each accepted call is followed by one read from the sink, so a call that sent two datagrams
// would upset the next comparison. The refused calls come last, where a single quiet wait covers
// them together.
TEST(Statsd, ExactDatagramsAtASink) {
  UdpSink sink;
  ZStatsd s;
  ASSERT_TRUE(s.Connect(ZString("127.0.0.1"), sink.Port()));
  s.SetPrefix(ZString("app."));
  // A space is kept in a StatsD name, unlike in a Graphite path, where it would split the line's
  // fields and becomes an underscore.
  ASSERT_TRUE(s.Counter(ZString("api requests"), 1));
  EXPECT_EQ(sink.Next(), "app.api requests:1|c");
  // The colon and the bar delimit fields in a datagram, so inside a name they turn into
  // underscores: "a:b|c" goes out as "a_b_c".
  ASSERT_TRUE(s.Counter(ZString("a:b|c"), -3));
  EXPECT_EQ(sink.Next(), "app.a_b_c:-3|c");
  ASSERT_TRUE(s.Timer(ZString("t"), 250));
  EXPECT_EQ(sink.Next(), "app.t:250|ms");
  ASSERT_TRUE(s.Gauge(ZString("g"), 1234567.5));
  EXPECT_EQ(sink.Next(), "app.g:1234567.5|g");
  // A signed gauge is a change to StatsD: a negative value is set through 0.
  ASSERT_TRUE(s.Gauge(ZString("g"), -5));
  // Both lines travel in one datagram. Sent apart, they could be lost or swapped, and the gauge
  // would end at 0 or be shifted from its old value by -5.
  EXPECT_EQ(sink.Next(), "app.g:0|g\napp.g:-5|g");
  ASSERT_TRUE(s.Histogram(ZString("h"), 0.1));
  EXPECT_EQ(sink.Next(), "app.h:0.1|h");
  // A set member is text, not a number, and is cleaned like a name: the bar and the newline would
  // otherwise end the field or start another metric.
  ASSERT_TRUE(s.Set(ZString("users"), ZString("x|y\nz")));
  EXPECT_EQ(sink.Next(), "app.users:x_y_z|s");
  // Raw text skips the prefix and the cleaning. The "app." prefix is still set here, yet it does
  // not appear in the datagram.
  ASSERT_TRUE(s.SendRaw(ZString("raw.line:1|c|@0.5")));
  EXPECT_EQ(sink.Next(), "raw.line:1|c|@0.5");
  EXPECT_FALSE(s.Gauge(ZString("g"), NAN));
  EXPECT_EQ(S(s.LastError()), "non-finite metric value");
  EXPECT_FALSE(s.Set(ZString("u"), ZString("")));
  EXPECT_EQ(S(s.LastError()), "empty metric name or set member");
  EXPECT_FALSE(s.Counter(ZString(""), 1));
  EXPECT_EQ(S(s.LastError()), "empty metric name");
  // A passing run waits out the full bound here, so it is shorter than the default of three
  // seconds.
  EXPECT_EQ(sink.Next(300), "");  // none of the refused metrics went out
}

TEST(Statsd, HostNamesResolveAtConnect) {
  UdpSink sink;
  ZStatsd s;
  ASSERT_TRUE(s.Connect(ZString("localhost"), sink.Port()));
  // Host() gives the resolved address rather than the name passed in. It has to be the IPv4 one,
  // since the sink is bound to an IPv4 socket.
  EXPECT_EQ(S(s.Host()), "127.0.0.1");
  ASSERT_TRUE(s.Counter(ZString("n"), 1));
  EXPECT_EQ(sink.Next(), "n:1|c");
  ZStatsd nowhere;
  // The .invalid domain is reserved and does not resolve, so the failure comes from the lookup.
  EXPECT_FALSE(nowhere.Connect(ZString("no-such-host.invalid"), 8125));
  EXPECT_EQ(S(nowhere.LastError()), "host resolve failed");
}

TEST(Graphite, CarbonStoresPlaintextAndPickle) {
  int port = 0, pickle = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_GRAPHITE_PORT", port);
  ZTEST_LAB_PORT("ZULVAR_LAB_GRAPHITE_PICKLE_PORT", pickle);
  const char* whisper = std::getenv("ZULVAR_LAB_GRAPHITE_WHISPER");
  ASSERT_NE(whisper, nullptr);
  // The process id goes into both metric names, so that values stored by an earlier run are not
  // taken for this one's.
  std::string tag = std::to_string(getpid());
  ZGraphite line;
  ASSERT_TRUE(line.Connect(ZString("127.0.0.1"), port, 5000));
  line.SetPrefix(ZString("zt"));
  // The timestamp 0 has to be stored as the current time: the read-back looks at the last ten
  // minutes and would not find a point dated 1970.
  ASSERT_TRUE(line.SendPlaintext(ZString(("plain" + tag).c_str()), 1234567, 0));
  ZGraphite batch;
  ASSERT_TRUE(batch.Connect(ZString("127.0.0.1"), pickle, 5000));
  batch.SetPrefix(ZString("zt"));
  ZGraphiteMetric m;
  m.path = ZString(("pickled" + tag).c_str());
  m.value = 0.125;
  ASSERT_TRUE(batch.SendPickle(&m, 1));
  // carbon writes the files a moment later: wait for them (bounded).
  auto readBack = [&](const std::string& name) {
    // Carbon turns the dots of a metric path into directories, so the prefix "zt" becomes the
    // folder the .wsp file lies in.
    std::string file = std::string(whisper) + "/zt/" + name + ".wsp";
    std::string out;
    // Up to 300 tries with 50 ms between them: about 15 seconds of sleeping, plus the time Python
    // takes to start on each try.
    for (int i = 0; i < 300; i++) {
      out.clear();
      // Whisper returns one slot per time step, None where nothing was stored, so the script keeps
      // just the filled ones. Until carbon has created the file the script fails with a traceback,
      // which is discarded.
      ztest::RunCommand(ztest::ShellQuote(ztest::Python()) +
                            " -c 'import whisper,sys,time\n"
                            "(s,e,st),vals=whisper.fetch(sys.argv[1], time.time()-600)\n"
                            "print([v for v in vals if v is not None])' " +
                            ztest::ShellQuote(file) + " 2>/dev/null",
                        &out);
      // An empty list means that the file exists but the point is not in it yet, so the loop goes
      // on. When the tries run out, the last output is returned and shows up in the failed
      // comparison.
      if (out.find('[') == 0 && out != "[]\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  };
  EXPECT_EQ(readBack("plain" + tag), "[1234567.0]\n");
  EXPECT_EQ(readBack("pickled" + tag), "[0.125]\n");
}

TEST(MetricSenders, EndToEndThroughTheBridge) {
  UdpSink sink;
  ztest::BridgeSession s;
  // Answers are indexed in request order, so a[i] belongs to the request with id i + 1. The
  // datagrams are read after Run returns; they wait in the sink's socket buffer until then.
  std::vector<std::string> a = s.Run({
      s.Save(1, "sd", "statsd", sink.Port(), "", "app."),
      s.Call(2, "db.testConn", "sd"),
      s.Execute(3, "sd", "counter", "api hits", ""),
      s.Execute(4, "sd", "timer", "latency", "250"),
      s.Execute(5, "sd", "gauge", "temp", "21.5"),
      s.Call(6, "db.explore", "sd"),
      s.Save(7, "gr", "graphite", 1, "", "prod"),
      s.Call(8, "db.testConn", "gr"),
  });
  EXPECT_TRUE(ztest::Has(a[1], "StatsD UDP 端点就绪")) << a[1];
  EXPECT_TRUE(ztest::Has(a[2], "StatsD UDP 指标已发送 (counter)")) << a[2];
  // The empty counter payload counts as 1. This being the first datagram in the sink also shows
  // that the connection test before it sent none.
  EXPECT_EQ(sink.Next(), "app.api hits:1|c");
  EXPECT_EQ(sink.Next(), "app.latency:250|ms");
  EXPECT_EQ(sink.Next(), "app.temp:21.5|g");
  // Explore reports the check and sends nothing.
  EXPECT_TRUE(ztest::Has(a[5], "StatsD UDP 端点就绪")) << a[5];
  EXPECT_EQ(sink.Next(300), "");
  // The connection was saved with port 1, where no listener is expected, so Graphite's test over
  // TCP can report a failed connect that StatsD's over UDP cannot.
  EXPECT_TRUE(ztest::Has(a[7], "tcp connect failed")) << a[7];

  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_GRAPHITE_PORT", port);
  std::vector<std::string> b = s.Run({
      s.Save(1, "g2", "graphite", port, "", "zt.bridge"),
      s.Call(2, "db.testConn", "g2"),
      s.Execute(3, "g2", "send", "requests", "42"),
      s.Call(4, "db.explore", "g2"),
  });
  EXPECT_TRUE(ztest::Has(b[1], "Graphite Carbon TCP 连接成功")) << b[1];
  EXPECT_TRUE(ztest::Has(b[2], "Graphite Carbon 发送成功") && ztest::Has(b[2], "requests = 42")) << b[2];
  EXPECT_TRUE(ztest::Has(b[3], "Graphite Carbon TCP 连接成功")) << b[3];
}

// Every payload through the bridge, with what the servers' side saw as the
// oracle: datagrams at a UDP socket of the test's own, and for Graphite a
// Carbon stand-in that reads the lines and pickle frames with Python. A
// payload that is not wholly a number is refused and sends nothing (the
// datagrams and connections that did arrive are exactly the sent rows', in
// order); a number goes out as typed, fractions of counters and timers too.
TEST(MetricSenders, APayloadIsSentAsTheNumberTypedOrRefused) {
  // The rows pin the number syntax. Outer whitespace is dropped (" -3 " sends -3), and a sign or a
  // bare point is accepted ("+7." sends 7, "-.5" sends -0.5). Hex, "inf", "NaN", a decimal comma
  // and trailing units are refused. 1e400 overflows and is refused as non-finite; 1e-400 is
  // refused as out of range instead of going out as 0. An empty payload means 1 for a counter and
  // is an error for a timer or a Graphite value.
  const struct {
    const char* type;
    const char* action;
    std::string payload;
    const char* sent;   // what the server side saw; null: refused
    const char* shown;  // in the answer: the text shown, or the error
  } rows[] = {
      {"statsd", "counter", "", "app.hits:1|c", "StatsD UDP 指标已发送 (counter)"},
      {"statsd", "counter", "2.7", "app.hits:2.7|c", "StatsD UDP 指标已发送 (counter)"},
      {"statsd", "counter", " -3 ", "app.hits:-3|c", "StatsD UDP 指标已发送 (counter)"},
      {"statsd", "counter", "1,5", nullptr, "metric value is not a number: 1,5"},
      {"statsd", "timer", "12.9", "app.hits:12.9|ms", "StatsD UDP 指标已发送 (timer)"},
      {"statsd", "timer", "250ms", nullptr, "metric value is not a number: 250ms"},
      {"statsd", "timer", "", nullptr, "empty metric value"},
      {"statsd", "gauge", "abc", nullptr, "metric value is not a number: abc"},
      {"statsd", "gauge", "\t1e3\n", "app.hits:1000|g", "StatsD UDP 指标已发送 (gauge)"},
      {"statsd", "gauge", "+7.", "app.hits:7|g", "StatsD UDP 指标已发送 (gauge)"},
      {"statsd", "gauge", "1e400", nullptr, "non-finite metric value"},
      {"statsd", "gauge", "1e-400", nullptr, "metric value out of range: 1e-400"},
      {"statsd", "gauge", "inf", nullptr, "metric value is not a number: inf"},
      {"statsd", "counter", "-0", "app.hits:0|c", "StatsD UDP 指标已发送 (counter)"},
      {"statsd", "timer", " 42 ", "app.hits:42|ms", "StatsD UDP 指标已发送 (timer)"},
      {"statsd", "gauge", "NaN", nullptr, "metric value is not a number: NaN"},
      {"statsd", "gauge", "0x10", nullptr, "metric value is not a number: 0x10"},
      {"statsd", "gauge", "5e", nullptr, "metric value is not a number: 5e"},
      {"statsd", "gauge", "1 2", nullptr, "metric value is not a number: 1 2"},
      {"statsd", "histogram", "12.5kg", nullptr, "metric value is not a number: 12.5kg"},
      {"statsd", "histogram", "-.5", "app.hits:-0.5|h", "StatsD UDP 指标已发送 (histogram)"},
      {"statsd", "set", "alice", "app.hits:alice|s", "StatsD UDP 指标已发送 (set)"},
      {"graphite", "send", "12.9", "line prod.hits 12.9 now", "hits = 12.9"},
      {"graphite", "send", "abc", nullptr, "metric value is not a number: abc"},
      {"graphite", "send", "", nullptr, "empty metric value"},
      {"graphite", "send", "1,5", nullptr, "metric value is not a number: 1,5"},
      {"graphite", "send", " 0042.50 ", "line prod.hits 42.5 now", "hits = 42.5"},
      {"graphite", "pickle", "2.5", "pickle prod.hits 2.5 now", "hits = 2.5"},
      {"graphite", "pickle", "1e3", "pickle prod.hits 1000.0 now", "hits = 1000"},
      {"graphite", "pickle", "12.5kg", nullptr, "metric value is not a number: 12.5kg"},
  };
  int carbonConnections = 0;
  for (const auto& row : rows) carbonConnections += row.sent && std::string(row.type) == "graphite";
  UdpSink sink;
  ztest::PeerPipe carbon("carbon_peer.py", std::to_string(carbonConnections));
  ASSERT_GT(carbon.Port(), 0);
  ztest::BridgeSession s;
  // The two saves take ids 1 and 2 and the first two answers. Rows therefore start at id 3 and at
  // answers[2].
  std::vector<std::string> requests = {s.Save(1, "sd", "statsd", sink.Port(), "", "app."),
                                       s.Save(2, "gr", "graphite", carbon.Port(), "", "prod")};
  int id = 3;
  for (const auto& row : rows) {
    requests.push_back(s.Execute(id++, std::string(row.type) == "statsd" ? "sd" : "gr", row.action, "hits", row.payload));
  }
  // A last datagram after all: every one before it arrived first.
  requests.push_back(s.Execute(id++, "sd", "raw", "end:1|c"));
  std::vector<std::string> answers = s.Run(requests);
  // Stops here if an answer is missing, because the loop below indexes answers by row number plus
  // two.
  ASSERT_EQ(answers.size(), requests.size());
  std::vector<std::string> datagrams, expectedDatagrams, expectedCarbon;
  // Collects up to the closing marker, which itself is left out. If the marker got lost, the empty
  // string from a timeout ends the loop instead.
  for (std::string d = sink.Next(); !d.empty() && d != "end:1|c"; d = sink.Next()) datagrams.push_back(d);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const auto& row = rows[i];
    const std::string& answer = answers[i + 2];
    SCOPED_TRACE(std::string(row.action) + " [" + row.payload + "]");
    EXPECT_EQ(ztest::Has(answer, R"("ok":true)"), row.sent != nullptr) << answer;
    EXPECT_TRUE(ztest::Has(answer, row.shown)) << answer;
    // A refused row adds nothing to the expected lists, so a datagram or Carbon line it sent by
    // mistake makes the comparisons below fail.
    if (!row.sent) continue;
    bool statsd = std::string(row.type) == "statsd";
    // The answer shows the datagram as it went out, its number included.
    if (statsd) EXPECT_TRUE(ztest::Has(answer, R"("rawOutput":")" + std::string(row.sent) + "\"")) << answer;
    (statsd ? expectedDatagrams : expectedCarbon).push_back(row.sent);
  }
  // Comparing whole lists checks content, number and order at once.
  EXPECT_EQ(datagrams, expectedDatagrams);
  EXPECT_EQ(carbon.Lines(), expectedCarbon);
}
