// Parsing of an HTTP/1.1 response head into ZHttpResponse, and the growable
// byte buffer the response readers collect into. Every function takes a
// length and never reads past it; none allocates except ZGrowBuffer.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZHttpResponse;

// The header lines between the status line and the blank line (CRLF between
// them). *badLength is set when Content-Length values conflict or cannot be
// read; contentLength is then -1.
void ParseResponseHeaders(const char* lines, int length, ZHttpResponse* response, bool* badLength);
// text[0..length) begins with prefix, ASCII case ignored.
bool HasHeaderPrefix(const char* text, int length, const char* prefix);

// A byte buffer owned by one exchange; freed by its destructor.
struct ZGrowBuffer {
  uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t capacity = 0;

  ZGrowBuffer() = default;
  ~ZGrowBuffer();
  ZGrowBuffer(const ZGrowBuffer&) = delete;
  ZGrowBuffer& operator=(const ZGrowBuffer&) = delete;

  // Appends bytes; length <= 0 succeeds without change. False when the size
  // would pass 0x7FFFFFFF or memory runs out (the buffer unchanged).
  bool Append(const void* bytes, int length);
  // Makes room for extra more bytes past size, growing as Append does but
  // never past ceiling bytes unless the need itself is larger.
  bool Reserve(int64_t extra, int64_t ceiling = 0x7FFFFFFF);
  // Drops the first count bytes.
  void Consume(int count);
};

}  // namespace zulvar
