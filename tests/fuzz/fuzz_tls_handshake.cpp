// Fuzzes every reader of peer handshake bytes: the TLS 1.3 messages and
// extensions (ServerHello, its extension lookup, ALPN reply,
// CertificateRequest, CertificateStatus, KeyUpdate, NewSessionTicket) and
// the TLS 1.2 ones (ServerHello, Certificate, ServerKeyExchange,
// CertificateRequest). The first byte picks the reader, the rest is the
// body. Checks: never a read past the body (ASan), every span inside the
// body, counts and lengths consistent with the spans, copies within the
// caller's capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Tls/ZTls12.h"
#include "ZClasses/Tls/ZTlsCodec.h"

using namespace zulvar;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Inside(const ZTlsSpan& s, const uint8_t* body, int length) {
  Check(s.data >= body && s.data + s.length <= body + length);
}

void Readers(uint8_t which, const uint8_t* body, int n) {
  ZTlsSpan a, b, c;
  int count = -1;
  switch (which % 12) {
    case 0: {
      uint8_t random[32];
      int capacity = n > 0 ? (body[0] & 1 ? 32 : 1300) : 32;
      std::vector<uint8_t> share(size_t(capacity) + 16, 0xA5);
      uint16_t suite, group, version;
      int shareLength = -1;
      bool ok = ParseServerHello(body, n, random, share.data(), capacity, &suite, &group,
                                 &shareLength, &version);
      Check(shareLength >= 0 && shareLength <= capacity);
      for (size_t i = size_t(capacity); i < share.size(); i++) Check(share[i] == 0xA5);
      if (ok) Check(version == kTlsVersion13 && shareLength >= 1);
      break;
    }
    case 1:
      if (FindServerHelloExtension(body, n, n > 0 ? body[n - 1] : 0, &a)) Inside(a, body, n);
      if (FindServerHelloExtension(body, n, kTlsExtPreSharedKey, &a)) Inside(a, body, n);
      break;
    case 2:
      if (ParseAlpnReply(body, n, &a)) {
        Inside(a, body, n);
        Check(a.length >= 1);
      }
      break;
    case 3:
      if (ParseCertificateRequest(body, n, &a, &b, &count)) {
        Inside(a, body, n);
        Inside(b, body, n);
        Check(count >= 1 && b.length == 2 * static_cast<size_t>(count));
      }
      break;
    case 4:
      if (ParseCertificateStatus(body, n, &a)) {
        Inside(a, body, n);
        Check(a.data + a.length == body + n);
      }
      break;
    case 5: {
      uint8_t request = 7;
      if (ParseKeyUpdate(body, n, &request)) Check(n == 1 && request <= 1);
      uint8_t type;
      int length;
      if (ParseHandshakeHeader(body, n, &type, &length)) {
        uint8_t back[4];
        Check(WriteHandshakeHeader(type, length, back) == 4 && std::memcmp(back, body, 4) == 0);
      }
      break;
    }
    case 6: {
      uint32_t lifetime, ageAdd;
      if (ParseNewSessionTicket(body, n, &lifetime, &ageAdd, &a, &b)) {
        Inside(a, body, n);
        Inside(b, body, n);
        Check(b.length >= 1 && a.length <= 255);
      }
      break;
    }
    case 7: {
      uint8_t random[32];
      uint16_t suite;
      if (ParseTls12ServerHello(body, n, random, &suite)) Check(n >= 38);
      break;
    }
    case 8:
      if (ParseTls12Certificate(body, n, &a)) Inside(a, body, n);
      break;
    case 9: {
      uint16_t group, scheme;
      if (ParseTls12ServerKeyExchange(body, n, &group, &a, &scheme, &b, &c)) {
        Inside(a, body, n);
        Inside(b, body, n);
        Inside(c, body, n);
        Check(c.data == body && c.length == a.length + 4);
      }
      break;
    }
    case 10:
      if (ParseTls12CertificateRequest(body, n, &a, &b, &count)) {
        Inside(a, body, n);
        Inside(b, body, n);
        Check(a.length >= 1 && count >= 1 && b.length == 2 * static_cast<size_t>(count));
      }
      if (ParseTls12CertificateRequest(body, n, nullptr, &b, &count)) Inside(b, body, n);
      break;
    default: {
      // Every reader once over the same bytes.
      for (uint8_t r = 0; r < 11; r++) Readers(r, body, n);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  // An exact-size copy so that a read one past the body is caught.
  std::vector<uint8_t> body(data + 1, data + size);
  Readers(data[0], body.empty() ? nullptr : body.data(), int(body.size()));
  return 0;
}
