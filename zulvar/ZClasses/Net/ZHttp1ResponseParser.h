// One HTTP/1.0 or HTTP/1.1 response, fed in pieces of any size, turned into
// status, reason, up to 64 headers and the decoded body. No I/O: the owner
// feeds what it receives, asks whether the message is complete, takes the
// bytes after it (Remainder) and reports the peer's close (FinishAtEof).
//
// Strict on purpose, since a lenient reading of an ambiguous response is how
// requests get desynchronised: no folded headers, no space before the colon,
// token names, bounded lines, consistent Content-Length and
// Transfer-Encoding. Limits: lines of 8192 bytes, 64 headers, chunk sizes up
// to 0x7FFFFFFF, 524288 trailer bytes, Content-Length up to 2147483647. The
// parser has no body limit of its own: the owner bounds what it feeds, and
// nothing a header claims is allocated before the bytes arrive.
//
// The HTTP client reads responses more leniently (SetClientReading): a head
// is whatever lies before the first CR LF CR LF, interim 1xx heads are
// skipped, framing is read as the client has always read it, and the owner
// decides between head and body whether a body follows (BeginBody).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZHttp1ResponseParser {
 public:
  enum State : int32_t {
    kStatusLine = 0,
    kHeaders = 1,
    kLengthBody = 2,
    kChunkedBody = 3,
    kBodyUntilClose = 4,
    kComplete = 5,
    kFailed = 6,
    // Client reading only: the final head was read; BeginBody goes on.
    kHeadReady = 7,
  };
  // Why the parse failed, for owners that report causes apart.
  enum Fault : int32_t {
    kNoFault = 0,
    kBadFraming = 1,
    kBadLength = 2,      // an unreadable or conflicting Content-Length
    kHeadTooLarge = 3,   // heads (interim ones included) or trailers past their budget
    kBodyTooLarge = 4,   // past the body limit given to BeginBody
    kSinkStopped = 5,    // the body sink returned false
  };
  static constexpr int kMaxHeaders = 64;
  static constexpr uint32_t kMaxLine = 8192;
  static constexpr int64_t kMaxTrailerBytes = 0x80000;
  static constexpr int64_t kMaxChunkSize = 0x7FFFFFFF;
  // Client reading: the longest chunk-size line, and the largest chunk.
  static constexpr uint32_t kClientMaxSizeLine = 1024;
  static constexpr int64_t kClientMaxChunkSize = 0x7FFFFFFD;

  ZHttp1ResponseParser();
  ~ZHttp1ResponseParser();
  ZHttp1ResponseParser(const ZHttp1ResponseParser&) = delete;
  ZHttp1ResponseParser& operator=(const ZHttp1ResponseParser&) = delete;

  // Appends and parses as far as possible. 0 when nothing was done (final
  // state, null data or length 0) or when the parser is now failed; else len.
  uint32_t Feed(const void* data, uint32_t len);
  // The peer closed: a body read until close completes; a message cut short
  // in any other unfinished state fails.
  void FinishAtEof();
  // A copy of the bytes after a complete message (the start of the next).
  ZByteArray Remainder() const;

  // Switches to the client's reading (before the first Feed). maxHeadBytes
  // bounds the interim heads and the final head together, and separately a
  // trailer section. The status line is "anything, a space, three digits";
  // header lines are not checked beyond their framing fields; a
  // Transfer-Encoding holding "chunked" anywhere selects chunked coding; a
  // Content-Length is blanks, digits, blanks (int64), and a second one must
  // equal the first. Parsing stops in kHeadReady after the final head, or
  // after the first head of any status with firstHead (waiting for an
  // interim answer).
  void SetClientReading(int64_t maxHeadBytes, bool firstHead = false);
  // Client reading, in kHeadReady: goes on to the body. noBody (a HEAD
  // request, a skipped body) or a status of 1xx, 204 or 304 completes the
  // message at once; maxBody > 0 fails a body that would pass it.
  void BeginBody(bool noBody, int64_t maxBody);
  // Client reading: the final head, status line and header lines, without
  // the blank line.
  const ZByteArray& Head() const { return head_; }
  bool Chunked() const { return chunked_; }
  // The Content-Length read from the head, -1 when there was none.
  int64_t ContentLength() const { return announced_; }
  int32_t FailReason() const { return fault_; }

  int32_t State() const { return state_; }
  bool IsComplete() const { return state_ == kComplete; }
  bool IsFailed() const { return state_ == kFailed; }
  // True in the state that only the peer's close can end.
  bool ReadsUntilClose() const { return state_ == kBodyUntilClose; }
  const ZString& Version() const { return version_; }
  int32_t Status() const { return status_; }
  const ZString& Reason() const { return reason_; }
  int HeaderCount() const { return headerCount_; }
  const ZString& HeaderName(int i) const { return names_[i]; }
  const ZString& HeaderValue(int i) const { return values_[i]; }
  const ZByteArray& Body() const { return body_; }

  // Body bytes go to the sink as they are decoded, in place of Body(), which
  // then stays empty: a large body is never held by the parser. A false from
  // the sink fails the parse. Set before the first Feed.
  using BodySink = bool (*)(void* context, const uint8_t* data, uint32_t len);
  void SetBodySink(BodySink sink, void* context) {
    sink_ = sink;
    sinkContext_ = context;
  }
  // Whether fed bytes wait unparsed.
  bool HasPendingInput() const { return position_ < inputLen_; }
  // Body bytes still to come in the Content-Length state (0 in any other).
  uint32_t BodyRemaining() const {
    if (state_ != kLengthBody) return 0;
    return contentLength_ > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(contentLength_);
  }
  int64_t BodyLeft() const { return state_ == kLengthBody ? contentLength_ : 0; }
  // With a sink, in the Content-Length state with no pending input: the owner
  // received n (<= BodyRemaining) body bytes itself, straight into their
  // final place; they are counted without being fed, and the message
  // completes when none remain.
  void SkipBody(uint32_t n);

 private:
  void Fail(int32_t fault = kBadFraming) {
    state_ = kFailed;
    if (fault_ == kNoFault) fault_ = fault;
  }
  // Client reading of the heads; false when it must wait or failed.
  bool ReadClientHead();
  bool DecodeClientChunked();
  // Index of the first CR LF CR LF at or after from, or -1.
  int64_t FindBlankLine(uint32_t from) const;
  // Runs the state machine while it makes progress.
  void Run();
  // 1: a line [position_, position_ + *len) followed by CR LF; 0: wait; -1:
  // the parse failed.
  int NextLine(uint32_t* len);
  bool ParseStatusLine(const uint8_t* p, uint32_t n);
  bool ParseHeaderLine(const uint8_t* p, uint32_t n);
  void DecideBody();
  // One step of chunked decoding; false when it must wait or failed.
  bool DecodeChunked();
  bool AppendCollected(const uint8_t* p, uint32_t n);
  void RemoveHeadersNamed(const char* name);

  int32_t state_;
  uint8_t* input_;
  uint32_t inputCap_;
  uint32_t inputLen_;
  uint32_t position_;
  // Where the search for the next CR may resume (bytes before it hold none).
  uint32_t scan_;
  uint8_t* collected_;
  uint32_t collectedCap_;
  uint32_t collectedLen_;
  ZString version_;
  int32_t status_;
  ZString reason_;
  ZString names_[kMaxHeaders];
  ZString values_[kMaxHeaders];
  int headerCount_;
  ZByteArray body_;
  int64_t contentLength_;
  int32_t chunkStep_;
  int64_t chunkCounter_;
  BodySink sink_;
  void* sinkContext_;
  int32_t fault_;
  bool client_;
  bool firstHead_;
  bool chunked_;
  int64_t maxHead_;
  int64_t interimBytes_;
  int64_t announced_;
  int64_t maxBody_;
  int64_t delivered_;
  ZByteArray head_;
};

