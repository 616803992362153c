/*
 * Gathers appended bytes in one working buffer and, when the next append does not fit, copies the
 * filled part as an exact-size chunk onto a list. Take closes the last part and joins the chunks
 * in list order. The working buffer is then reused, so fill_ counts only bytes not yet on the list
 * and total_ only bytes that are. Once set, failed_ is never cleared.
 */
#include "ZClasses/Core/ZByteBuilder.h"

#include <cstring>

namespace zulvar {
namespace {

constexpr uint32_t kMaxTotal = 0x7FFFFFFE;

}  // namespace

ZByteBuilder::ZByteBuilder() {
  chunks_.Init();
  if (!current_.Allocate(static_cast<int>(chunkCapacity_))) failed_ = true;
}

ZByteBuilder::~ZByteBuilder() { DropChunks(); }

void ZByteBuilder::DropChunks() {
  for (ZPtrListNode* n = chunks_.head; n; n = n->next) {
    ZByteArray held;
    held.Attach(static_cast<uint8_t*>(n->ptr));  // released at the end of the scope
  }
  chunks_.FreeAll();
  total_ = 0;
}

// The sum is taken in 64 bits so it cannot wrap before the limit check. An empty chunk, as Slice
// gives on allocation failure, also sets the flag.
bool ZByteBuilder::PushChunk(const ZByteArray& chunk) {
  int size = chunk.Size();
  if (size > 0 && static_cast<uint64_t>(total_) + static_cast<uint64_t>(size) <= kMaxTotal) {
    int before = chunks_.count;
    ZByteArray ref = chunk;  // a private-count chunk gets a shareable copy here
    if (!ref.IsNull() && chunks_.Push(const_cast<uint8_t*>(ref.Data())) && chunks_.count == before + 1) {
      ref.ResetToEmpty();  // the list now holds this reference
      total_ += static_cast<uint32_t>(size);
      return true;
    }
  }
  failed_ = true;
  return false;
}

void ZByteBuilder::CloseChunk() {
  if (fill_ == 0) return;
  ZByteArray done;
  current_.Slice(&done, 0, static_cast<int>(fill_));
  PushChunk(done);
  fill_ = 0;
}

void ZByteBuilder::AppendByte(uint8_t b) {
  if (failed_) return;
  if (fill_ + 1 > chunkCapacity_) {
    CloseChunk();
    if (failed_) return;
  }
  if (fill_ < static_cast<uint32_t>(current_.Size())) {
    if (current_.MakeUnique()) current_.MutableData()[fill_] = b;
  }
  ++fill_;
}

// With 100 bytes filled, 28 more fit exactly, while 29 close the 100-byte chunk and start the
// buffer again at 0. An array of 200 bytes also closes it first, which keeps the order, and then
// goes on the list by itself.
void ZByteBuilder::Append(ZByteArray bytes) {
  uint64_t n = static_cast<uint64_t>(bytes.Size());
  if (n >= 0x7FFFFFFFull) {
    failed_ = true;
    return;
  }
  if (n == 0) return;
  if (fill_ + n <= chunkCapacity_) {
    current_.WriteAt(static_cast<int>(fill_), bytes.Data(), static_cast<int>(n));
    fill_ += static_cast<uint32_t>(n);
    return;
  }
  CloseChunk();
  if (n > chunkCapacity_) {
    ZByteArray own(bytes.Data(), static_cast<int>(n));
    if (own.IsNull()) failed_ = true;
    else PushChunk(own);
  } else {
    current_.WriteAt(0, bytes.Data(), static_cast<int>(n));
    fill_ = static_cast<uint32_t>(n);
  }
}

ZByteArray ZByteBuilder::Take() {
  // Comes before the failure test because closing the last part can itself set failed_.
  CloseChunk();
  ZByteArray out;
  if (failed_) {
    DropChunks();
    return out;
  }
  if (total_ == 0) {
    DropChunks();
    return out;
  }
  if (!out.Allocate(static_cast<int>(total_)) || out.Size() != static_cast<int>(total_)) {
    failed_ = true;
    DropChunks();
    return ZByteArray();
  }
  uint32_t offset = 0;
  for (ZPtrListNode* n = chunks_.head; n; n = n->next) {
    ZByteArray held;
    // held takes over the node's reference and releases the chunk at the end of each pass, so the
    // node's pointer is cleared below.
    held.Attach(static_cast<uint8_t*>(n->ptr));
    std::memcpy(out.MutableData() + offset, held.Data(), static_cast<size_t>(held.Size()));
    offset += static_cast<uint32_t>(held.Size());
    n->ptr = nullptr;
  }
  chunks_.FreeAll();
  total_ = 0;
  return out;
}

}  // namespace zulvar
