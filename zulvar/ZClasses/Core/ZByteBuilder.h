// ZByteBuilder: collects many small appends into 128-byte chunks and joins
// them once at the end (Take). An appended array larger than a chunk becomes
// a chunk of its own rather than being split. The builder never reports a
// failure per append: a sticky failure flag makes every later Take return the
// null array. Belongs to one thread.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZPtrList.h"

namespace zulvar {

class ZByteBuilder {
 public:
  static constexpr uint32_t kChunkCapacity = 128;

  ZByteBuilder();
  ~ZByteBuilder();
  ZByteBuilder(const ZByteBuilder&) = delete;
  ZByteBuilder& operator=(const ZByteBuilder&) = delete;

  // Ignored once the flag is set.
  void AppendByte(uint8_t b);
  // Appends a whole array; the builder consumes the reference it was given.
  void Append(ZByteArray bytes);
  // Everything appended since the last Take, as one array; the null array when
  // the flag is set. The builder then starts from empty.
  ZByteArray Take();
  bool Failed() const { return failed_; }

  // Internal steps, public for tests.
  void CloseChunk();
  bool PushChunk(const ZByteArray& chunk);
  void DropChunks();

  uint32_t Fill() const { return fill_; }
  uint32_t Total() const { return total_; }
  int ChunkCount() const { return chunks_.count; }

 private:
  ZByteArray current_;
  uint32_t fill_ = 0;
  uint32_t total_ = 0;
  uint32_t chunkCapacity_ = kChunkCapacity;
  ZPtrList chunks_;  // ZByteArray data pointers, each holding one reference
  bool failed_ = false;
};

}  // namespace zulvar
