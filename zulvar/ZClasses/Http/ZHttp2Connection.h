// ZHttp2Connection: the client side of one HTTP/2 connection as a pure state
// machine. The owner feeds it the bytes read from the connection, sends the
// output chunks it queues in order, submits requests as header lists and
// body bytes, and reads what the server said as events. No I/O, no clock, no
// threads: one engine belongs to one coroutine at a time.
//
// Calling order: construct, StartClient, then any mix of Feed, SubmitRequest,
// SendData, ResetStream and GoAway, each followed by draining PopOutput (and
// after Feed, PopEvent); destroy.
//
// Failures: Feed returns false. Where the protocol calls for it the engine
// has already queued a GOAWAY with its code and is closed; on any other false
// the owner ends the connection with GOAWAY(PROTOCOL_ERROR) itself.
// FailureReason names why the engine closed the connection itself.
//
// Receive windows count credit as granted only when the WINDOW_UPDATE that
// carries it has been taken with PopOutput: a server sending past what it
// can have been granted is a FLOW_CONTROL_ERROR. Owners take the output
// before they read more (they must anyway, for the server to go on).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Http/ZHpack.h"
#include "ZClasses/Http/ZHttp2Frames.h"
#include "ZClasses/Http/ZHttp2Header.h"

namespace zulvar {

constexpr int32_t kHttp2StreamIdle = 0;
constexpr int32_t kHttp2StreamOpen = 1;
constexpr int32_t kHttp2StreamHalfClosedLocal = 2;
constexpr int32_t kHttp2StreamHalfClosedRemote = 3;
constexpr int32_t kHttp2StreamClosed = 4;

// One stream slot. A closed slot keeps its id until it is reused.
struct ZHttp2Stream {
  int32_t id = 0;
  int32_t state = kHttp2StreamIdle;
  int64_t sendWindow = 0;
  int64_t recvWindow = kHttp2DefaultWindow;
  // Credit in a WINDOW_UPDATE queued but not yet taken by the owner: it
  // counts only once sent, since the server cannot have seen it before.
  int64_t creditQueued = 0;
  bool used = false;
  // Closed by our RST_STREAM: frames the server sent before it saw the reset
  // are dropped, not treated as errors.
  bool resetLocally = false;
};

constexpr int32_t kHttp2EventHeaders = 1;
constexpr int32_t kHttp2EventData = 2;
constexpr int32_t kHttp2EventStreamClosed = 3;
constexpr int32_t kHttp2EventGoAway = 4;
constexpr int32_t kHttp2EventPushPromise = 5;

// What the server said.
struct ZHttp2Event {
  int32_t kind = 0;
  int32_t stream = 0;       // kind 4: the peer's last stream id
  ZByteArray data;          // kind 2: payload without padding
  int32_t fieldCount = 0;   // kinds 1 and 5
  ZHttp2Header fields[kHpackMaxFieldsPerBlock];  // sensitive = sent never-indexed
  bool endStream = false;   // kinds 1 and 2
  int32_t value = 0;        // kind 3, 4: error code; kind 5: promised stream id

  // Empties the record (strings released, flags 0).
  void Clear();
};

class ZHttp2Connection {
 public:
  ZHttp2Connection() = default;
  ~ZHttp2Connection();
  ZHttp2Connection(const ZHttp2Connection&) = delete;
  ZHttp2Connection& operator=(const ZHttp2Connection&) = delete;

  // Queues the preface and the SETTINGS frame as two chunks.
  void StartClient();
  // False when closed, for null bytes with n > 0, past the 32 MiB input cap,
  // on a bad frame or out of memory. Incomplete frames wait for more bytes.
  bool Feed(const uint8_t* bytes, uint32_t n);
  // The oldest output chunk, or an empty array.
  ZByteArray PopOutput();
  // Moves the oldest event into *out; false when none is queued.
  bool PopEvent(ZHttp2Event* out);
  // Opens the next client stream and queues its header block: the stream id,
  // or 0 when refused (not started, closed, at the peer's stream limit, ids
  // exhausted, no free slot).
  int32_t SubmitRequest(const ZHttp2Header* fields, int count, bool endStream);
  // Queues up to length bytes as DATA within both send windows: the count
  // queued. A zero length with endStream queues an empty END_STREAM frame.
  uint32_t SendData(int32_t streamId, const uint8_t* bytes, uint32_t length, bool endStream);
  // Closes the slot with this id (if any) and queues RST_STREAM; id 0 does
  // nothing.
  void ResetStream(int32_t streamId, uint32_t errorCode);
  // Queues GOAWAY (last stream id = the largest used slot id) and closes.
  void GoAway(uint32_t errorCode, const char* debug);
  // Used slots not closed.
  int ActiveStreamCount() const;
  // Streams the exchange may have open at once: 1 before the peer's
  // SETTINGS, then min(its MAX_CONCURRENT_STREAMS, 16).
  int StreamLimit() const;
  const ZHttp2Stream* FindStream(int32_t id) const;
  int OutputCount() const { return m_outputCount; }
  // Why the engine ended the connection with a GOAWAY of its own ("" when
  // it did not): a static text.
  const char* FailureReason() const { return m_failure; }
  // The type and stream of the frame handled last (the one a failed Feed
  // stopped at); -1 before the first.
  int32_t LastFrameType() const { return m_lastFrameType; }
  int32_t LastFrameStream() const { return m_lastFrameStream; }
  int EventCount() const { return m_eventCount; }

