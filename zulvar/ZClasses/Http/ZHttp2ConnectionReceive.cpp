// What the engine receives: Feed cuts the input into frames, each frame
// type has its handler, and header blocks are gathered over CONTINUATION
// frames. Every length comes from the peer and is checked before use.
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZHttp2Connection.h"

namespace zulvar {

namespace {

uint32_t FrameLength(const uint8_t* h) {
  return (static_cast<uint32_t>(h[0]) << 16) | (static_cast<uint32_t>(h[1]) << 8) | h[2];
}

uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Both sizes must stay above zero: the growth loops in KeepInput and AppendHeaderFragment only
// double the capacity, and from zero they would never reach the needed length.
constexpr uint32_t kInputStart = 1024;
constexpr uint32_t kPendingStart = 256;
// Otherwise m_pendingKind holds the type of the frame that began the block, so this value has to
// differ from kHttp2Headers and kHttp2PushPromise, which share the field.
constexpr uint8_t kDropBlock = 0xFF;  // m_pendingKind: decode, then drop

}  // namespace

// False ends the connection for the caller, be it bad input, a failed allocation or an engine
// already closed. Frames ahead of a bad one in the same input have been handled by then, and their
// events stay queued. Bytes of a frame that is still incomplete are kept for the next call.
bool ZHttp2Connection::Feed(const uint8_t* bytes, uint32_t n) {
  if (closed) return false;
  if (n == 0) return true;
  if (!bytes) return false;
  uint32_t unconsumed = m_inputLength;  // always less than one frame
  // n is tested alone first, so that a huge n cannot wrap the 32-bit sum and slip under the limit.
  if (n > kHttp2MaxInput || unconsumed + n > kHttp2MaxInput) {
    GoAway(kHttp2FlowControlError, nullptr);
    return false;
  }
  uint32_t at = 0;
  // A frame begun in an earlier call is completed in m_input first; only
  // the bytes it still lacks are copied.
  if (unconsumed > 0) {
    // The target has two stages: first the 9 header bytes, then header plus payload once the
    // length can be read. With 5 bytes kept, 30 arriving and a payload of 16, the loop takes 4,
    // then 16, and leaves at at 20; the last 10 bytes go to the loop below.
    uint32_t want = kHttp2FrameHeaderSize;
    for (;;) {
      if (m_inputLength < want) {
        uint32_t take = want - m_inputLength < n - at ? want - m_inputLength : n - at;
        if (!KeepInput(bytes + at, take)) return false;
        at += take;
        if (m_inputLength < want) return true;  // still incomplete
      }
      if (want > kHttp2FrameHeaderSize) break;
      uint32_t length = FrameLength(m_input);
      // The limit is checked before a single payload byte is kept, so an announced length cannot
      // make m_input grow past one default-sized frame.
      if (length > kHttp2DefaultMaxFrameSize) {
        GoAway(kHttp2FrameSizeError, nullptr);
        return false;
      }
      want = kHttp2FrameHeaderSize + length;
      if (want == kHttp2FrameHeaderSize) break;
    }
    if (!HandleFrameAt(m_input)) return false;
    // Reset only after the handler has returned, because the payload it was given points into
    // m_input.
    m_inputLength = 0;
  }
  // Whole frames are handled where they lie: the bulk of a download is
  // never copied into the engine's own buffer.
  while (n - at >= kHttp2FrameHeaderSize) {
    uint32_t length = FrameLength(bytes + at);
    if (length > kHttp2DefaultMaxFrameSize) {
      GoAway(kHttp2FrameSizeError, nullptr);
      return false;
    }
    // The subtraction stands on the left because the loop condition guarantees at least 9 bytes;
    // adding up at and length instead would need its own overflow check. A frame cut short leaves
    // the loop and is kept whole, header included.
    if (n - at - kHttp2FrameHeaderSize < length) break;
    if (!HandleFrameAt(bytes + at)) return false;
    at += kHttp2FrameHeaderSize + length;
  }
  return at == n || KeepInput(bytes + at, n - at);
}

bool ZHttp2Connection::HandleFrameAt(const uint8_t* h) {
  uint32_t id = Get32(h + 5) & 0x7FFFFFFF;
  // Type and stream are noted before the handler runs, so that after a failure LastFrameType and
  // LastFrameStream name the frame that caused it. The top bit of the stream field is reserved and
  // masked off.
  m_lastFrameType = h[3];
  m_lastFrameStream = static_cast<int32_t>(id);
  return HandleFrame(h[3], h[4], id, h + kHttp2FrameHeaderSize, FrameLength(h));
}

bool ZHttp2Connection::KeepInput(const uint8_t* bytes, uint32_t n) {
  uint32_t needed = m_inputLength + n;
  if (needed > m_inputCapacity) {
    // Capacity is doubled in 64 bits so that it cannot wrap to zero. Starting from nothing, 3000
    // needed bytes give 1024, 2048, then 4096.
    uint64_t capacity = m_inputCapacity == 0 ? kInputStart : m_inputCapacity;
    while (capacity < needed) capacity *= 2;
    auto* grown = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(capacity)));
    // On failure the old buffer and its length are untouched, as the members change only after the
    // copy.
    if (!grown) return false;
    if (m_inputLength > 0) std::memcpy(grown, m_input, m_inputLength);
    if (m_input) ZFree(m_input);
    m_input = grown;
    m_inputCapacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(m_input + m_inputLength, bytes, n);
  m_inputLength = needed;
  return true;
}

