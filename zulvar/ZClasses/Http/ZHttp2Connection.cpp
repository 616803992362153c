// The engine's queues, stream slots and what it sends; what it receives is in
// ZHttp2ConnectionReceive.cpp.
#include "ZClasses/Http/ZHttp2Connection.h"

#include <cstring>
#include <new>
#include <utility>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// The first buffer lives on the stack of SendHeaderBlock; doubling from 1 KiB reaches the 16 MiB
// maximum after 14 steps, and a block that needs more is not sent.
constexpr uint32_t kHeaderBufferStart = 1024;
constexpr uint32_t kHeaderBufferMax = 16u * 1024 * 1024;
constexpr int kAcksPerChunk = 64;

// Names whose values are credentials: never entered into the HPACK tables.
bool IsSecretName(const ZString& name) {
  return name.CompareNoCase("authorization") == 0 || name.CompareNoCase("proxy-authorization") == 0 ||
         name.CompareNoCase("cookie") == 0 || name.CompareNoCase("set-cookie") == 0;
}

// The output and event queues are singly linked lists with a tail pointer
// and a count.
template <typename Node>
void Append(Node** head, Node** tail, int* count, Node* node) {
  // A null tail is the sign of an empty queue, so head and tail must become null together.
  if (*tail) {
    (*tail)->next = node;
  } else {
    *head = node;
  }
  *tail = node;
  (*count)++;
}

// Unlinks the first node (the caller owns it); null when the queue is empty.
template <typename Node>
Node* Unlink(Node** head, Node** tail, int* count) {
  Node* node = *head;
  if (!node) return nullptr;
  *head = node->next;
  // Without this, the next Append would write through a tail whose node the caller has already
  // deleted.
  if (!*head) *tail = nullptr;
  (*count)--;
  return node;
}

// Leaves the tail pointer and the count as they were, so it suits only a queue that is not used
// again, as in the destructor.
template <typename Node>
void DeleteAll(Node** head) {
  while (*head) {
    Node* n = *head;
    *head = n->next;
    delete n;
  }
}

}  // namespace

void ZHttp2Event::Clear() {
  kind = 0;
  stream = 0;
  data = ZByteArray();
  // Only the first fieldCount slots are emptied, which is why the count is reset after the loop;
  // the second bound keeps a count set from outside within the array.
  for (int i = 0; i < fieldCount && i < kHpackMaxFieldsPerBlock; i++) {
    fields[i].name = ZString();
    fields[i].value = ZString();
    fields[i].sensitive = 0;
  }
  fieldCount = 0;
  endStream = false;
  value = 0;
}

ZHttp2Connection::~ZHttp2Connection() {
  if (m_input) ZFree(m_input);
  delete[] m_scratch;
  if (m_pending) {
    // The whole capacity is wiped, not just the current length, because an earlier and longer
    // block may have left bytes further on.
    SecureZero(m_pending, m_pendingCapacity);  // response headers may carry cookies
    ZFree(m_pending);
  }
  DeleteAll(&m_outputHead);
  DeleteAll(&m_eventHead);
}

void ZHttp2Connection::StartClient() {
  started = true;
  nextStreamId = 1;
  // The order is fixed by the protocol: the preface must be the first bytes on the connection and
  // SETTINGS the first frame after it. Client streams take odd ids, hence the start at 1 and the
  // steps of 2 in SubmitRequest.
  QueueOutput(ZByteArray(kHttp2ClientPreface, sizeof kHttp2ClientPreface));
  QueueOutput(ZByteArray(kHttp2ClientSettings, sizeof kHttp2ClientSettings));
}

// ---- Queues ------------------------------------------------------------

void ZHttp2Connection::QueueOutput(ZByteArray chunk) {
  if (chunk.Size() == 0) return;  // a frame that could not be built is dropped
  auto* node = new (std::nothrow) OutputNode;
  if (!node) return;
  node->chunk.Swap(chunk);
  Append(&m_outputHead, &m_outputTail, &m_outputCount, node);
}

