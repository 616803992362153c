// Feeds a server's byte stream to the TLS 1.2 fallback handshake through a
// socket double (no network): the record reader, the message walk and the
// ServerHello, Certificate, ServerKeyExchange, CertificateRequest and
// ServerHelloDone readers, then (when the input says so) the TLS 1.2 Read
// path under fixed keys. The first byte sets the largest piece one receive
// returns (1..256), so records and messages arrive split at every place;
// its top bit asks for the Read path.
#include <cstdint>
#include <cstring>

#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientTestAccess.h"

using namespace zulvar;
using Access = ZTlsClientTestAccess;

namespace {

struct Feeder {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  size_t piece = 1;
};

int Recv(void* user, uint8_t* buffer, int length, uint32_t) {
  Feeder* f = static_cast<Feeder*>(user);
  if (f->pos >= f->size) return 0;
  size_t n = f->size - f->pos;
  if (n > f->piece) n = f->piece;
  if (n > size_t(length)) n = size_t(length);
  memcpy(buffer, f->data + f->pos, n);
  f->pos += n;
  return static_cast<int>(n);
}

int Send(void*, const uint8_t*, int length) { return length; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Feeder feeder;
  feeder.piece = size_t(data[0] & 0x7F) * 2 + 1;
  bool readPath = (data[0] & 0x80) != 0;
  feeder.data = data + 1;
  feeder.size = size - 1;
  ZTlsConfig config;
  config.skipVerify = true;
  ZTlsClient client(nullptr, config);
  Access::IoDouble(client).recv = Recv;
  Access::IoDouble(client).send = Send;
  Access::IoDouble(client).user = &feeder;
  bool ok = Access::Handshake12(client, "localhost", 0);
  if (!ok && readPath) {
    // The record layer after a handshake: fixed keys, the rest of the input
    // as the server's records.
    feeder.pos = 1 + (feeder.size > 64 ? 64 : feeder.size);
    if (feeder.pos > feeder.size) feeder.pos = feeder.size;
    Access::ReceiveBuffer(client).Wipe();
    static const uint8_t kZeroKey[32] = {}, kZeroIv[4] = {};
    int keyLength = (data[0] & 1) ? 32 : 16;
    Access::ReadState(client).Set12(keyLength, kZeroKey, kZeroIv, 0);
    Access::WriteState(client).Set12(keyLength, kZeroKey, kZeroIv, 0);
    ok = true;
  }
  if (ok) {
    Access::Tls12(client) = true;
    Access::Connected(client) = true;
    uint8_t buffer[512];
    for (int i = 0; i < 64; i++) {
      if (client.Read(buffer, sizeof buffer, 0) <= 0) break;
    }
  }
  client.Close();
  return 0;
}
