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
// The three-digit status after the first space of a status line; -1 when
// there is no space, nothing after it, or not exactly three digits.
int32_t ParseStatusCode(const char* line, int length);
// A chunk-size line without its CRLF: hex digits, optional blanks, optional
// ";extension". False for anything else or a size above kMaxChunkSize.
bool ParseChunkSize(const char* line, int length, int64_t* size);
// Index of the first CR LF CR LF, or -1.
int FindHeaderEnd(const uint8_t* bytes, int length);
// text[0..length) begins with prefix, ASCII case ignored.
bool HasHeaderPrefix(const char* text, int length, const char* prefix);

constexpr int64_t kMaxChunkSize = 0x7FFFFFFD;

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
