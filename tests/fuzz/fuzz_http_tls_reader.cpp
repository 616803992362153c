// libFuzzer target for the TLS path's response reader: the input is the
// plaintext a hostile server sends, handed over by a double of
// ZTlsClient::Read in pieces whose sizes the input chooses, ended the way
// the input chooses (close_notify, a cut connection, a fatal alert or a
// time-out). The reader must end, keep bodies within maxBodyBytes, never
// report more body than arrived, and never call a close-delimited body
// whole unless it ended with close_notify.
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
  int end;
};

int Read(void* context, void* buffer, int capacity, uint32_t) {
  auto* f = static_cast<Feed*>(context);
  if (f->pos >= f->size) return f->end;
  size_t piece = 1 + (f->step * 13u + f->pos) % 211u;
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
  static const int kEnds[4] = {0, -1, -51, -2};
  ZHttpClient client(nullptr);
  client.maxHeaderBytes = (a & 1) ? 256 : 65536;
  client.maxBodyBytes = (a & 2) ? 64 : 0;
  if (a & 4) client.onData = OnData;
  client.decodeContent = (a & 32) ? 1 : 0;
  size_t pre = (a & 8) ? (b % 32 < size ? b % 32 : size) : 0;
  if (pre) {
    client.preRead = ZByteArray(data, static_cast<int>(pre));
    client.preReadCount = static_cast<int32_t>(pre);
  }
  Feed feed{data + pre, size - pre, 0, b, kEnds[(a >> 6) & 3]};
  ZHttpByteSource source;
  source.recv = Read;
  source.context = &feed;
  ZHttpResponse r;
  g_delivered = 0;
  bool mustClose = false;
  bool ok = client.ReadHttp1ResponseFrom(source, &r, 0, &mustClose, (a & 16) ? "HEAD" : "GET");
  if (ok && client.maxBodyBytes > 0 && client.decodeContent == 0 && r.body.Size() > client.maxBodyBytes) abort();
  if (client.decodeContent == 0 && static_cast<size_t>(r.body.Size()) > size) abort();
  if (ok && r.truncated) abort();
  bool closeDelimited = !r.chunked && r.contentLength < 0 && (a & 20) == 0 && r.status >= 200 && r.status != 204 &&
                        r.status != 304;
  if (ok && closeDelimited && feed.end != 0) abort();
  return 0;
}
