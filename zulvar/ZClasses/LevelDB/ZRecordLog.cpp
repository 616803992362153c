/*
 * Writes records as checksummed frames at end_ and reads them back from readPos_, using explicit
 * file offsets for both. Reading keeps two kinds of stop apart: damage sets torn_ to the bad
 * frame's offset, while I/O or memory trouble sets failed_. After Open, a caller replays and, if a
 * torn offset was found, calls TruncateTail before appending; frames written behind a damaged one
 * would not be reached by Replay.
 */
#include "ZClasses/LevelDB/ZRecordLog.h"

#include <atomic>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

namespace zulvar {

namespace {
constexpr uint32_t kCopyChunk = 65536;
constexpr int kSideFileAttempts = 100;
std::atomic<bool> g_failSyncs{false};
}  // namespace

void ZRecordLog::FailSyncsForTest(bool fail) { g_failSyncs.store(fail); }

void ZRecordLog::SetError(const char* text) {
  size_t n = std::strlen(text);
  if (n > sizeof(lastError_) - 1) n = sizeof(lastError_) - 1;
  std::memcpy(lastError_, text, n);
  lastError_[n] = 0;
}

// Any log already open is closed first, even when the new path is then refused. The end offset is
// the raw file size, so it includes a torn tail until TruncateTail cuts it.
bool ZRecordLog::Open(const char* path, bool truncate) {
  Close();
  if (path == nullptr || path[0] == 0) {
    SetError("null or empty path");
    return false;
  }
  int32_t h = ZTableHandles::OpenFile(path, kFileReadWrite | kFileCreate | (truncate ? kFileTruncate : 0));
  if (h == -1) {
    SetError(LastOpenLackedHandles() ? kLsmOpenFilesLimit : "open failed");
    return false;
  }
  int64_t size = FileSizeOfHandle(h);
  if (size < 0) {
    CloseFileHandle(h);
    SetError("stat size failed");
    return false;
  }
  handle_ = h;
  end_ = size;
  readPos_ = 0;
  torn_ = -1;
  failed_ = 0;
  lastError_[0] = 0;
  path_ = ZString(path);
  sidePath_.Clear();
  return true;
}

bool ZRecordLog::Append(const uint8_t* data, uint32_t length) {
  // A null pointer becomes an empty payload, which AppendParts refuses.
  if (data == nullptr) length = 0;
  return AppendParts(&data, &length, 1);
}

bool ZRecordLog::AppendParts(const uint8_t* const* parts, const uint32_t* lengths, int count) {
  if (handle_ == -1) {
    SetError("not open");
    return false;
  }
  // Summed in 64 bits so that many large pieces cannot wrap round to a small, acceptable length.
  uint64_t length = 0;
  for (int i = 0; i < count; i++) length += lengths[i];
  if (length == 0 || length > kRecordLogMaxPayload) {
    SetError("bad data or size");
    return false;
  }
  // Header and payload go out in one positional write from a reused frame
  // buffer: one system call per record.
  uint64_t frameLen = length + kRecordLogFrameHeader;
  if (frameLen > frameCap_) {
    // Capacity doubles from 4096: a 5000-byte payload needs a 5008-byte frame and gets 8192. The
    // old contents are not copied, as each append rebuilds the whole frame.
    uint64_t cap = frameCap_ ? frameCap_ : 4096;
    while (cap < frameLen) cap *= 2;
    uint8_t* p = (uint8_t*)ZAlloc((size_t)cap);
    if (p == nullptr) {
      SetError("write header");
      return false;
    }
    ZFree(frame_);
    frame_ = p;
    frameCap_ = cap;
  }
  uint8_t* out = frame_ + kRecordLogFrameHeader;
  for (int i = 0; i < count; i++) {
    if (lengths[i] != 0) std::memcpy(out, parts[i], lengths[i]);
    out += lengths[i];
  }
  LsmStore32(frame_, (uint32_t)length);
  LsmStore32(frame_ + 4, Crc32c(frame_ + kRecordLogFrameHeader, (int)length, 0));
  int n = WriteFileAt(handle_, frame_, (int)frameLen, end_);
  if (n != (int)frameLen) {
    // A partial frame is cut away so the next append starts clean.
    if (n > 0) TruncateFileHandle(handle_, end_);
    SetError(n < (int)kRecordLogFrameHeader ? "write header" : "write payload");
    return false;
  }
  // Moved only after the whole frame is written, so a retry after a failure uses the same offset.
  end_ += (int64_t)frameLen;
  return true;
}

bool ZRecordLog::Sync() {
  if (handle_ == -1) {
    SetError("not open");
    return false;
  }
  if (g_failSyncs.load(std::memory_order_relaxed)) return false;
  return SyncFileHandle(handle_);
}

bool ZRecordLog::ReadNext(ZByteArray* out) {
  if (handle_ == -1) {
    SetError("not open");
    failed_ = 1;
    return false;
  }
  // Ending exactly on a frame boundary is a normal end and leaves torn_ alone.
  if (readPos_ >= end_) return false;
  uint8_t header[kRecordLogFrameHeader];
  int n = ReadFileAt(handle_, header, (int)kRecordLogFrameHeader, readPos_);
  if (n < 0) {
    SetError("pread header failed");
    failed_ = 1;
    return false;
  }
  if (n < (int)kRecordLogFrameHeader) {
    torn_ = readPos_;
    return false;
  }
  uint32_t length = LsmLoad32(header);
  uint32_t crc = LsmLoad32(header + 4);
  // Checked before allocating, so a garbage length reserves no memory. With end_ = 100, a frame at
  // 60 claiming 40 bytes would need to reach 108 and is torn at 60. Length 0 is refused because
  // zero-filled bytes would otherwise pass as empty records: the CRC-32C of no bytes is 0.
  if (length == 0 || length > kRecordLogMaxPayload || readPos_ + kRecordLogFrameHeader + length > end_) {
    torn_ = readPos_;
    return false;
  }
  uint8_t* buf = (uint8_t*)ZAlloc(length);
  if (buf == nullptr) {
    SetError("OOM");
    failed_ = 1;
    return false;
  }
  n = ReadFileAt(handle_, buf, (int)length, readPos_ + kRecordLogFrameHeader);
  if (n < 0) {
    ZFree(buf);
    SetError("pread payload failed");
    failed_ = 1;
    return false;
  }
  if (n < (int)length || Crc32c(buf, (int)length, 0) != crc) {
    ZFree(buf);
    torn_ = readPos_;
    return false;
  }
  *out = ZByteArray(buf, (int)length);
  ZFree(buf);
  // A short copy means memory ran out, not that the record is damaged, so torn_ stays unset and
  // TruncateTail cannot cut an intact record.
  if ((uint32_t)out->Size() != length) {
    SetError("OOM");
    failed_ = 1;
    return false;
  }
  readPos_ += (int64_t)length + kRecordLogFrameHeader;
  return true;
}

// A torn tail still gives the count of records before it, so the caller must also look at
// TornOffset. The payload pointer is valid only during the callback.
int ZRecordLog::Replay(ZRecordLogCallback callback, void* user) {
  if (handle_ == -1) {
    SetError("not open");
    return -1;
  }
  if (callback == nullptr) {
    SetError("null callback");
    return -1;
  }
  readPos_ = 0;
  torn_ = -1;
  failed_ = 0;
  int count = 0;
  ZByteArray payload;
  while (ReadNext(&payload)) {
    callback((const uint8_t*)payload.Data(), (uint32_t)payload.Size(), user);
    payload = ZByteArray();
    count++;
  }
  return failed_ ? -1 : count;
}

bool ZRecordLog::SaveTail() {
  // A fresh side file each time: one log may be cut more than once.
  char suffix[48];
  for (int attempt = 0; attempt < kSideFileAttempts; attempt++) {
    // Starts again from the log's path, so suffixes of earlier attempts do not pile up.
    ZString side = path_;
    LsmFormatSideSuffix(suffix, sizeof(suffix), torn_, attempt);
    side.AppendCStr(suffix);
    int32_t h = ZTableHandles::OpenFile(side.Data(), kFileWrite | kFileCreate | kFileExclusive);
    // Exclusive creation fails when the name is taken; the next attempt number gives another name.
    if (h == -1) continue;
    uint8_t* buf = (uint8_t*)ZAlloc(kCopyChunk);
    bool ok = buf != nullptr;
    for (int64_t pos = torn_; ok && pos < end_;) {
      int64_t left = end_ - pos;
      int want = left < (int64_t)kCopyChunk ? (int)left : (int)kCopyChunk;
      int n = ReadFileAt(handle_, buf, want, pos);
      if (n <= 0 || WriteFileAt(h, buf, n, pos - torn_) != n) ok = false;
      // A short read advances by what was read, and the loop carries on from there.
      pos += n > 0 ? n : 0;
    }
    ZFree(buf);
    // The copy is flushed before TruncateTail cuts the original, so a crash in between does not
    // cost the bytes.
    ok = ok && SyncFileHandle(h);
    CloseFileHandle(h);
    if (!ok) {
      DeleteFilePath(side.Data());
      return false;
    }
    sidePath_ = side;
    return true;
  }
  return false;
}

bool ZRecordLog::TruncateTail() {
  if (handle_ == -1 || torn_ < 0) {
    SetError("nothing to truncate");
    return false;
  }
  if (torn_ < end_ && !SaveTail()) {
    SetError("cannot keep the cut-off bytes");
    return false;
  }
  if (!TruncateFileHandle(handle_, torn_)) {
    SetError("truncate failed");
    return false;
  }
  SyncFileHandle(handle_);
  end_ = torn_;
  // The read position may not lie beyond the new end, where the next append will write.
  if (readPos_ > torn_) readPos_ = torn_;
  torn_ = -1;
  failed_ = 0;
  lastError_[0] = 0;
  return true;
}

void ZRecordLog::Discard() {
  if (handle_ != -1) CloseFileHandle(handle_);
  // With the handle already gone, Close skips its flush and only resets the state and frees the
  // frame buffer.
  handle_ = -1;
  Close();
}

void ZRecordLog::Close() {
  if (handle_ != -1) {
    SyncFileHandle(handle_);
    CloseFileHandle(handle_);
  }
  handle_ = -1;
  end_ = 0;
  readPos_ = 0;
  torn_ = -1;
  failed_ = 0;
  ZFree(frame_);
  frame_ = nullptr;
  frameCap_ = 0;
}

}  // namespace zulvar
