// A receive source over the fuzz input for the wire clients' frame readers:
// hands out the bytes in pieces of at most `piece` bytes (0: as many as
// asked), so every length check also meets partial frames, then reports end
// of stream.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzMemorySource {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t piece;

  static int Receive(void* source, uint8_t* buf, int size) {
    FuzzMemorySource* s = static_cast<FuzzMemorySource*>(source);
    size_t left = s->size - s->pos;
    if (left == 0) return 0;
    size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
    if (s->piece && n > s->piece) n = s->piece;
    for (size_t i = 0; i < n; i++) buf[i] = s->data[s->pos + i];
    s->pos += n;
    return static_cast<int>(n);
  }
};
