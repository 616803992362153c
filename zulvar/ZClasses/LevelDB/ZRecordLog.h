// Append-only file of length-prefixed, checksummed records: the store's
// write-ahead log. It frames payloads, checks them on reading and finds where
// a crash cut the file short; it knows nothing of what the payloads mean.
//
// Frame: u32 payload length n (1 to 16777216, little-endian), u32 CRC-32C of
// the payload, then the n payload bytes. No file header, no padding.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

constexpr uint32_t kRecordLogMaxPayload = 16777216;
constexpr uint32_t kRecordLogFrameHeader = 8;

typedef void (*ZRecordLogCallback)(const uint8_t* payload, uint32_t length, void* user);

class ZRecordLog {
 public:
  ZRecordLog() = default;
  ~ZRecordLog() { Close(); }
  ZRecordLog(const ZRecordLog&) = delete;
  ZRecordLog& operator=(const ZRecordLog&) = delete;

  // Opens (creating) the file for reading and appending; truncate empties it.
  bool Open(const char* path, bool truncate);
  // Appends one frame at the end offset; does not flush to disk. A failed
  // append truncates a partial frame away and leaves the end offset as it was.
  bool Append(const uint8_t* data, uint32_t length);
  // Appends one frame whose payload is the given pieces back to back.
  bool AppendParts(const uint8_t* const* parts, const uint32_t* lengths, int count);
  bool Sync();
  // Tests only: makes every Sync of every log report failure, as a disk that
  // refuses to flush would.
  static void FailSyncsForTest(bool fail);
  // Delivers every whole, intact frame from the start; stops at the first
  // frame that is cut short or fails its checksum and records its offset as
  // the torn offset. The number of records, or -1 on an I/O or memory error.
  int Replay(ZRecordLogCallback callback, void* user);
  bool ReadNext(ZByteArray* out);
  // Cuts the file at the torn offset. The bytes cut off are first copied into
  // a side file beside the log ("<log>.torn-<offset>", flushed to disk), so a
  // record damaged by a crash can still be examined; when they cannot be kept,
  // nothing is cut and the answer is false.
  bool TruncateTail();
  // Flushes to disk and closes; the last error text is kept.
  void Close();
  // Closes without flushing to disk: for a log whose records are already
  // safe elsewhere and which is deleted next.
  void Discard();

  bool IsOpen() const { return handle_ != -1; }
  int64_t EndOffset() const { return end_; }
  int64_t TornOffset() const { return torn_; }
  // The path of the side file written by the last TruncateTail, or empty.
  const ZString& SidePath() const { return sidePath_; }
  const char* LastError() const { return lastError_; }

 private:
  void SetError(const char* text);
  bool SaveTail();

  int32_t handle_ = -1;
  int64_t end_ = 0;
  int64_t readPos_ = 0;
  int64_t torn_ = -1;
  uint8_t failed_ = 0;
  char lastError_[64] = {0};
  ZString path_;
  ZString sidePath_;
  uint8_t* frame_ = nullptr;  // reused for appends
  uint64_t frameCap_ = 0;
};

}  // namespace zulvar
