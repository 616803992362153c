/*
 * Sends numeric metrics to Graphite over TCP, as text lines or pickled batches, and to StatsD over
 * UDP. Names are cleaned of the bytes that structure each format, and doubles become text through
 * MetricValueText. Both Graphite forms end in ZGraphite::Send, which closes the socket on a
 * failure, so Connect is needed again. StatsD metrics end in SendRaw, where a failed datagram
 * leaves the socket open for the next one. ParseMetricValue stands apart: it turns typed text into
 * a finite double or an error text.
 */
#include "ZClasses/DB/Metrics/ZMetricSenders.h"

#include <cmath>
#include <cstring>
#include <new>

#include "ZClasses/Platform/ZSockAddr.h"
#include "ZClasses/DB/ZDbSocket.h"
#include "ZClasses/Net/ZRequestDeadline.h"
#include "ZClasses/Platform/ZPlatformSocket.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZFloatText.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Pickle protocol-2 opcodes used by the Carbon frame.
constexpr uint8_t kProto = 0x80;
constexpr uint8_t kEmptyList = 0x5D;
constexpr uint8_t kMark = 0x28;
constexpr uint8_t kShortBinString = 0x55;
constexpr uint8_t kBinString = 0x54;
constexpr uint8_t kBinInt1 = 0x4B;
constexpr uint8_t kBinInt2 = 0x4D;
constexpr uint8_t kBinInt = 0x4A;
constexpr uint8_t kLong1 = 0x8A;
constexpr uint8_t kBinFloat = 0x47;
constexpr uint8_t kTuple = 0x74;
constexpr uint8_t kAppends = 0x65;
constexpr uint8_t kStop = 0x2E;

// Works on a copy and swaps byte for byte, so the length never changes; EncodePickle's size
// estimate relies on that. The count is passed because the lists contain a zero byte and cannot be
// used as C strings.
ZString Replaced(const ZString& text, const char* bytes, int count) {
  ZString out(text.Data(), text.Length());
  char* p = out.SetLength(out.Length());
  for (int i = 0; i < out.Length(); i++) {
    for (int k = 0; k < count; k++) {
      if (p[i] == bytes[k]) p[i] = '_';
    }
  }
  return out;
}

bool IsFinite(double v) { return std::isfinite(v); }

// A timestamp of 0 stands for the current time, so the epoch itself cannot be sent; negative
// values pass unchanged.
int64_t NowOr(int64_t timestamp) { return timestamp == 0 ? NowUnixSeconds() : timestamp; }

// The prefix, then "." unless it ends with one (only when it is not empty).
ZString Prefixed(const ZString& prefix, const ZString& path) {
  ZString out = ZGraphite::SanitizePath(prefix);
  if (!out.IsEmpty() && out.Data()[out.Length() - 1] != '.') out.AppendChar('.');
  out.Append(ZGraphite::SanitizePath(path));
  return out;
}

// Appends to a buffer it does not own and checks no bounds, so the caller has to size the buffer
// first. Le(258, 2) writes 02 01, Be(258, 4) writes 00 00 01 02.
class Writer {
 public:
  explicit Writer(uint8_t* p) : p_(p) {}
  void Byte(uint8_t b) { p_[n_++] = b; }
  void Bytes(const void* data, size_t count) {
    memcpy(p_ + n_, data, count);
    n_ += count;
  }
  void Le(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Be(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  size_t Size() const { return n_; }
  uint8_t* Data() { return p_; }

 private:
  uint8_t* p_;
  size_t n_ = 0;
};

// Picks the shortest form that holds the value: 300 becomes kBinInt2 with 2C 01. Negative values
// skip the two unsigned forms, so -1 takes four bytes. Seconds up to 2147483647 fit the four-byte
// form; anything beyond takes the longest one, 10 bytes in all.
void PickleInt(Writer* w, int64_t v) {
  if (v >= 0 && v <= 255) {
    w->Byte(kBinInt1);
    w->Byte(static_cast<uint8_t>(v));
  } else if (v >= 256 && v <= 65535) {
    w->Byte(kBinInt2);
    w->Le(static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    w->Byte(kBinInt);
    w->Le(static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(v))), 4);
  } else {
    w->Byte(kLong1);
    w->Byte(8);
    w->Le(static_cast<uint64_t>(v), 8);
  }
}

}  // namespace

ZString MetricValueText(double value) {
  char text[kShortestTextMax];
  int n = FormatShortest(value, false, text);
  return ZString(text, n);
}