// An HTTP token character: an ASCII letter, a digit or one of
// "!#$%&'*+-.^_`|~" (header names, methods).
bool IsHttpTokenChar(uint8_t c);

// Framing headers, exposed for the tests. Transfer-Encoding: false for an
// empty value, an empty element before a comma, or a coding after "chunked";
// *chunked tells whether the last coding is chunked. Content-Length: false
// for anything but decimal elements up to 2147483647 that all agree; *present
// tells whether there was one.
bool ParseTransferEncoding(const ZString* names, const ZString* values, int count, bool* present,
                           bool* chunked);
bool ParseContentLength(const ZString* names, const ZString* values, int count, bool* present,
                        int32_t* length);

// The client's readings, shared with the client's header-field parser so
// that one reading decides the framing.
// The three digits after the first space of a status line, or -1 (no space,
// nothing after it, or not exactly three digits).
int32_t ReadLenientStatus(const char* line, int length);
// A Content-Length value (after the colon): blanks, digits, blanks; -1 when
// malformed or beyond int64.
int64_t ReadLenientLength(const char* value, int length);
// A Transfer-Encoding value (after the colon and blanks) holding "chunked"
// anywhere, ASCII case ignored.
bool ValueNamesChunked(const char* value, int length);
// A chunk-size line without its CR LF: hex digits, optional blanks, optional
// ";extension"; false for anything else or a size above max.
bool ReadLenientChunkSize(const char* line, int length, int64_t max, int64_t* size);

}  // namespace zulvar