  bool started = false;
  bool closed = false;
  int32_t nextStreamId = 0;
  int64_t recvWindow = kHttp2DefaultWindow;
  int64_t sendWindow = kHttp2DefaultWindow;
  uint32_t peerInitialWindowSize = kHttp2DefaultWindow;
  uint32_t peerMaxFrameSize = kHttp2DefaultMaxFrameSize;
  uint32_t peerMaxConcurrentStreams = kHttp2StreamSlots;
  bool peerSettingsReceived = false;

 private:
  struct OutputNode {
    ZByteArray chunk;
    // Acknowledgement frames (SETTINGS, PING) held in this chunk: several
    // in a row share one chunk.
    int acks = 0;
    // A WINDOW_UPDATE's credit, granted when the chunk is taken.
    int32_t creditStream = 0;
    int64_t credit = 0;
    OutputNode* next = nullptr;
  };
  // A queued event: the fields of a header block in an array of their own
  // size, so data events (the most frequent) carry no field slots at all.
  struct EventNode {
    int32_t kind = 0;
    int32_t stream = 0;
    ZByteArray data;
    int32_t fieldCount = 0;
    ZHttp2Header* fields = nullptr;
    bool endStream = false;
    int32_t value = 0;
    EventNode* next = nullptr;
    ~EventNode() {
      for (int i = 0; i < fieldCount; i++) fields[i].value.Wipe();  // cookies, tokens
      delete[] fields;
    }
  };

  // The frame whose 9-byte header is at h (its payload follows it).
  bool HandleFrameAt(const uint8_t* h);
  // Appends to the part of a frame kept between calls of Feed.
  bool KeepInput(const uint8_t* bytes, uint32_t n);
  bool HandleFrame(uint8_t type, uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length);
  bool HandleData(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length);
  bool HandleHeaders(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length);
  bool HandleSettings(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length);
  bool HandlePushPromise(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length);
  bool HandleWindowUpdate(uint32_t id, const uint8_t* payload, uint32_t length);
  bool HandleContinuation(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length);
  ZHttp2Stream* OpenStream(int32_t id);
  ZHttp2Stream* FindSlot(int32_t id);
  bool SendHeaderBlock(int32_t id, const ZHttp2Header* fields, int count, bool endStream);
  bool AppendHeaderFragment(const uint8_t* bytes, uint32_t length);
  // A header block (kind as m_pendingKind) whose CONTINUATION frames are to
  // follow: the pending state set afresh and the first fragment kept.
  bool StartHeaderBlock(uint32_t id, uint8_t kind, uint32_t promised, bool endStream, const uint8_t* fragment,
                        uint32_t length);
  bool FinishHeaderBlock();
  // Decodes a whole block into an event of kind 1 or 5 and queues it.
  bool QueueDecodedEvent(int32_t kind, int32_t stream, const uint8_t* block, uint32_t length, bool endStream,
                         int32_t value);
  void QueueOutput(ZByteArray chunk);
  // Queues an acknowledgement frame, appended to a trailing chunk of
  // acknowledgements where there is one; false (and GOAWAY
  // ENHANCE_YOUR_CALM) past the flood bounds.
  bool QueueAck(const uint8_t* frame, uint32_t length);
  // Tops up the connection's and then the stream's receive window (s may
  // be null) once what the server may still send fell to half.
  void RefillWindows(ZHttp2Stream* s);
  // Queues GOAWAY with code and debug text and notes the reason; false.
  bool Fail(uint32_t code, const char* reason);
  // False when the event could not be allocated.
  bool QueueEvent(int32_t kind, int32_t stream, int32_t value);
  void ClearPending();
  // An odd id this side already opened (a stream that may have been
  // forgotten since).
  bool OpenedByUs(uint32_t id) const;
  // Decodes a block only to keep the HPACK table in step; the fields are
  // dropped (a stream we reset or forgot).
  bool DecodeAndDrop(const uint8_t* block, uint32_t length);
  // Removes padding (PADDED): false when the pad length passes the payload.
  static bool StripPadding(uint8_t flags, const uint8_t** payload, uint32_t* length);

  uint8_t* m_input = nullptr;
  uint32_t m_inputCapacity = 0;
  uint32_t m_inputLength = 0;
  OutputNode* m_outputHead = nullptr;
  OutputNode* m_outputTail = nullptr;
  int m_outputCount = 0;
  ZHttp2Stream m_streams[kHttp2StreamSlots];
  EventNode* m_eventHead = nullptr;
  EventNode* m_eventTail = nullptr;
  int m_eventCount = 0;
  ZHpackTable m_encoder;
  ZHpackTable m_decoder;
  ZHttp2Header* m_scratch = nullptr;  // decoding room for one block (64 fields)
  // A header block whose CONTINUATION frames are still expected.
  uint32_t m_pendingStream = 0;
  uint8_t m_pendingKind = 0;  // 1 HEADERS, 5 PUSH_PROMISE, 0xFF to be dropped
  uint32_t m_pendingPromised = 0;
  uint8_t* m_pending = nullptr;
  uint32_t m_pendingLength = 0;
  uint32_t m_pendingCapacity = 0;
  bool m_pendingEndStream = false;
  bool m_pendingFailed = false;
  int m_queuedAcks = 0;
  uint32_t m_idleControlFrames = 0;
  int64_t m_creditQueued = 0;  // connection credit queued, not yet taken
  bool m_settingsAcked = false;  // the server acknowledged our SETTINGS
  const char* m_failure = "";
  int32_t m_lastFrameType = -1;
  int32_t m_lastFrameStream = 0;
};

}  // namespace zulvar
