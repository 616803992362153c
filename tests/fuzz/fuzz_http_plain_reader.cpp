// libFuzzer target for the whole plain response reader: the input is what a
// hostile server sends, handed to the reader through a byte-source double in
// pieces whose sizes the input chooses. The first two bytes pick options
// (method, limits, onData, pre-read bytes). The reader must end (the source
// reports the end of the stream once the input is used up), keep bodies
// within maxBodyBytes, and never report more body than arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Http/ZHttpClient.h"

using namespace zulvar;

namespace {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint8_t step;
};

int Recv(void* context, void* buffer, int capacity, uint32_t) {
  auto* f = static_cast<Feed*>(context);
  if (f->pos >= f->size) return 0;
  size_t piece = 1 + (f->step * 7u + f->pos) % 97u;
  f->step++;
  if (piece > f->size - f->pos) piece = f->size - f->pos;
  if (piece > static_cast<size_t>(capacity)) piece = static_cast<size_t>(capacity);
  for (size_t i = 0; i < piece; i++) static_cast<uint8_t*>(buffer)[i] = f->data[f->pos + i];
  f->pos += piece;
  return static_cast<int>(piece);
}

int64_t g_delivered;

bool OnData(const uint8_t*, int length, void*) {
  g_delivered += length;
  return g_delivered < 5000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 17) return 0;
  uint8_t a = data[0], b = data[1];
  data += 2;
  size -= 2;
  ZHttpClient client(nullptr);
  client.maxHeaderBytes = (a & 1) ? 256 : 65536;
  client.maxBodyBytes = (a & 2) ? 64 : 0;
  if (a & 4) client.onData = OnData;
  size_t pre = (a & 8) ? (b % 32 < size ? b % 32 : size) : 0;
  if (pre) {
    client.preRead = ZByteArray(data, static_cast<int>(pre));
    client.preReadCount = static_cast<int32_t>(pre);
  }
  Feed feed{data + pre, size - pre, 0, b};
  ZHttpByteSource source;
  source.recv = Recv;
  source.context = &feed;
  ZHttpResponse r;
  ZHttpReadOutcome outcome;
  g_delivered = 0;
  bool ok = client.ReadPlainResponse(source, &r, (a & 16) ? "HEAD" : "GET", 0, 0, 0, &outcome);
  if (ok && client.maxBodyBytes > 0 && r.body.Size() > client.maxBodyBytes) abort();
  if (static_cast<size_t>(r.body.Size()) > size) abort();
  if (r.contentLength >= 0 && !r.chunked && ok && !r.truncated && !outcome.aborted && !outcome.toOnData &&
      (a & 16) == 0 && r.status >= 200 && r.status != 204 && r.status != 304 && r.body.Size() != r.contentLength) {
    abort();
  }
  return 0;
}
