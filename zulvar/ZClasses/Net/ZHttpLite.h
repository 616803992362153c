// The blocking keep-alive HTTP/1.1 client of the HTTP-based database clients:
// plain TCP, one kept-alive connection, extra header lines (authorisation
// among them) and a response of status, reason, header lines and body. No
// TLS, proxy, redirects or content decoding, and no reconnect of its own:
// after a failure or a "close" reply requests fail with "not connected" until
// the next Connect.
//
// Failure texts (LastError): "OOM", "connect failed (DNS/timeout/connect)",
// "not connected", "encode", "send failed", "parse" (a head that does not
// read), "malformed response: " and the parser's reason (unreadable or
// conflicting Content-Length; head or trailers too large; bad status line,
// header or body framing), "recv closed", "response too large", "write
// failed" (a body sink refused a piece).
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZRequestDeadline.h"
#include "ZClasses/Net/ZTcpClient.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZHttp1ResponseParser;

// What one request fills, and only when it succeeds.
struct ZHttpLiteResponse {
  int32_t status = -1;  // 100..999
  ZString reason;       // trimmed, possibly empty
  ZString headers;      // every header in order: name ": " value CR LF
  ZByteArray body;      // de-chunked; empty for HEAD
};

class ZHttpLite : public ZTcpClient {
 public:
  // The default of the most bytes received for one response (status line,
  // headers, chunk framing, body, interim responses and leftovers together).
  static constexpr uint32_t kMaxResponseBytes = 16777216;
  static constexpr uint32_t kBufferSize = 65536;

  ZHttpLite();
  ~ZHttpLite() override;

  // Closes an open connection (buffered bytes dropped), connects with the
  // time-out (which also bounds every later send and receive). Header lines
  // survive a reconnect.
  bool Connect(const ZString& host, uint16_t port, int timeoutMs);
  void Disconnect();
  bool IsConnected() const { return connected_ != 0; }

  // False, nothing changed, for an empty or non-token name or a value with a
  // control byte (tab allowed) or DEL. Replaces every line of that name. The
  // value copy is wiped whatever the outcome.
  bool SetHeader(const ZString& name, ZString value);
  // Removes every line of that name (ASCII case ignored).
  void RemoveHeader(const ZString& name);
  // Wipes and empties the extra header lines.
  void ClearHeaders();
  // Authorization: Basic base64(user ":" password); every copy is wiped.
  void SetBasicAuth(const ZString& user, ZString password);
  // Authorization: Bearer token; false for an empty token or one with a
  // control byte. The copies are wiped.
  bool SetBearerToken(ZString token);

  // One request and its response on the kept-alive connection; true when a
  // complete response was read, whatever its status. An interim 1xx response
  // (but 101) is skipped: the final one is returned.
  bool Request(const char* method, const ZString& path, const ZByteArray& body,
               const char* contentType, ZHttpLiteResponse* response);
  bool Get(const ZString& path, ZHttpLiteResponse* response);
  // Status and headers only; never reads past the blank line.
  bool Head(const ZString& path, ZHttpLiteResponse* response);
  bool Delete(const ZString& path, ZHttpLiteResponse* response);
  bool Post(const ZString& path, const ZByteArray& body, const char* contentType,
            ZHttpLiteResponse* response);
  bool Put(const ZString& path, const ZByteArray& body, const char* contentType,
           ZHttpLiteResponse* response);

  // The most bytes received for one response (kMaxResponseBytes unless set;
  // 0 restores the default). A body held in memory is also bounded by
  // ZByteArray::kMaxSize. A Content-Length past the cap fails before any of
  // its body is received.
  void SetMaxResponseBytes(uint64_t n) { maxResponse_ = n ? n : kMaxResponseBytes; }
  uint64_t MaxResponseBytes() const { return maxResponse_; }

  // Streams bodies: each decoded piece goes to the sink as it arrives and
  // the response's body stays empty, so a body never needs its size in
  // memory. A false from the sink fails the request ("write failed"). Null
  // returns to bodies held in the response.
  using BodySink = bool (*)(void* context, const uint8_t* data, uint32_t len);
  void SetBodySink(BodySink sink, void* context) {
    sink_ = sink;
    sinkContext_ = context;
  }

  // Every request runs against one deadline, from sending it to the last byte
  // of its response: each send and receive waits at most until then, so a
  // server that drips a byte at a time, or reads the request a few bytes at a
  // time, cannot hold a request longer. The deadline is the
  // connect's time-out (kDefaultDeadlineMs when that was 0 or less) unless
  // set here (0 or less: the same default). Past it the request fails with
  // "deadline of N ms passed" and the connection is closed.
  static constexpr int kDefaultDeadlineMs = ZRequestDeadline::kDefaultMs;
  void SetRequestDeadline(int ms) { deadlineSpanMs_ = ms > 0 ? ms : kDefaultDeadlineMs; }
  int RequestDeadline() const { return deadlineSpanMs_; }

  const ZString& LastError() const { return lastError_; }
  // The latest request went out whole and its deadline came before the whole
  // response: the server has it and may still act on it.
  bool AnswerOverdue() const { return answerOverdue_; }
  const ZString& HeaderLines() const { return extraHeaders_; }
  // Bytes kept from the last exchange (the start of a next response).
  uint32_t Buffered() const { return buffered_; }

 private:
  bool Fail(const char* text);
  bool EnsureBuffer();
  // Receive bounded by the request's deadline (-1 once it has passed).
  int ReceiveBeforeDeadline(void* buf, int size);
  bool ReadResponse(ZHttpLiteResponse* response);
  bool ReadHead(ZHttpLiteResponse* response);
  // Keeps bytes after a response for the next request.
  bool KeepRemainder(const uint8_t* p, uint32_t n);

  struct BodyCollector;
  static bool CollectBody(void* context, const uint8_t* data, uint32_t len);

  uint8_t* buffer_;
  uint32_t capacity_;
  uint32_t buffered_;
  ZString host_;
  uint16_t port_;
  ZString extraHeaders_;
  ZString lastError_;
  uint8_t connected_;
  uint64_t maxResponse_;
  BodySink sink_;
  void* sinkContext_;
  int receiveTimeoutMs_;   // the connect's time-out: the longest one receive or send waits
  int deadlineSpanMs_;     // the request deadline's length
  ZRequestDeadline deadline_;  // the current request's
  bool answerOverdue_ = false;
};

// The request bytes; empty when the request cannot be formed (a method that is
// not a token, an empty path or host or one with a byte up to 0x20 or DEL, a
// content type with a control byte, malformed extra lines).
ZByteArray BuildHttpLiteRequest(const char* method, const char* path, const ZString& host,
                                uint16_t port, const char* contentType, const ZString* extraLines,
                                const uint8_t* body, int bodyLen);
// Whether a block of header lines has a line "name:" (ASCII case ignored).
bool HeaderLinesContain(const ZString& lines, const char* name);
// Whether the response's Connection header holds the token "close".
bool HasConnectionClose(const ZHttpLiteResponse& response);
// The header block at the front of data (a HEAD response): the bytes used
// when it is complete (the record then filled, body empty), 0 when it is not
// complete yet, -1 when it is malformed.
int ParseHttpLiteResponse(const uint8_t* data, uint32_t len, ZHttpLiteResponse* response);
// Copies status, reason, headers and (unless head) body into the record.
void FillHttpLiteResponse(const ZHttp1ResponseParser& parser, ZHttpLiteResponse* response,
                          bool head);

}  // namespace zulvar