bool ZHttp2Connection::QueueAck(const uint8_t* frame, uint32_t length) {
  // Two bounds apply. m_queuedAcks counts acknowledgements not yet taken and falls in PopOutput,
  // while m_idleControlFrames also counts those already taken and goes back to 0 when a request is
  // submitted, so draining the output quickly does not lift the second bound.
  if (m_queuedAcks >= kHttp2MaxQueuedAcks) return Fail(kHttp2EnhanceYourCalm, "acknowledgements queued past their bound");
  if (++m_idleControlFrames > kHttp2MaxIdleControlFrames) {
    return Fail(kHttp2EnhanceYourCalm, "control frame flood");
  }
  // A run of acknowledgements shares a chunk of up to kAcksPerChunk frames,
  // so a burst costs few allocations and the owner few writes.
  if (m_outputTail && m_outputTail->acks > 0 && m_outputTail->acks < kAcksPerChunk) {
    // Only the tail chunk is extended, so an acknowledgement cannot overtake a frame queued before
    // it. A run of 130 acknowledgements with nothing between them fills chunks of 64, 64 and 2.
    ZByteArray& chunk = m_outputTail->chunk;
    const int at = chunk.Size();
    if (!chunk.Resize(at + static_cast<int>(length))) return false;
    chunk.WriteAt(at, frame, static_cast<int>(length));
  } else {
    ZByteArray chunk(frame, static_cast<int>(length));
    if (chunk.Size() != static_cast<int>(length)) return false;
    QueueOutput(std::move(chunk));
    if (!m_outputTail || m_outputTail->chunk.Size() != static_cast<int>(length)) return false;
  }
  m_outputTail->acks++;
  m_queuedAcks++;
  return true;
}

bool ZHttp2Connection::Fail(uint32_t code, const char* reason) {
  // GoAway sets closed, so a second failure queues no second GOAWAY, though it does replace the
  // reason. The pointer is stored without a copy, so reason must outlive the connection.
  if (!closed) GoAway(code, reason);
  m_failure = reason;
  return false;
}

void ZHttp2Connection::RefillWindows(ZHttp2Stream* s) {
  // Counting credit that is still queued prevents granting it twice. With a full window of 65535
  // and 30000 left, 35535 is queued; a second call before PopOutput sees 30000 + 35535 = 65535 and
  // adds nothing.
  if (recvWindow + m_creditQueued <= kHttp2RefillBelow) {
    const int64_t credit = kHttp2DefaultWindow - recvWindow - m_creditQueued;
    QueueOutput(BuildWindowUpdateFrame(0, static_cast<uint32_t>(credit)));
    if (m_outputTail && m_outputTail->credit == 0 && m_outputTail->acks == 0) {
      m_outputTail->credit = credit;
      m_outputTail->creditStream = 0;
      m_creditQueued += credit;
    }
  }
  // A stream the server has finished gets no more credit, as no further body is expected on it.
  if (s && s->state != kHttp2StreamHalfClosedRemote && s->state != kHttp2StreamClosed &&
      s->recvWindow + s->creditQueued <= kHttp2RefillBelow) {
    const int64_t credit = kHttp2DefaultWindow - s->recvWindow - s->creditQueued;
    QueueOutput(BuildWindowUpdateFrame(static_cast<uint32_t>(s->id), static_cast<uint32_t>(credit)));
    if (m_outputTail && m_outputTail->credit == 0 && m_outputTail->acks == 0) {
      m_outputTail->credit = credit;
      m_outputTail->creditStream = s->id;
      s->creditQueued += credit;
    }
  }
}

ZByteArray ZHttp2Connection::PopOutput() {
  ZByteArray out;
  OutputNode* node = Unlink(&m_outputHead, &m_outputTail, &m_outputCount);
  if (!node) return out;
  out.Swap(node->chunk);
  m_queuedAcks -= node->acks;
  if (node->credit > 0) {
    // The credit is the server's from now on.
    if (node->creditStream == 0) {
      // Moves the amount from queued to granted and leaves the sum that RefillWindows tests
      // unchanged. Credit for a stream whose slot has since been reused finds no slot and is
      // dropped.
      recvWindow += node->credit;
      m_creditQueued -= node->credit;
    } else if (ZHttp2Stream* s = FindSlot(node->creditStream)) {
      s->recvWindow += node->credit;
      s->creditQueued -= node->credit;
    }
  }
  delete node;
  return out;
}

bool ZHttp2Connection::QueueEvent(int32_t kind, int32_t stream, int32_t value) {
  auto* node = new (std::nothrow) EventNode;
  if (!node) return false;
  node->kind = kind;
  node->stream = stream;
  node->value = value;
  Append(&m_eventHead, &m_eventTail, &m_eventCount, node);
  return true;
}

