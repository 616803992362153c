// The transport double of the HTTP response reader targets: a
// ZHttpByteSource over the fuzz input that hands the bytes out in pieces
// whose sizes the input chooses, then returns a set end (0 for the end of
// the stream, or an error code). Also the reader options both targets take
// from the input's first two bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Http/ZHttpClientTestAccess.h"
#include "ZClasses/Http/ZHttpClient.h"

namespace fuzz_http_reader {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint8_t step;  // from the input: varies the piece sizes
  // Piece sizes are 1 + (step * stride + pos) % span; each target keeps its
  // own pair so its corpus means what it meant.
  unsigned stride;
  unsigned span;
  int end;  // what every receive returns once the input is used up
};

inline int Receive(void* context, void* buffer, int capacity, uint32_t) {
  auto* f = static_cast<Feed*>(context);
  if (f->pos >= f->size) return f->end;
  size_t piece = 1 + (f->step * f->stride + f->pos) % f->span;
  f->step++;
  if (piece > f->size - f->pos) piece = f->size - f->pos;
  if (piece > static_cast<size_t>(capacity)) piece = static_cast<size_t>(capacity);
  for (size_t i = 0; i < piece; i++) static_cast<uint8_t*>(buffer)[i] = f->data[f->pos + i];
  f->pos += piece;
  return static_cast<int>(piece);
}

inline zulvar::ZHttpByteSource SourceOf(Feed* feed) {
  zulvar::ZHttpByteSource source;
  source.recv = Receive;
  source.context = feed;
  return source;
}

// Body bytes handed to OnData in the current run.
inline int64_t g_delivered;

// Asks the reader to stop once 5000 bytes were delivered.
inline bool OnData(const uint8_t*, int length, void*) {
  g_delivered += length;
  return g_delivered < 5000;
}

// Option bits of a: 1 header limit 256 (else 65536), 2 body limit 64 (else
// none), 4 OnData, 8 the first b % 32 bytes of data already read. Returns
// how many bytes of data became the pre-read bytes.
inline size_t Configure(zulvar::ZHttpClient* client, uint8_t a, uint8_t b, const uint8_t* data,
                        size_t size) {
  client->options.maxHeaderBytes = (a & 1) ? 256 : 65536;
  client->options.maxBodyBytes = (a & 2) ? 64 : 0;
  if (a & 4) client->options.onData = OnData;
  size_t pre = (a & 8) ? (b % 32 < size ? b % 32 : size) : 0;
  if (pre) {
    zulvar::ZHttpClientTestAccess::PreloadResponseBytes(*client, data, static_cast<int>(pre));
  }
  g_delivered = 0;
  return pre;
}

}  // namespace fuzz_http_reader