// Moves payload and length to the data between the pad length byte and the padding. With a length
// of 10 and a pad byte of 3, the data is the 6 bytes from offset 1. Padding may fill all the rest
// (pad 9 of 10 leaves no data), but one more is refused, or the length would wrap below zero.
bool ZHttp2Connection::StripPadding(uint8_t flags, const uint8_t** payload, uint32_t* length) {
  if (!(flags & kHttp2FlagPadded)) return true;
  if (*length == 0) return false;
  uint32_t pad = (*payload)[0];
  if (pad > *length - 1) return false;
  *payload += 1;
  *length -= 1 + pad;
  return true;
}

bool ZHttp2Connection::HandleFrame(uint8_t type, uint8_t flags, uint32_t id, const uint8_t* payload,
                                   uint32_t length) {
  // A header block must not be interrupted: until END_HEADERS, only CONTINUATION on the same
  // stream is accepted, and any other frame, even of an unknown type, fails the connection.
  if (m_pendingStream != 0) {
    if (type != kHttp2Continuation || id != m_pendingStream) return false;
    return HandleContinuation(flags, id, payload, length);
  }
  switch (type) {
    case kHttp2Data:
      return HandleData(flags, id, payload, length);
    case kHttp2Headers:
      return HandleHeaders(flags, id, payload, length);
    case kHttp2Priority:
      return id != 0 && length == 5 && (Get32(payload) & 0x7FFFFFFF) != id;
    case kHttp2RstStream: {
      if (id == 0 || length != 4) return false;
      ZHttp2Stream* s = FindSlot(static_cast<int32_t>(id));
      if (s) {
        s->state = kHttp2StreamClosed;
        // The event carries the peer's error code as its value. NO_ERROR gives 0, the same value
        // as an ordinary end of stream.
        QueueEvent(kHttp2EventStreamClosed, static_cast<int32_t>(id), static_cast<int32_t>(Get32(payload)));
      }
      return true;
    }
    case kHttp2Settings:
      return HandleSettings(flags, id, payload, length);
    case kHttp2PushPromise:
      return HandlePushPromise(flags, id, payload, length);
    case kHttp2Ping:
      if (id != 0 || length != 8) return false;
      // An acknowledgement is not answered, or two endpoints would exchange PINGs without end.
      if (flags & kHttp2FlagAck) return true;
      {
        const ZByteArray ack = BuildPingAck(payload);
        return ack.Size() > 0 && QueueAck(ack.Data(), static_cast<uint32_t>(ack.Size()));
      }
    case kHttp2GoAway:
      if (id != 0 || length < 8) return false;
      // For this event, stream is the last stream id the server names and value is its error code.
      // Setting closed makes the next Feed return false, while frames that follow in the current
      // input are still handled.
      QueueEvent(kHttp2EventGoAway, static_cast<int32_t>(Get32(payload) & 0x7FFFFFFF),
                 static_cast<int32_t>(Get32(payload + 4)));
      closed = true;
      return true;
    case kHttp2WindowUpdate:
      return HandleWindowUpdate(id, payload, length);
    case kHttp2Continuation:
      return false;  // no block is pending
    default:
      return true;  // unknown frame types are ignored
  }
}