// Checks the grammar by hand before converting, so "0x10", "inf" and "nan" are refused whatever
// the converter would accept. Only *error is written on failure; *value keeps what it had.
bool ParseMetricValue(const ZString& text, double* value, ZString* error) {
  const char* p = text.Data();
  int begin = 0;
  int end = text.Length();
  while (begin < end && IsAsciiSpace(static_cast<unsigned char>(p[begin]))) begin++;
  while (end > begin && IsAsciiSpace(static_cast<unsigned char>(p[end - 1]))) end--;
  if (begin == end) {
    *error = "empty metric value";
    return false;
  }
  // [sign] (digits [. digits] | . digits) [(e|E) [sign] digits], whole.
  int i = begin;
  if (p[i] == '+' || p[i] == '-') i++;
  int digits = 0;
  // Remembers a nonzero digit before the exponent, which tells a true zero such as "0e5" from a
  // number that underflowed to zero.
  bool nonZero = false;
  while (i < end && IsAsciiDigit(static_cast<unsigned char>(p[i]))) nonZero |= p[i] != '0', i++, digits++;
  if (i < end && p[i] == '.') {
    i++;
    while (i < end && IsAsciiDigit(static_cast<unsigned char>(p[i]))) nonZero |= p[i] != '0', i++, digits++;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and a lone
  // sign do not.
  bool wellFormed = digits > 0;
  if (wellFormed && i < end && (p[i] == 'e' || p[i] == 'E')) {
    i++;
    if (i < end && (p[i] == '+' || p[i] == '-')) i++;
    int exponentDigits = 0;
    while (i < end && IsAsciiDigit(static_cast<unsigned char>(p[i]))) i++, exponentDigits++;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    wellFormed = exponentDigits > 0;
  }
  if (!wellFormed || i != end) {
    *error = "metric value is not a number";
    return false;
  }
  const char* stop = nullptr;
  double v = StrToDoubleN(p + begin, end - begin, &stop);
  if (stop != p + end) {
    *error = "metric value is not a number";
    return false;
  }
  // Well-formed text can still be too large for a double, as "1e400" is.
  if (!IsFinite(v)) {
    *error = "non-finite metric value";
    return false;
  }
  // Too small for a double ("1e-400"): it would go out as 0, a number no one
  // typed.
  if (v == 0 && nonZero) {
    *error = "metric value out of range";
    return false;
  }
  // "-0" is 0: the plaintext line and the pickle then carry the same number.
  *value = v == 0 ? 0.0 : v;
  return true;
}

// ---- Graphite

ZGraphite::~ZGraphite() {
  if (connected_) socket_.Close();
}

bool ZGraphite::Connect(const ZString& host, int port, int timeoutMs) {
  if (connected_) socket_.Close();
  connected_ = false;
  if (!ZDbOpenSocket(&socket_, host, port, timeoutMs)) {
    lastError_ = "tcp connect failed";
    return false;
  }
  connected_ = true;
  // Kept because Send gives every write its own deadline of this length.
  timeoutMs_ = timeoutMs;
  return true;
}

// In the plaintext form blanks separate the fields and a newline ends the metric, so either one
// inside a path would shift or split the line.
ZString ZGraphite::SanitizePath(const ZString& text) {
  static const char kBad[] = {'\0', '\t', '\n', '\r', ' '};
  return Replaced(text, kBad, 5);
}

ZString ZGraphite::FormatLine(const ZString& path, const ZString& valueText, int64_t timestamp) const {
  ZString line = Prefixed(prefix_, path);
  line.AppendChar(' ');
  line.Append(valueText);
  char tail[32];
  snprintf(tail, sizeof tail, " %lld\n", static_cast<long long>(timestamp));
  line.AppendCStr(tail);
  return line;
}

bool ZGraphite::Send(const ZByteArray& bytes) {
  ZRequestDeadline deadline;
  deadline.Arm(timeoutMs_);
  if (!socket_.SendAllBefore(bytes.Data(), bytes.Size(), &deadline, timeoutMs_)) {
    lastError_ = deadline.Passed() ? deadline.Text() : ZString("send failed");
    // Part of a line or frame may already be out. On the same stream the next metric would be
    // joined to that fragment, so the connection is given up.
    socket_.Close();
    connected_ = false;
    return false;
  }
  return true;
}

bool ZGraphite::SendPlaintext(const ZString& path, double value, int64_t timestamp) {
  if (path.IsEmpty()) {
    lastError_ = "empty metric path";
    return false;
  }
  if (!IsFinite(value)) {
    lastError_ = "non-finite metric value";
    return false;
  }
  if (!connected_) {
    lastError_ = "not connected";
    return false;
  }
  ZString line = FormatLine(path, MetricValueText(value), NowOr(timestamp));
  return Send(ZByteArray(line.Data(), line.Length()));
}

// Builds a four-byte length followed by a pickled list of (path, (timestamp, value)) tuples. Any
// bad metric refuses the whole batch with an empty array. The prefix is not added here; SendPickle
// does that beforehand.
ZByteArray ZGraphite::EncodePickle(const ZGraphiteMetric* metrics, int count) {
  if (!metrics || count < 1 || count > kGraphiteMaxBatch) return ZByteArray();
  int64_t estimate = 16;
  for (int i = 0; i < count; i++) {
    if (metrics[i].path.IsEmpty() || !IsFinite(metrics[i].value)) return ZByteArray();
    // The 64 covers everything beside the path: two marks, up to 5 bytes of string header, up to
    // 10 of timestamp, 9 of value and two tuple codes, 28 in all. The starting 16 covers the 10
    // bytes around the list. Writer depends on this being enough, so a change of the format must
    // keep it true.
    estimate += metrics[i].path.Length() + 64;
    if (estimate > kGraphiteMaxFrameEstimate) return ZByteArray();
  }
  ZByteArray out(static_cast<int>(estimate));
  if (out.Size() != estimate) return ZByteArray();
  Writer w(out.MutableData());
  w.Be(0, 4);  // the length, filled in below
  w.Byte(kProto);
  w.Byte(2);
  w.Byte(kEmptyList);
  w.Byte(kMark);
  for (int i = 0; i < count; i++) {
    ZString path = SanitizePath(metrics[i].path);
    // Opens the outer tuple; the mark after the path opens the inner one. The two kTuple codes
    // below close them in reverse order.
    w.Byte(kMark);
    // The short form has a one-byte length and so ends at 255; a path of 256 bytes gets the length
    // 00 01 00 00.
    if (path.Length() < 256) {
      w.Byte(kShortBinString);
      w.Byte(static_cast<uint8_t>(path.Length()));
    } else {
      w.Byte(kBinString);
      w.Le(static_cast<uint64_t>(path.Length()), 4);
    }
    w.Bytes(path.Data(), static_cast<size_t>(path.Length()));
    w.Byte(kMark);
    PickleInt(&w, NowOr(metrics[i].timestamp));
    uint64_t bits;
    memcpy(&bits, &metrics[i].value, 8);
    w.Byte(kBinFloat);
    // Pickle stores this float big-endian, unlike its integers and string lengths.
    w.Be(bits, 8);
    w.Byte(kTuple);
    w.Byte(kTuple);
  }
  // Appends everything since the first mark to the list, which is why that mark was written before
  // the loop.
  w.Byte(kAppends);
  w.Byte(kStop);
  // The length does not count its own four bytes: 104 bytes written give 100. A second Writer
  // starts at offset 0 again to overwrite the placeholder.
  uint32_t body = static_cast<uint32_t>(w.Size() - 4);
  Writer head(out.MutableData());
  head.Be(body, 4);
  out.Truncate(static_cast<unsigned>(w.Size()));
  return out;
}

// Repeats the checks of EncodePickle to name the reason in lastError_, since the encoder only
// returns an empty array.
bool ZGraphite::SendPickle(const ZGraphiteMetric* metrics, int count) {
  if (!metrics || count < 1 || count > kGraphiteMaxBatch) return false;
  for (int i = 0; i < count; i++) {
    if (metrics[i].path.IsEmpty()) {
      lastError_ = "empty metric path";
      return false;
    }
    if (!IsFinite(metrics[i].value)) {
      lastError_ = "non-finite metric value";
      return false;
    }
  }
  if (!connected_) {
    lastError_ = "not connected";
    return false;
  }
  ZByteArray frame;
  if (prefix_.IsEmpty()) {
    frame = EncodePickle(metrics, count);
  } else {
    ZGraphiteMetric* copy = new (std::nothrow) ZGraphiteMetric[count];
    if (!copy) {
      lastError_ = "OOM";
      return false;
    }
    for (int i = 0; i < count; i++) {
      // EncodePickle cleans this path a second time, which changes nothing because '_' is not
      // among the replaced bytes.
      copy[i].path = Prefixed(prefix_, metrics[i].path);
      copy[i].value = metrics[i].value;
      copy[i].timestamp = metrics[i].timestamp;
    }
    frame = EncodePickle(copy, count);
    delete[] copy;
  }
  // Empty when the batch is over the size estimate or its buffer could not be made; nothing is
  // sent then.
  if (frame.Size() == 0) return false;
  return Send(frame);
}

// ---- StatsD

ZStatsd::~ZStatsd() {
  if (connected_) socket_.Close();
}

// UDP has no handshake, so true means only that a socket and an IPv4 address are ready, not that a
// server listens.
bool ZStatsd::Connect(const ZString& host, int port) {
  if (connected_) socket_.Close();
  connected_ = false;
  if (!socket_.Open(false)) {
    lastError_ = "udp create failed";
    return false;
  }
  ZSockAddr literal = ZSockAddr::Parse(host.Data(), static_cast<uint16_t>(port));
  if (literal.kind == ZSockAddr::kIPv4) {
    host_ = host;
  } else {
    // Every datagram goes to an IPv4 literal: a name is resolved once, here,
    // so a name that cannot be reached fails now rather than on every send.
    ZSockAddrList* list = literal.kind == ZSockAddr::kNone
                              ? ResolveHost(host.Data(), static_cast<uint16_t>(port), 4)
                              : nullptr;
    // An IPv6 literal ends here too: it is not looked up, so the list stays null.
    if (!list) {
      socket_.Close();
      lastError_ = "host resolve failed";
      return false;
    }
    char text[32];
    const uint8_t* a = list->addr.address;
    snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    // Freed only after the text is made, because a points into the list.
    FreeSockAddrList(list);
    host_ = text;
  }
  port_ = port;
  connected_ = true;
  return true;
}

// These bytes separate the name, value, type, rate and tags of a line, or end it.
ZString ZStatsd::SanitizeName(const ZString& text) {
  static const char kBad[] = {'\0', '\n', '\r', '#', ',', ':', '|', '@'};
  return Replaced(text, kBad, 8);
}

// Prefix "app.", name "hits", value "3", type "c" and rate 0.1 give "app.hits:3|c|@0.1000". Unlike
// the Graphite prefix, this one gets no dot added.
ZString ZStatsd::FormatMetric(const ZString& name, const ZString& value, const char* type) const {
  if (name.IsEmpty() || value.IsEmpty() || !type || !*type) return ZString("");
  ZString line = SanitizeName(prefix_);
  line.Append(SanitizeName(name));
  line.AppendChar(':');
  line.Append(value);
  line.AppendChar('|');
  line.AppendCStr(type);
  // A rate outside 0 to 1, or equal to either end, is left out. The rate is only written into the
  // line; no metric is skipped because of it.
  if (sampleRate_ > 0 && sampleRate_ < 1) {
    char rate[32];
    snprintf(rate, sizeof rate, "|@%.4f", sampleRate_);
    line.AppendCStr(rate);
  }
  return line;
}

bool ZStatsd::SendRaw(const ZString& line) {
  if (!connected_) {
    lastError_ = "not connected";
    return false;
  }
  if (line.IsEmpty()) {
    lastError_ = "empty metric line";
    return false;
  }
  if (!socket_.SendTo(host_, static_cast<uint16_t>(port_), ZByteArray(line.Data(), line.Length()))) {
    lastError_ = "udp send failed";
    return false;
  }
  // Updated only after a successful send, so a failed one leaves the previous line here.
  lastSent_ = line;
  return true;
}

bool ZStatsd::Send(const ZString& name, const ZString& value, const char* type) {
  return SendRaw(FormatMetric(name, value, type));
}

bool ZStatsd::RealMetric(const ZString& name, double value, const char* type) {
  if (name.IsEmpty()) {
    lastError_ = "empty metric name";
    return false;
  }
  if (!IsFinite(value)) {
    lastError_ = "non-finite metric value";
    return false;
  }
  return Send(name, MetricValueText(value), type);
}

bool ZStatsd::Counter(const ZString& name, double n) { return RealMetric(name, n, "c"); }
bool ZStatsd::Timer(const ZString& name, double ms) { return RealMetric(name, ms, "ms"); }
bool ZStatsd::Gauge(const ZString& name, double value) {
  // Written as a negated test so that NaN, which compares false with everything, goes to
  // RealMetric and is refused there.
  if (!(value < 0)) return RealMetric(name, value, "g");
  // A gauge written with a sign is a change of the gauge ("-5|g" lowers it
  // by 5), so a negative value goes out as a reset to 0 and the change in
  // one datagram: the server holds the number typed, whatever it held.
  if (name.IsEmpty()) {
    lastError_ = "empty metric name";
    return false;
  }
  if (!IsFinite(value)) {
    lastError_ = "non-finite metric value";
    return false;
  }
  // Gauge("temp", -5) without prefix or rate sends "temp:0|g\ntemp:-5|g". Both lines must share
  // one datagram, since separate ones could be lost or reordered.
  ZString lines = FormatMetric(name, ZString("0"), "g");
  lines.AppendChar('\n');
  lines.Append(FormatMetric(name, MetricValueText(value), "g"));
  return SendRaw(lines);
}
bool ZStatsd::Histogram(const ZString& name, double value) { return RealMetric(name, value, "h"); }

bool ZStatsd::Set(const ZString& name, const ZString& member) {
  if (name.IsEmpty() || member.IsEmpty()) {
    lastError_ = "empty metric name or set member";
    return false;
  }
  // A shorter list than for names: a member such as "user:7" keeps its colon, while a '|' would
  // end the value early.
  static const char kBad[] = {'\0', '\n', '\r', '|'};
  return Send(name, Replaced(member, kBad, 4), "s");
}

}  // namespace zulvar