bool ZHttp2Connection::PopEvent(ZHttp2Event* out) {
  if (!out) return false;
  EventNode* node = Unlink(&m_eventHead, &m_eventTail, &m_eventCount);
  if (!node) return false;
  // Releases what the caller's record still held before the swaps below, so an event object can be
  // reused from call to call.
  out->Clear();
  EventNode& e = *node;
  out->kind = e.kind;
  out->stream = e.stream;
  out->data.Swap(e.data);
  out->fieldCount = e.fieldCount;
  for (int i = 0; i < e.fieldCount; i++) {
    out->fields[i].name.Swap(e.fields[i].name);
    out->fields[i].value.Swap(e.fields[i].value);
    out->fields[i].sensitive = e.fields[i].sensitive;
  }
  out->endStream = e.endStream;
  out->value = e.value;
  delete node;
  return true;
}

bool ZHttp2Connection::QueueDecodedEvent(int32_t kind, int32_t stream, const uint8_t* block, uint32_t length,
                                         bool endStream, int32_t value) {
  // Allocated on the first block and kept until the destructor, so later blocks need only an array
  // of their actual field count.
  if (!m_scratch) {
    m_scratch = new (std::nothrow) ZHttp2Header[kHpackMaxFieldsPerBlock];
    if (!m_scratch) return false;
  }
  int count = 0;
  // The decoder table carries state from one block to the next, so blocks must be decoded in the
  // order they arrived, each exactly once.
  bool ok = HpackDecodeBlock(&m_decoder, block, length, m_scratch, kHpackMaxFieldsPerBlock, &count);
  auto* node = ok ? new (std::nothrow) EventNode : nullptr;
  if (node && count > 0) {
    node->fields = new (std::nothrow) ZHttp2Header[count];
    if (!node->fields) {
      // fieldCount is still 0 here, so the node's destructor does not touch the null fields array.
      // For the same reason the count is set only after the array has been filled.
      delete node;
      node = nullptr;
    }
  }
  if (node) {
    for (int i = 0; i < count; i++) {
      node->fields[i].name.Swap(m_scratch[i].name);
      node->fields[i].value.Swap(m_scratch[i].value);
      node->fields[i].sensitive = m_scratch[i].sensitive;
    }
    node->fieldCount = count;
  }
  // The scratch slots keep nothing between blocks (values may be secrets);
  // a block fills them from the first one on, also when it fails.
  for (int i = 0; i < kHpackMaxFieldsPerBlock && !(m_scratch[i].name.IsNull() && m_scratch[i].value.IsNull()); i++) {
    m_scratch[i].name = ZString();
    m_scratch[i].value.Wipe();
    m_scratch[i].value = ZString();
  }
  // Covers a failed decode as well as a failed allocation, and comes after the cleanup so that
  // neither leaves values in the scratch slots.
  if (!node) return false;
  node->kind = kind;
  node->stream = stream;
  node->endStream = endStream;
  node->value = value;
  Append(&m_eventHead, &m_eventTail, &m_eventCount, node);
  return true;
}

// ---- Streams -----------------------------------------------------------

ZHttp2Stream* ZHttp2Connection::FindSlot(int32_t id) {
  for (ZHttp2Stream& s : m_streams) {
    if (s.used && s.id == id) return &s;
  }
  return nullptr;
}

const ZHttp2Stream* ZHttp2Connection::FindStream(int32_t id) const {
  // Casting away const is harmless because FindSlot only reads the slots.
  return const_cast<ZHttp2Connection*>(this)->FindSlot(id);
}

ZHttp2Stream* ZHttp2Connection::OpenStream(int32_t id) {
  // An id that already has a slot gets it back unchanged, with its state and windows as they are.
  ZHttp2Stream* s = FindSlot(id);
  if (s) return s;
  for (ZHttp2Stream& slot : m_streams) {
    if (!slot.used) {
      s = &slot;
      break;
    }
  }
  // Closed slots are taken only when no unused one is left, so a finished stream can be found by
  // its id for as long as possible. Once its slot is reused, FindSlot no longer knows the old id.
  if (!s) {
    for (ZHttp2Stream& slot : m_streams) {
      if (slot.state == kHttp2StreamClosed) {
        s = &slot;
        break;
      }
    }
  }
  if (!s) return nullptr;
  s->id = id;
  s->state = kHttp2StreamIdle;
  // Each field is set again because the slot may carry the windows, queued credit and reset mark
  // of its previous stream. The send window starts from the peer's initial size as known at this
  // moment.
  s->sendWindow = peerInitialWindowSize;
  s->recvWindow = kHttp2DefaultWindow;
  s->creditQueued = 0;
  s->used = true;
  s->resetLocally = false;
  return s;
}

