// The readers of ZTlsCodec.h. Their input is peer bytes: every length goes
// through the bounds-checked cursor before anything is read behind it.
#include <cstring>

#include "ZClasses/Tls/ZTlsBytes.h"
#include "ZClasses/Tls/ZTlsCodec.h"

namespace zulvar {

using namespace tlsbytes;

namespace {

// Decodes handshake bodies by walking a Cursor over the peer's bytes and failing at the first
// length that does not fit. ServerHelloExtensions does the fixed part of a ServerHello for both
// ParseServerHello, which collects the negotiated values, and FindServerHelloExtension, which
// looks up one extension. The other readers each take one message or extension body. No state is
// kept between calls, and the spans handed back point into the input, so they are valid only as
// long as that buffer is.
constexpr int kServerHelloMin = 38;
constexpr int kSessionIdOffset = 34;
constexpr int kMaxSessionId = 32;
constexpr uint8_t kCertificateStatusOcsp = 1;

// ServerHello body: legacy_version (2), random (32), session id length (1)
// and session id (at most 32), cipher suite (2), compression (1),
// extensions length (2) and the extensions, which must end the body. True
// with the suite and compression read and ext over the extension list.
bool ServerHelloExtensions(const uint8_t* body, int length, uint32_t* suite, uint32_t* compression,
                           Cursor* ext) {
  Cursor c(body, length);
  uint32_t sidLength, extLength;
  const uint8_t* at;
  // The steps run in wire order and stop at the first failure, so a length is range-checked before
  // it is used to advance. With an empty session id the extensions start at 34 + 1 + 0 + 2 + 1 + 2
  // = 40, with a 32-byte one at 72. A body that stops before the extensions length is refused.
  if (!c.Skip(kSessionIdOffset) || !c.U8(&sidLength) || sidLength > kMaxSessionId ||
      !c.Skip(sidLength) || !c.U16(suite) || !c.U8(compression) || !c.U16(&extLength) ||
      !c.Take(extLength, &at) || c.left != 0)
    return false;
  *ext = Cursor(at, int(extLength));
  return true;
}

}  // namespace

bool ParseHandshakeHeader(const uint8_t* bytes, int available, uint8_t* type, int* length) {
  if (!bytes || available < kTlsHandshakeHeaderLength || !type || !length) return false;
  *type = bytes[0];
  *length = int(Get24(bytes + 1));
  return true;
}

bool ParseServerHello(const uint8_t* body, int length, uint8_t* random32, uint8_t* keyShare,
                      int keyShareCapacity, uint16_t* cipherSuite, uint16_t* keyShareGroup,
                      int* keyShareLength, uint16_t* selectedVersion) {
  if (!random32 || !keyShare || !cipherSuite || !keyShareGroup || !keyShareLength ||
      !selectedVersion)
    return false;
  *cipherSuite = 0;
  *keyShareGroup = 0;
  *keyShareLength = 0;
  *selectedVersion = 0;
  // 38 is 2 + 32 + 1 + 2 + 1, the fixed fields with an empty session id. It also covers the 34
  // bytes the copy below reads before any cursor check.
  if (!body || length < kServerHelloMin) return false;
  // From here on a refusal can leave the random and some outputs filled, so they count only when
  // the result is true.
  std::memcpy(random32, body + 2, kTlsRandomLength);
  uint32_t suite, compression;
  Cursor ext(nullptr, 0);
  if (!ServerHelloExtensions(body, length, &suite, &compression, &ext) || compression != 0)
    return false;
  *cipherSuite = uint16_t(suite);
  // One to three stray bytes at the end keep the loop going and then fail the header reads, so the
  // list must divide exactly into extensions.
  while (ext.left > 0) {
    uint32_t type, size;
    const uint8_t* data;
    if (!ext.U16(&type) || !ext.U16(&size) || !ext.Take(size, &data)) return false;
    if (type == kTlsExtSupportedVersions) {
      if (size != 2) return false;
      *selectedVersion = uint16_t(Get16(data));
    } else if (type == kTlsExtKeyShare) {
      if (size < 4) return false;
      uint32_t shareLength = Get16(data + 2);
      // The share must fill the extension after its group and length: an X25519 share has size 36
      // and shareLength 32. The capacity test has to precede the copy into the caller's buffer.
      if (shareLength != size - 4 || int(shareLength) > keyShareCapacity) return false;
      *keyShareGroup = uint16_t(Get16(data));
      if (shareLength > 0) std::memcpy(keyShare, data + 4, shareLength);
      *keyShareLength = int(shareLength);
    }
  }
  // Checked after the loop because extensions may come in any order. A missing one leaves its
  // output at 0 and fails here.
  return *selectedVersion == kTlsVersion13 && *keyShareLength >= 1;
}

bool FindServerHelloExtension(const uint8_t* body, int length, uint16_t type, ZTlsSpan* out) {
  if (!out) return false;
  *out = ZTlsSpan();
  uint32_t suite, compression;
  Cursor ext(nullptr, 0);
  if (!body || !ServerHelloExtensions(body, length, &suite, &compression, &ext)) return false;
  // With at least 4 bytes left the two U16 reads cannot fail, so their results are not tested.
  // Unlike in ParseServerHello, a shorter remainder just ends the search.
  while (ext.left >= 4) {
    uint32_t t, size;
    const uint8_t* data;
    ext.U16(&t);
    ext.U16(&size);
    if (!ext.Take(size, &data)) return false;
    // An extension that is present but empty gives true with length 0, which only the return value
    // tells apart from an absent one.
    if (t == type) {
      out->data = data;
      out->length = size_t(size);
      return true;
    }
  }
  return false;
}

bool ParseAlpnReply(const uint8_t* data, int length, ZTlsSpan* name) {
  if (!name) return false;
  *name = ZTlsSpan();
  Cursor c(data, length);
  uint32_t list, nameLength;
  const uint8_t* at;
  // The list must fill the data and hold at least a length byte and one name byte. For 00 03 02 68
  // 32 the list is 3, the name length 2 and the name "h2".
  if (!c.U16(&list) || list < 2 || list != c.left || !c.U8(&nameLength) || nameLength < 1 ||
      !c.Take(nameLength, &at))
    return false;
  name->data = at;
  name->length = size_t(nameLength);
  return true;
}

bool ParseCertificateRequest(const uint8_t* body, int length, ZTlsSpan* context,
                             ZTlsSpan* schemes, int* schemeCount) {
  if (!context || !schemes || !schemeCount) return false;
  *context = ZTlsSpan();
  *schemes = ZTlsSpan();
  *schemeCount = 0;
  Cursor c(body, length);
  uint32_t contextLength, extLength;
  const uint8_t* at;
  if (!c.U8(&contextLength) || !c.Take(contextLength, &at) || !c.U16(&extLength) ||
      extLength != c.left)
    return false;
  // Results stay in locals until the whole body has been walked, so a failure leaves the outputs
  // empty.
  ZTlsSpan ctx{at, size_t(contextLength)}, list;
  int count = 0;
  while (c.left > 0) {
    uint32_t type, size;
    const uint8_t* data;
    if (!c.U16(&type) || !c.U16(&size) || !c.Take(size, &data)) return false;
    if (type != kTlsExtSignatureAlgorithms) continue;
    if (size < 2) return false;
    uint32_t listLength = Get16(data);
    // Each scheme takes two bytes, so an odd list is refused. A size of 6 holds a list of 4 bytes,
    // which is 2 schemes.
    if (listLength != size - 2 || listLength % 2 != 0) return false;
    list = ZTlsSpan{data + 2, size_t(listLength)};
    count = int(listLength / 2);
  }
  // Reached with 0 when the extension is absent or its list is empty.
  if (count < 1) return false;
  *context = ctx;
  *schemes = list;
  *schemeCount = count;
  return true;
}

bool ParseCertificateStatus(const uint8_t* bytes, int length, ZTlsSpan* ocspResponse) {
  if (!ocspResponse) return false;
  *ocspResponse = ZTlsSpan();
  Cursor c(bytes, length);
  uint32_t type, size;
  // Once the 3-byte size is read, c.p stands at the response and c.left is what must equal size.
  if (!c.U8(&type) || type != kCertificateStatusOcsp || !c.U24(&size) || size != c.left)
    return false;
  ocspResponse->data = c.p;
  ocspResponse->length = size_t(size);
  return true;
}

bool ParseKeyUpdate(const uint8_t* body, int length, uint8_t* requestUpdate) {
  if (!body || !requestUpdate || length != 1 || body[0] > 1) return false;
  *requestUpdate = body[0];
  return true;
}

bool ParseNewSessionTicket(const uint8_t* body, int length, uint32_t* lifetime, uint32_t* ageAdd,
                           ZTlsSpan* nonce, ZTlsSpan* ticket) {
  if (!lifetime || !ageAdd || !nonce || !ticket) return false;
  *nonce = ZTlsSpan();
  *ticket = ZTlsSpan();
  Cursor c(body, length);
  uint32_t life, add, nonceLength, ticketLength, extLength;
  const uint8_t *n, *t;
  // The smallest body accepted is 14 bytes: 4 + 4 + 1 with no nonce, 2 + 1 for the ticket and 2
  // for empty extensions. The extensions are measured but not decoded. On failure the spans are
  // empty while lifetime and ageAdd keep the caller's values.
  if (!c.U32(&life) || !c.U32(&add) || !c.U8(&nonceLength) || !c.Take(nonceLength, &n) ||
      !c.U16(&ticketLength) || ticketLength == 0 || !c.Take(ticketLength, &t) ||
      !c.U16(&extLength) || extLength != c.left)
    return false;
  *lifetime = life;
  *ageAdd = add;
  *nonce = ZTlsSpan{n, size_t(nonceLength)};
  *ticket = ZTlsSpan{t, size_t(ticketLength)};
  return true;
}

}  // namespace zulvar