bool ZHttp2Connection::HandleData(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length) {
  if (id == 0) return false;
  ZHttp2Stream* s = FindSlot(static_cast<int32_t>(id));
  // A stream of ours that no slot remembers any more (its closed slot went to
  // a newer request) is closed too: data the server sent before it saw our
  // RST_STREAM still arrives there.
  bool forgotten = !s && OpenedByUs(id);
  if (!s && !forgotten) return false;
  if (s && s->state == kHttp2StreamHalfClosedRemote) {
    ResetStream(static_cast<int32_t>(id), kHttp2StreamClosedError);
    return false;
  }
  if (!s || s->state == kHttp2StreamClosed) {
    // Flow control covers every DATA frame (RFC 9113 section 6.9): without
    // this debit and refill a reset stream's data in flight would shrink the
    // connection window for good.
    if (length > recvWindow) return Fail(kHttp2FlowControlError, "data beyond the receive window");
    recvWindow -= length;
    RefillWindows(nullptr);
    return true;
  }
  const uint8_t* data = payload;
  uint32_t dataLength = length;
  if (!StripPadding(flags, &data, &dataLength)) return false;
  // The full frame length counts here, padding and pad length byte included, since that is what
  // the sender deducts. Both windows are tested before either is changed.
  if (length > recvWindow || length > s->recvWindow) {
    return Fail(kHttp2FlowControlError, "data beyond the receive window");
  }
  recvWindow -= length;
  s->recvWindow -= length;
  if (dataLength > 0) m_idleControlFrames = 0;
  if (!QueueEvent(kHttp2EventData, static_cast<int32_t>(id), 0)) return false;
  // QueueEvent has just appended the event, so it is the tail; nothing else may be queued before
  // its fields are filled in.
  EventNode& e = *m_eventTail;
  if (dataLength > 0) {
    e.data = ZByteArray(data, static_cast<int>(dataLength));
    // A size other than the one asked for means the copy failed, and going on would hand out a
    // body with a hole in it.
    if (e.data.Size() != static_cast<int>(dataLength)) return false;
  }
  bool end = (flags & kHttp2FlagEndStream) != 0;
  e.endStream = end;
  if (end) {
    if (s->state == kHttp2StreamHalfClosedLocal) {
      s->state = kHttp2StreamClosed;
      // Queued behind the data event, so the reader sees the last bytes before it learns that the
      // stream has closed.
      QueueEvent(kHttp2EventStreamClosed, static_cast<int32_t>(id), 0);
    } else {
      s->state = kHttp2StreamHalfClosedRemote;
    }
  }
  RefillWindows(s);
  return true;
}

