// How a parsed tree's memory is laid out (internal to the parser and Free):
// the root container's run sits behind a header holding the chain of chunks
// that the nested containers' runs were cut from.
#pragma once

#include <cstddef>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

struct ZJsonChunk {
  ZJsonChunk* next;
  size_t size;  // keeps the runs behind the header 16-byte aligned
};

constexpr size_t kZJsonRootHeader = 16;  // the chain pointer, padded
static_assert(sizeof(ZJsonChunk) == 16, "chunk headers keep runs aligned");

inline void ZJsonFreeChunks(ZJsonChunk* chunk) {
  while (chunk != nullptr) {
    ZJsonChunk* next = chunk->next;
    ZFree(chunk);
    chunk = next;
  }
}

}  // namespace zulvar