int ZHttp2Connection::ActiveStreamCount() const {
  int n = 0;
  for (const ZHttp2Stream& s : m_streams) {
    if (s.used && s.state != kHttp2StreamClosed) n++;
  }
  return n;
}

int ZHttp2Connection::StreamLimit() const {
  // Until the peer's SETTINGS arrive its real limit is unknown, so the owner is told to keep to
  // one stream.
  if (!peerSettingsReceived) return 1;
  return peerMaxConcurrentStreams < kHttp2StreamSlots ? static_cast<int>(peerMaxConcurrentStreams)
                                                      : kHttp2StreamSlots;
}

void ZHttp2Connection::ResetStream(int32_t streamId, uint32_t errorCode) {
  if (streamId == 0) return;
  ZHttp2Stream* s = FindSlot(streamId);
  if (s) {
    // The slot stays used but closed: it no longer counts in ActiveStreamCount and may be reused,
    // while resetLocally marks late frames for it as expected. RST_STREAM is queued even when no
    // slot has the id.
    s->state = kHttp2StreamClosed;
    s->resetLocally = true;
  }
  QueueOutput(BuildRstStreamFrame(static_cast<uint32_t>(streamId), errorCode));
}

void ZHttp2Connection::GoAway(uint32_t errorCode, const char* debug) {
  int32_t last = 0;
  for (const ZHttp2Stream& s : m_streams) {
    if (s.used && s.id > last) last = s.id;
  }
  QueueOutput(BuildGoAwayFrame(static_cast<uint32_t>(last), errorCode, debug));
  // From here on SubmitRequest refuses new streams, but chunks already queued, this GOAWAY among
  // them, can still be taken with PopOutput.
  closed = true;
}

// ---- Sending -----------------------------------------------------------

int32_t ZHttp2Connection::SubmitRequest(const ZHttp2Header* fields, int count, bool endStream) {
  if (!started || closed || (fields == nullptr && count > 0) || count < 0) return 0;
  // Compares with the peer's announced limit and not with StreamLimit, so the figure of 1 before
  // SETTINGS is for the owner to observe. An id of 0 or below means not started or exhausted.
  if (static_cast<uint32_t>(ActiveStreamCount()) >= peerMaxConcurrentStreams || nextStreamId <= 0) return 0;
  int32_t id = nextStreamId;
  ZHttp2Stream* s = OpenStream(id);
  if (!s) return 0;
  // Past 0x7FFFFFFF the ids are exhausted: the next one reads as negative.
  nextStreamId = id <= 0x7FFFFFFF - 2 ? id + 2 : -1;
  s->state = endStream ? kHttp2StreamHalfClosedLocal : kHttp2StreamOpen;
  // A new request is real activity, so the count of control frames received in between starts
  // over.
  m_idleControlFrames = 0;
  SendHeaderBlock(id, fields, count, endStream);
  return id;
}