bool ZHttp2Connection::HandleHeaders(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length) {
  if (id == 0) return false;
  if (!StripPadding(flags, &payload, &length)) return false;
  // The priority fields take 5 bytes, a 4-byte dependency and a weight. They are checked and
  // skipped, and a stream that depends on itself is refused.
  if (flags & kHttp2FlagPriority) {
    if (length < 5 || (Get32(payload) & 0x7FFFFFFF) == id) return false;
    payload += 5;
    length -= 5;
  }
  ZHttp2Stream* s = FindSlot(static_cast<int32_t>(id));
  // Headers (often trailers, or a pushed response) the server sent before it
  // saw our RST_STREAM, or on a stream no slot remembers: the block still
  // goes through the decoder, whose table the server's encoder mirrors.
  if ((s && s->state == kHttp2StreamClosed && s->resetLocally) || (!s && ((id & 1) == 0 || OpenedByUs(id)))) {
    if (flags & kHttp2FlagEndHeaders) return DecodeAndDrop(payload, length);
    return StartHeaderBlock(id, kDropBlock, 0, false, payload, length);
  }
  if (!s) s = OpenStream(static_cast<int32_t>(id));
  if (!s) return false;
  if (s->state == kHttp2StreamHalfClosedRemote || s->state == kHttp2StreamClosed) {
    GoAway(kHttp2StreamClosedError, "HEADERS on closed stream");
    return false;
  }
  if (s->state == kHttp2StreamIdle) s->state = kHttp2StreamOpen;
  m_idleControlFrames = 0;
  bool end = (flags & kHttp2FlagEndStream) != 0;
  bool nowClosed = false;
  if (end) {
    if (s->state == kHttp2StreamHalfClosedLocal) {
      s->state = kHttp2StreamClosed;
      // The close event has to wait until the headers event is queued. When the block is not
      // complete yet, FinishHeaderBlock finds the closed state again and queues the event itself.
      nowClosed = true;
    } else {
      s->state = kHttp2StreamHalfClosedRemote;
    }
  }
  if (flags & kHttp2FlagEndHeaders) {
    if (!QueueDecodedEvent(kHttp2EventHeaders, static_cast<int32_t>(id), payload, length, end, 0)) return false;
    if (nowClosed) QueueEvent(kHttp2EventStreamClosed, static_cast<int32_t>(id), 0);
    return true;
  }
  return StartHeaderBlock(id, kHttp2Headers, 0, end, payload, length);
}

bool ZHttp2Connection::HandleSettings(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length) {
  if (id != 0) return false;
  if (flags & kHttp2FlagAck) {
    if (length != 0) return false;
    m_settingsAcked = true;
    return true;
  }
  if (length % 6 != 0) return false;
  for (uint32_t at = 0; at < length; at += 6) {
    uint16_t key = static_cast<uint16_t>((payload[at] << 8) | payload[at + 1]);
    uint32_t value = Get32(payload + at + 2);
    switch (key) {
      case kHttp2SettingHeaderTableSize:
        m_encoder.PeerAnnouncedSize(value);
        break;
      case kHttp2SettingMaxConcurrentStreams:
        peerMaxConcurrentStreams = value;
        break;
      case kHttp2SettingInitialWindowSize: {
        if (value > kHttp2MaxWindow) return false;
        // A new initial window shifts each open stream by the difference and keeps what was
        // already used. At 65535 with 60000 bytes sent, 5535 remain; a change to 20000 gives a
        // delta of -45535 and a window of -40000. Negative windows are therefore valid.
        int64_t delta = static_cast<int64_t>(value) - peerInitialWindowSize;
        peerInitialWindowSize = value;
        for (ZHttp2Stream& s : m_streams) {
          if (!s.used || s.state == kHttp2StreamClosed) continue;
          s.sendWindow += delta;
          if (s.sendWindow > kHttp2MaxWindow || s.sendWindow < -0x80000000LL) {
            GoAway(kHttp2FlowControlError, "window overflow");
            return false;
          }
        }
        break;
      }
      case kHttp2SettingMaxFrameSize:
        if (value < kHttp2DefaultMaxFrameSize || value > kHttp2LargestFrameSize) return false;
        peerMaxFrameSize = value;
        break;
      default:
        break;  // ENABLE_PUSH, MAX_HEADER_LIST_SIZE and unknown ones
    }
  }
  // Set once the whole frame has been applied; PumpHttp2 holds back request bodies until then. The
  // acknowledgement follows the changes it confirms.
  peerSettingsReceived = true;
  static const uint8_t kAck[9] = {0, 0, 0, kHttp2Settings, kHttp2FlagAck, 0, 0, 0, 0};
  return QueueAck(kAck, sizeof kAck);
}

