// Feeds server flights to the TLS 1.3 client's handshake through a socket
// double (no network). The input is a list of records, each
//   1 byte  control: 0x80 set: a plaintext record of type 20 + (control & 3)
//           (so the ServerHello is a plaintext record of type 22); else a
//           protected record of inner type 21 + (control & 3) (24 counts as
//           22), under the server's application keys when 0x40 is set, else
//           its handshake keys; 0x20 set: a Finished message of the right
//           length inside it gets the verify_data the client expects
//   2 bytes content length (the low 14 bits), then the content.
// The harness seals with the keys the client itself derived, so mutations
// reach the flight walk, the policy and Read rather than dying at the AEAD
// tag. The client skips certificate checks (the CertificateVerify is still
// checked) so that a flight without a certificate completes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientTestAccess.h"
#include "ZClasses/Tls/ZTlsKeySchedule.h"
#include "ZClasses/Tls/ZTlsRecord.h"

using namespace zulvar;
using Access = ZTlsClientTestAccess;

namespace {

struct Feeder {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  ZTlsClient* client = nullptr;
  std::vector<uint8_t> out;  // bytes ready for the client
  size_t outPos = 0;
  uint64_t handshakeSeq = 0, appSeq = 0;
  std::vector<uint8_t> flight;  // handshake plaintext sent so far
};

void FixFinished(Feeder* f, std::vector<uint8_t>* content) {
  ZTlsClient* c = f->client;
  // Only during the handshake: its transcript goes once it has finished.
  if (!Access::Hs(*c)) return;
  std::vector<uint8_t> all = f->flight;
  size_t base = all.size();
  all.insert(all.end(), content->begin(), content->end());
  std::vector<const uint8_t*> parts;
  std::vector<int> lengths;
  parts.push_back(Access::Hs(*c)->clientHello.data);
  lengths.push_back(Access::Hs(*c)->clientHello.fill);
  parts.push_back(Access::Hs(*c)->serverHello.data);
  lengths.push_back(Access::Hs(*c)->serverHello.fill);
  size_t p = 0;
  while (p + 4 <= all.size()) {
    uint8_t type = all[p];
    size_t len = (size_t(all[p + 1]) << 16) | (size_t(all[p + 2]) << 8) | all[p + 3];
    if (p + 4 + len > all.size()) return;
    if (type == 20) {
      if (len != size_t(Access::HashLength(*c)) || p < base) return;
      uint8_t hash[48];
      if (Access::HashLength(*c) == 48) {
        ZSha512Context ctx;
        Sha384Init(&ctx);
        for (size_t i = 0; i < parts.size(); i++) Sha512Update(&ctx, parts[i], lengths[i]);
        Sha512Final(&ctx);
        Sha512WordsToBytes(ctx.state, 6, hash);
        Tls13ComputeFinishedSha384(Access::Hs(*c)->serverHandshakeSecret, hash, content->data() + (p - base) + 4);
      } else {
        ZSha256Context ctx;
        Sha256Init(&ctx);
        for (size_t i = 0; i < parts.size(); i++) Sha256Update(&ctx, parts[i], lengths[i]);
        Sha256Final(&ctx);
        Tls13ComputeFinishedSha256(Access::Hs(*c)->serverHandshakeSecret, ctx.state, content->data() + (p - base) + 4);
      }
      return;
    }
    if (type == 8 || type == 13 || type == 11 || type == 15) {
      parts.push_back(all.data() + p);
      lengths.push_back(static_cast<int>(len + 4));
    }
    p += 4 + len;
  }
}

bool NextRecord(Feeder* f) {
  if (f->pos + 3 > f->size) return false;
  uint8_t control = f->data[f->pos];
  size_t length = ((size_t(f->data[f->pos + 1]) << 8) | f->data[f->pos + 2]) & 0x3FFF;
  f->pos += 3;
  if (length > f->size - f->pos) length = f->size - f->pos;
  std::vector<uint8_t> content(f->data + f->pos, f->data + f->pos + length);
  f->pos += length;
  f->out.clear();
  f->outPos = 0;
  if (control & 0x80) {
    f->out = {uint8_t(20 + (control & 3)), 3, 3, uint8_t(length >> 8), uint8_t(length)};
    f->out.insert(f->out.end(), content.begin(), content.end());
    return true;
  }
  ZTlsClient* c = f->client;
  uint8_t inner = uint8_t(21 + (control & 3));
  if (inner == 24) inner = 22;
  bool app = (control & 0x40) != 0;
  if (!app && inner == 22 && (control & 0x20)) FixFinished(f, &content);
  if (!app && inner == 22) f->flight.insert(f->flight.end(), content.begin(), content.end());
  f->out.resize(content.size() + kTls13RecordOverhead);
  size_t recordLength = 0;
  // The client's current read keys (the handshake's, then the application's).
  const uint8_t* key = Access::ReadState(*c).Key();
  const uint8_t* iv = Access::ReadState(*c).Iv();
  uint64_t& seq = app ? f->appSeq : f->handshakeSeq;
  bool ok = Access::Suite(*c) == kTlsSuiteChaCha20Poly1305Sha256
                ? Tls13SealRecordChaCha20Poly1305(key, iv, seq, inner, content.data(),
                                                  content.size(), f->out.data(), &recordLength)
                : Tls13SealRecordAesGcm(Access::KeyLength(*c), key, iv, seq, inner, content.data(),
                                        content.size(), f->out.data(), &recordLength);
  seq++;
  if (!ok) return false;
  f->out.resize(recordLength);
  return true;
}

int Recv(void* user, uint8_t* buffer, int length, uint32_t) {
  Feeder* f = static_cast<Feeder*>(user);
  while (f->outPos >= f->out.size()) {
    if (!NextRecord(f)) return 0;
  }
  size_t n = f->out.size() - f->outPos;
  if (n > size_t(length)) n = size_t(length);
  memcpy(buffer, f->out.data() + f->outPos, n);
  f->outPos += n;
  return static_cast<int>(n);
}

int Send(void*, const uint8_t*, int length) { return length; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZTlsConfig config;
  config.offerHybridKeyShare = false;  // keeps each run cheap
  config.skipVerify = true;
  const char* alpn[] = {"h2", "http/1.1"};
  config.SetAlpn(alpn, 2);
  ZTlsClient client(nullptr, config);
  Feeder feeder;
  feeder.data = data;
  feeder.size = size;
  feeder.client = &client;
  Access::IoDouble(client).recv = Recv;
  Access::IoDouble(client).send = Send;
  Access::IoDouble(client).user = &feeder;
  if (Access::Handshake13(client, "localhost", 0)) {
    Access::Connected(client) = true;
    uint8_t buffer[512];
    for (int i = 0; i < 64; i++) {
      if (client.Read(buffer, sizeof buffer, 0) <= 0) break;
    }
    client.Write(reinterpret_cast<const uint8_t*>("x"), 1);
  }
  client.Close();
  return 0;
}
