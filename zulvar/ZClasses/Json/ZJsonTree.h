// How a parsed tree's memory is laid out (internal to the parser and Free):
// the root container's run sits behind a header holding the chain of chunks
// that the nested containers' runs were cut from, or, for a tree built by a
// ZJsonParser, the arena it shares with the parser and the parser's other
// trees (told apart by the header's second word).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

struct ZJsonChunk {
  ZJsonChunk* next;
  size_t size;  // keeps the runs behind the header 16-byte aligned
};

constexpr size_t kZJsonRootHeader = 16;  // the chain pointer, then a tag word
static_assert(sizeof(ZJsonChunk) == 16, "chunk headers keep runs aligned");
// The tag word of a root whose first word points at a ZJsonShared (a root
// owning its chain has 0 there).
constexpr uint64_t kZJsonSharedTag = 0x7A4A736F6E417265ull;

inline void ZJsonFreeChunks(ZJsonChunk* chunk) {
  while (chunk != nullptr) {
    ZJsonChunk* next = chunk->next;
    ZFree(chunk);
    chunk = next;
  }
}

// A ZJsonParser's arena: counted once for the parser and once for each live
// tree it built; the last release frees it. With only the parser's count
// left, the parser's next parse starts over at its beginning.
struct ZJsonShared {
  int64_t refs;
  ZJsonChunk* chain;  // newest first
  char* at;
  char* end;
  size_t nextSize;
};

inline void ZJsonReleaseShared(ZJsonShared* shared) {
  if (__atomic_fetch_sub(&shared->refs, 1, __ATOMIC_ACQ_REL) != 1) return;
  ZJsonFreeChunks(shared->chain);
  ZFree(shared);
}

}  // namespace zulvar