bool ZHttp2Connection::HandlePushPromise(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length) {
  // Our SETTINGS turned push off; once the server acknowledged them a push
  // is a connection error. (Before that it may still be on its way: the
  // old rules apply and the owner refuses the pushed stream.)
  if (m_settingsAcked) return Fail(kHttp2ProtocolError, "server push after it was turned off");
  if (id == 0) return false;
  if (!StripPadding(flags, &payload, &length)) return false;
  if (length < 4) return false;
  uint32_t promised = Get32(payload) & 0x7FFFFFFF;
  // Streams that a server opens have even, non-zero ids.
  if (promised == 0 || (promised & 1) != 0) return false;
  payload += 4;
  length -= 4;
  ZHttp2Stream* s = OpenStream(static_cast<int32_t>(promised));
  // Nothing is sent on a pushed stream, so our side counts as closed from the start. Without a
  // free slot the header block is still decoded, to keep the compression table in step, and later
  // HEADERS on that id are dropped.
  if (s) s->state = kHttp2StreamHalfClosedLocal;
  if (flags & kHttp2FlagEndHeaders) {
    return QueueDecodedEvent(kHttp2EventPushPromise, static_cast<int32_t>(id), payload, length, false,
                             static_cast<int32_t>(promised));
  }
  return StartHeaderBlock(id, kHttp2PushPromise, promised, false, payload, length);
}

bool ZHttp2Connection::HandleWindowUpdate(uint32_t id, const uint8_t* payload, uint32_t length) {
  if (length != 4) return false;
  uint32_t increment = Get32(payload) & 0x7FFFFFFF;
  if (increment == 0) return false;
  if (id == 0) {
    if (sendWindow + increment > kHttp2MaxWindow) {
      GoAway(kHttp2FlowControlError, "window overflow");
      return false;
    }
    sendWindow += increment;
    return true;
  }
  ZHttp2Stream* s = FindSlot(static_cast<int32_t>(id));
  if (!s || s->state == kHttp2StreamClosed) return true;
  if (s->sendWindow + increment <= kHttp2MaxWindow) {
    s->sendWindow += increment;
  } else {
    // An overflow on one stream costs that stream alone, whereas on stream 0 it ends the
    // connection. The queued event tells the waiting request about it.
    ResetStream(static_cast<int32_t>(id), kHttp2FlowControlError);
    QueueEvent(kHttp2EventStreamClosed, static_cast<int32_t>(id), static_cast<int32_t>(kHttp2FlowControlError));
  }
  return true;
}

bool ZHttp2Connection::HandleContinuation(uint8_t flags, uint32_t id, const uint8_t* payload, uint32_t length) {
  if (id != m_pendingStream) return false;
  if (static_cast<uint64_t>(m_pendingLength) + length > kHttp2MaxHeaderBlock) {
    ClearPending();
    return false;
  }
  // The result needs no check: a failed allocation is remembered in m_pendingFailed, and
  // FinishHeaderBlock turns it into a failure when the block ends.
  AppendHeaderFragment(payload, length);
  if (!(flags & kHttp2FlagEndHeaders)) return true;
  return FinishHeaderBlock();
}

