// The write-only metric senders: ZGraphite (Carbon plaintext lines or one
// pickle batch over TCP) and ZStatsd (StatsD lines as UDP datagrams). Neither
// reads a reply. Values are written as the shortest text that reads back to
// the same double, so a server stores exactly the number that was sent.
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZTcpClient.h"
#include "ZClasses/Net/ZUdpSocket.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

constexpr int kGraphiteMaxBatch = 100000;
constexpr int64_t kGraphiteMaxFrameEstimate = 0x4000000;  // 64 MiB

struct ZGraphiteMetric {
  ZString path;
  double value = 0;
  int64_t timestamp = 0;  // 0: the current time
};

class ZGraphite {
 public:
  ZGraphite() = default;
  ~ZGraphite();
  ZGraphite(const ZGraphite&) = delete;
  ZGraphite& operator=(const ZGraphite&) = delete;

  // Each later send runs against a deadline of timeoutMs (0 or less: the
  // request default), so a server that reads a few bytes at a time cannot
  // hold it longer: it then fails with "deadline of N ms passed".
  bool Connect(const ZString& host, int port, int timeoutMs);
  void SetPrefix(const ZString& prefix) { prefix_ = prefix; }
  bool SendPlaintext(const ZString& path, double value, int64_t timestamp);
  bool SendPickle(const ZGraphiteMetric* metrics, int count);

  // prefix "." path " " value " " timestamp "\n", prefix and path sanitised.
  ZString FormatLine(const ZString& path, const ZString& valueText, int64_t timestamp) const;
  // NUL, tab, LF, CR and space become '_' (no line can be injected).
  static ZString SanitizePath(const ZString& text);
  // A Carbon pickle frame (4-byte big-endian length, then a protocol-2 pickle
  // of [(path, (timestamp, value)), ...]); empty on bad input.
  static ZByteArray EncodePickle(const ZGraphiteMetric* metrics, int count);

  const ZString& LastError() const { return lastError_; }

 private:
  bool Send(const ZByteArray& bytes);

  ZTcpClient socket_;
  bool connected_ = false;
  int timeoutMs_ = 0;
  ZString prefix_;
  ZString lastError_;
};

class ZStatsd {
 public:
  ZStatsd() = default;
  ~ZStatsd();
  ZStatsd(const ZStatsd&) = delete;
  ZStatsd& operator=(const ZStatsd&) = delete;

  // Opens the UDP socket and resolves a host name to its first IPv4 address
  // now, so a destination no send could reach fails here. Nothing is sent.
  bool Connect(const ZString& host, int port);
  void SetPrefix(const ZString& prefix) { prefix_ = prefix; }
  // Counters and timers take fractions too ("2.7|c", "12.9|ms"): the line
  // format allows them, so the number is never cut to an integer.
  bool Counter(const ZString& name, double n);
  bool Timer(const ZString& name, double ms);
  // A negative gauge goes out as "0|g" then the value in one datagram, since
  // a signed gauge is a change of the gauge, not its value.
  bool Gauge(const ZString& name, double value);
  bool Histogram(const ZString& name, double value);
  bool Set(const ZString& name, const ZString& member);
  bool SendRaw(const ZString& line);

  // prefix name ":" value "|" type ["|@rate"]; "" when a part is empty.
  ZString FormatMetric(const ZString& name, const ZString& value, const char* type) const;
  // NUL, LF, CR, '#', ',', ':', '|' and '@' become '_'.
  static ZString SanitizeName(const ZString& text);

  const ZString& Host() const { return host_; }
  const ZString& LastError() const { return lastError_; }
  // The datagram of the last successful send, as it went out.
  const ZString& LastSent() const { return lastSent_; }

 private:
  bool Send(const ZString& name, const ZString& value, const char* type);
  bool RealMetric(const ZString& name, double value, const char* type);

  ZUdpSocket socket_;
  bool connected_ = false;
  ZString host_;
  int port_ = 0;
  ZString prefix_;
  double sampleRate_ = 1.0;
  ZString lastError_;
  ZString lastSent_;
};

// The shortest decimal text that reads back to the same double.
ZString MetricValueText(double value);

// A metric value typed as text: one decimal number (an optional sign, digits
// with at most one point, an optional exponent) and nothing but blanks
// around it. Anything else ("1,5", "12.5kg", "0x10", "inf", "") is refused,
// never read as some other number: false with "empty metric value", "metric
// value is not a number" or, past the range of a double, "non-finite metric
// value" in *error; a non-zero number too small for a double, which would
// read as 0, is "metric value out of range".
bool ParseMetricValue(const ZString& text, double* value, ZString* error);

}  // namespace zulvar