// Encodes the fields into one growing buffer, then cuts the result into frames. The buffer is
// wiped whenever it is replaced or released, since it may hold credentials in encoded form.
bool ZHttp2Connection::SendHeaderBlock(int32_t id, const ZHttp2Header* fields, int count, bool endStream) {
  uint8_t first[kHeaderBufferStart];
  ZHpackWriter w;
  w.buffer = first;
  w.capacity = sizeof first;
  auto grow = [&]() {
    if (w.capacity >= kHeaderBufferMax) return false;
    uint32_t capacity = w.capacity * 2;
    auto* bigger = static_cast<uint8_t*>(ZAlloc(capacity));
    if (!bigger) return false;
    std::memcpy(bigger, w.buffer, w.position);
    SecureZero(w.buffer, w.capacity);
    if (w.buffer != first) ZFree(w.buffer);
    w.buffer = bigger;
    w.capacity = capacity;
    return true;
  };
  auto release = [&]() {
    SecureZero(w.buffer, w.capacity);
    if (w.buffer != first) ZFree(w.buffer);
  };
  // Table size updates are allowed only at the start of a header block, so they are written before
  // the first field.
  while (!HpackWriteTableSizeUpdates(&m_encoder, w.buffer, w.capacity, &w.position)) {
    if (!grow()) {
      release();
      return false;
    }
  }
  for (int i = 0; i < count; i++) {
    const ZHttp2Header& f = fields[i];
    if (f.name.IsEmpty()) continue;
    // Either the caller's mark or a credential name is enough to keep a field out of the table;
    // the name check protects callers that did not set the mark.
    bool indexable = f.sensitive == 0 && !IsSecretName(f.name);
    while (!HpackEncodeField(&m_encoder, f.name, f.value, indexable, &w)) {
      if (!grow()) {
        release();
        return false;
      }
    }
  }
  // The protocol does not allow a frame limit below the default, so a smaller value is raised to
  // it. SendData does the same.
  uint32_t n = peerMaxFrameSize > kHttp2DefaultMaxFrameSize ? peerMaxFrameSize : kHttp2DefaultMaxFrameSize;
  uint8_t endFlag = endStream ? kHttp2FlagEndStream : 0;
  if (w.position <= n) {
    QueueOutput(BuildHttp2Frame(kHttp2Headers, kHttp2FlagEndHeaders | endFlag, static_cast<uint32_t>(id), w.buffer,
                                w.position));
  } else {
    // END_STREAM belongs on HEADERS even when CONTINUATION follows, because CONTINUATION has no
    // such flag; END_HEADERS goes on the last piece. With n = 16384, a block of 40000 bytes
    // becomes HEADERS of 16384 and CONTINUATION of 16384 and 7232. The pieces are queued back to
    // back, as no other frame may come between them.
    QueueOutput(BuildHttp2Frame(kHttp2Headers, endFlag, static_cast<uint32_t>(id), w.buffer, n));
    for (uint32_t at = n; at < w.position; at += n) {
      uint32_t piece = w.position - at < n ? w.position - at : n;
      uint8_t flags = at + piece == w.position ? kHttp2FlagEndHeaders : 0;
      QueueOutput(BuildHttp2Frame(kHttp2Continuation, flags, static_cast<uint32_t>(id), w.buffer + at, piece));
    }
  }
  release();
  return true;
}

uint32_t ZHttp2Connection::SendData(int32_t streamId, const uint8_t* bytes, uint32_t length, bool endStream) {
  ZHttp2Stream* s = FindSlot(streamId);
  if (!s) return 0;
  auto ended = [&]() {
    // If the server has already ended its side, ending ours closes the stream and frees its slot
    // for reuse; otherwise the response is still to come.
    s->state = s->state == kHttp2StreamHalfClosedRemote ? kHttp2StreamClosed : kHttp2StreamHalfClosedLocal;
  };
  if (length > 0 && bytes) {
    // DATA uses up both windows, so the smaller one decides. With 50000 bytes, 40000 left on the
    // connection and 65535 on the stream, 40000 are queued and returned, and the caller offers the
    // other 10000 again once WINDOW_UPDATE has made room.
    int64_t allowed = sendWindow < s->sendWindow ? sendWindow : s->sendWindow;
    if (static_cast<int64_t>(length) < allowed) allowed = length;
    if (allowed <= 0) return 0;
    uint32_t n = peerMaxFrameSize > kHttp2DefaultMaxFrameSize ? peerMaxFrameSize : kHttp2DefaultMaxFrameSize;
    auto total = static_cast<uint32_t>(allowed);
    // A partial send must not end the stream, so endStream takes effect only in the call that
    // queues the last byte.
    bool endAll = endStream && total == length;
    for (uint32_t at = 0; at < total; at += n) {
      uint32_t piece = total - at < n ? total - at : n;
      uint8_t flags = (endAll && at + piece == total) ? kHttp2FlagEndStream : 0;
      QueueOutput(BuildHttp2Frame(kHttp2Data, flags, static_cast<uint32_t>(streamId), bytes + at, piece));
    }
    sendWindow -= allowed;
    s->sendWindow -= allowed;
    if (endAll) ended();
    return total;
  }
  // An empty DATA frame consumes no window, so the stream can be ended even when both windows are
  // used up. The return value is 0 here too, the same as for a blocked send.
  if (length == 0 && endStream) {
    QueueOutput(BuildHttp2Frame(kHttp2Data, kHttp2FlagEndStream, static_cast<uint32_t>(streamId), nullptr, 0));
    ended();
  }
  return 0;
}

}  // namespace zulvar