// Both callers have already held the total to kHttp2MaxHeaderBlock. After one failed allocation
// further fragments are swallowed, because a block with a missing piece cannot be decoded.
bool ZHttp2Connection::AppendHeaderFragment(const uint8_t* bytes, uint32_t length) {
  if (m_pendingFailed || length == 0) return true;
  uint32_t needed = m_pendingLength + length;
  if (needed > m_pendingCapacity) {
    uint32_t capacity = m_pendingCapacity == 0 ? kPendingStart : m_pendingCapacity;
    while (capacity < needed) capacity *= 2;
    auto* grown = static_cast<uint8_t*>(ZAlloc(capacity));
    if (!grown) {
      m_pendingFailed = true;
      return true;
    }
    if (m_pendingLength > 0) std::memcpy(grown, m_pending, m_pendingLength);
    if (m_pending) ZFree(m_pending);
    m_pending = grown;
    m_pendingCapacity = capacity;
  }
  std::memcpy(m_pending + m_pendingLength, bytes, length);
  m_pendingLength = needed;
  return true;
}

bool ZHttp2Connection::FinishHeaderBlock() {
  bool ok = !m_pendingFailed;
  auto stream = static_cast<int32_t>(m_pendingStream);
  if (ok && m_pendingKind == kHttp2Headers) {
    ok = QueueDecodedEvent(kHttp2EventHeaders, stream, m_pending, m_pendingLength, m_pendingEndStream, 0);
    const ZHttp2Stream* s = FindSlot(stream);
    if (ok && m_pendingEndStream && s && s->state == kHttp2StreamClosed) {
      QueueEvent(kHttp2EventStreamClosed, stream, 0);
    }
  } else if (ok && m_pendingKind == kDropBlock) {
    ok = DecodeAndDrop(m_pending, m_pendingLength);
  } else if (ok) {
    ok = QueueDecodedEvent(kHttp2EventPushPromise, stream, m_pending, m_pendingLength, false,
                           static_cast<int32_t>(m_pendingPromised));
  }
  // Clearing happens on failure too; while m_pendingStream is set, HandleFrame refuses everything
  // but CONTINUATION.
  ClearPending();
  return ok;
}

// Our ids are odd and handed out in rising order: with nextStreamId at 7, streams 1, 3 and 5 are
// ours. A value of zero or below is taken to mean that the odd ids are used up, so each of them
// counts as opened.
bool ZHttp2Connection::OpenedByUs(uint32_t id) const {
  if ((id & 1) == 0 || !started) return false;
  return nextStreamId <= 0 || id < static_cast<uint32_t>(nextStreamId);
}

// A failed decode is reported even though the fields are unwanted, since the table may no longer
// match the server's and later blocks would come out wrong.
bool ZHttp2Connection::DecodeAndDrop(const uint8_t* block, uint32_t length) {
  auto* scratch = new (std::nothrow) ZHttp2Header[kHpackMaxFieldsPerBlock];
  if (!scratch) return false;
  int count = 0;
  bool ok = HpackDecodeBlock(&m_decoder, block, length, scratch, kHpackMaxFieldsPerBlock, &count);
  // count starts at 0, so a decode that stores nothing wipes nothing; fields decoded before an
  // error are wiped as well.
  for (int i = 0; i < count; i++) scratch[i].value.Wipe();
  delete[] scratch;
  return ok;
}

bool ZHttp2Connection::StartHeaderBlock(uint32_t id, uint8_t kind, uint32_t promised, bool endStream,
                                        const uint8_t* fragment, uint32_t length) {
  if (length > kHttp2MaxHeaderBlock) return false;
  ClearPending();
  // id must not be 0, as a zero m_pendingStream means that no block is pending.
  m_pendingStream = id;
  m_pendingKind = kind;
  m_pendingPromised = promised;
  m_pendingEndStream = endStream;
  return AppendHeaderFragment(fragment, length);
}

void ZHttp2Connection::ClearPending() {
  // The buffer is kept for the next block; only the destructor frees it.
  m_pendingStream = 0;
  m_pendingKind = 0;
  m_pendingPromised = 0;
  m_pendingLength = 0;
  m_pendingEndStream = false;
  m_pendingFailed = false;
}

}  // namespace zulvar
