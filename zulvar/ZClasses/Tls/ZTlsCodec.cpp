#include "ZClasses/Tls/ZTlsCodec.h"

#include <cstring>

#include "ZClasses/Tls/ZTlsBytes.h"

namespace zulvar {

using namespace tlsbytes;

namespace {

// Fixed parts of the ClientHello body: version, random, session id length,
// suite list length, compression methods, extensions length.
constexpr int kHelloFixed = 2 + kTlsRandomLength + 1 + 2 + 2 + 2;  // 41
// supported_versions offering only TLS 1.3.
constexpr uint8_t kSupportedVersions13[] = {0x00, 0x2B, 0x00, 0x03, 0x02, 0x03, 0x04};
// The headers of supported_groups, signature_algorithms and key_share.
constexpr int kListExtensionHeader = 6;
constexpr int kServerNameOverhead = 9;
// The capacity rule keeps two bytes of room beyond the body.
constexpr int kHelloCapacitySlack = 2;
// status_request: ocsp, empty responder_id_list, empty request_extensions.
constexpr uint8_t kStatusRequest[kTlsStatusRequestLength] = {0x00, 0x05, 0x00, 0x05, 0x01,
                                                             0x00, 0x00, 0x00, 0x00};
constexpr int kServerHelloMin = 38;
constexpr int kSessionIdOffset = 34;
constexpr int kMaxSessionId = 32;
constexpr uint8_t kCertificateStatusOcsp = 1;

// Walks a ServerHello body up to its extensions: true with c positioned at
// the extension list, of *extLength bytes, and the suite and compression read.
bool ServerHelloExtensions(const uint8_t* body, int length, uint32_t* suite, uint32_t* compression,
                           Cursor* ext) {
  Cursor c(body, length);
  uint32_t sidLength, extLength;
  const uint8_t* at;
  if (!c.Skip(kSessionIdOffset) || !c.U8(&sidLength) || sidLength > kMaxSessionId ||
      !c.Skip(int(sidLength)) || !c.U16(suite) || !c.U8(compression) || !c.U16(&extLength) ||
      !c.Take(int(extLength), &at))
    return false;
  *ext = Cursor(at, int(extLength));
  return true;
}

}  // namespace

int WriteHandshakeHeader(uint8_t type, int length, uint8_t* out) {
  if (!out || length < 0 || length > kTlsMaxHandshakeLength) return -1;
  out[0] = type;
  Put24(out + 1, uint32_t(length));
  return kTlsHandshakeHeaderLength;
}

int BuildClientHelloBody(const uint8_t* random, const uint16_t* suites, int suiteCount,
                         const uint16_t* groups, const uint8_t* const* shares,
                         const int* shareLengths, int shareCount, const uint16_t* schemes,
                         int schemeCount, uint8_t* out, int capacity, const char* serverName,
                         int nameLength, const uint8_t* extras, int extrasLength) {
  if (!random || !out || !suites || !groups || !shares || !shareLengths || !schemes) return -1;
  if (suiteCount < 1 || suiteCount > kTlsMaxSuites) return -1;
  if (shareCount < 1 || shareCount > kTlsMaxKeyShares) return -1;
  if (schemeCount < 1 || schemeCount > kTlsMaxSchemes) return -1;
  if (extrasLength < 0 || extrasLength > kTlsMaxExtensionBlock || (extrasLength > 0 && !extras))
    return -1;
  bool withName = serverName != nullptr;
  if (withName && (nameLength < 0 || nameLength > kTlsMaxServerNameLength)) return -1;
  int64_t shareBytes = 0;
  for (int i = 0; i < shareCount; i++) {
    if (!shares[i] || shareLengths[i] < 1 || shareLengths[i] > kTlsMaxKeyShareLength) return -1;
    shareBytes += shareLengths[i];
  }
  int64_t keyShareList = 4 * int64_t(shareCount) + shareBytes;
  int64_t extBlock = int64_t(sizeof kSupportedVersions13) + kListExtensionHeader + 2 * shareCount +
                     kListExtensionHeader + 2 * schemeCount + kListExtensionHeader +
                     keyShareList + (withName ? kServerNameOverhead + nameLength : 0) +
                     extrasLength;
  // The block's own length field, and the key_share's, are 16 bits: refuse
  // before writing rather than after.
  if (extBlock > kTlsMaxExtensionBlock) return -1;
  int64_t body = kHelloFixed + 2 * int64_t(suiteCount) + extBlock;
  if (int64_t(capacity) < body + kHelloCapacitySlack) return -1;

  uint8_t* p = out;
  Put16(p, kTlsVersion12);
  p += 2;
  std::memcpy(p, random, kTlsRandomLength);
  p += kTlsRandomLength;
  *p++ = 0;  // no legacy session id
  Put16(p, uint32_t(2 * suiteCount));
  p += 2;
  for (int i = 0; i < suiteCount; i++, p += 2) Put16(p, suites[i]);
  *p++ = 1;  // one compression method: null
  *p++ = 0;
  Put16(p, uint32_t(extBlock));
  p += 2;
  std::memcpy(p, kSupportedVersions13, sizeof kSupportedVersions13);
  p += sizeof kSupportedVersions13;
  // supported_groups: the share groups, so no group is offered without a share.
  Put16(p, kTlsExtSupportedGroups);
  Put16(p + 2, uint32_t(2 + 2 * shareCount));
  Put16(p + 4, uint32_t(2 * shareCount));
  p += kListExtensionHeader;
  for (int i = 0; i < shareCount; i++, p += 2) Put16(p, groups[i]);
  Put16(p, kTlsExtSignatureAlgorithms);
  Put16(p + 2, uint32_t(2 + 2 * schemeCount));
  Put16(p + 4, uint32_t(2 * schemeCount));
  p += kListExtensionHeader;
  for (int i = 0; i < schemeCount; i++, p += 2) Put16(p, schemes[i]);
  Put16(p, kTlsExtKeyShare);
  Put16(p + 2, uint32_t(2 + keyShareList));
  Put16(p + 4, uint32_t(keyShareList));
  p += kListExtensionHeader;
  for (int i = 0; i < shareCount; i++) {
    Put16(p, groups[i]);
    Put16(p + 2, uint32_t(shareLengths[i]));
    std::memcpy(p + 4, shares[i], size_t(shareLengths[i]));
    p += 4 + shareLengths[i];
  }
  if (withName) {
    Put16(p, kTlsExtServerName);
    Put16(p + 2, uint32_t(nameLength + 5));
    Put16(p + 4, uint32_t(nameLength + 3));
    p[6] = 0;  // host_name
    Put16(p + 7, uint32_t(nameLength));
    p += kServerNameOverhead;
    if (nameLength > 0) std::memcpy(p, serverName, size_t(nameLength));
    p += nameLength;
  }
  if (extrasLength > 0) std::memcpy(p, extras, size_t(extrasLength));
  p += extrasLength;
  return int(p - out);
}

int BuildClientHelloBodyTwoShares(const uint8_t* random, const uint16_t* suites, int suiteCount,
                                  uint16_t group1, const uint8_t* share1, int share1Length,
                                  uint16_t group2, const uint8_t* share2, int share2Length,
                                  const uint16_t* schemes, int schemeCount, uint8_t* out,
                                  int capacity, const char* serverName, int nameLength,
                                  const uint8_t* extras, int extrasLength) {
  const uint16_t groups[2] = {group1, group2};
  const uint8_t* shares[2] = {share1, share2};
  const int lengths[2] = {share1Length, share2Length};
  return BuildClientHelloBody(random, suites, suiteCount, groups, shares, lengths, 2, schemes,
                              schemeCount, out, capacity, serverName, nameLength, extras,
                              extrasLength);
}

int BuildAlpnExtension(const uint8_t* const* names, const int* lengths, int count, uint8_t* out,
                       int capacity) {
  if (!names || !lengths || !out || count < 1 || count > kTlsMaxAlpnNames) return -1;
  int list = 0;
  for (int i = 0; i < count; i++) {
    if (!names[i] || lengths[i] < 1 || lengths[i] > 255) return -1;
    list += 1 + lengths[i];
  }
  if (list > kTlsMaxAlpnList || capacity < list + 6) return -1;
  Put16(out, kTlsExtAlpn);
  Put16(out + 2, uint32_t(list + 2));
  Put16(out + 4, uint32_t(list));
  uint8_t* p = out + 6;
  for (int i = 0; i < count; i++) {
    *p++ = uint8_t(lengths[i]);
    std::memcpy(p, names[i], size_t(lengths[i]));
    p += lengths[i];
  }
  return list + 6;
}

int BuildStatusRequestExtension(uint8_t* out, int capacity) {
  if (!out || capacity < kTlsStatusRequestLength) return -1;
  std::memcpy(out, kStatusRequest, kTlsStatusRequestLength);
  return kTlsStatusRequestLength;
}

int BuildPskModesExtension(const uint8_t* modes, int count, uint8_t* out, int capacity) {
  if (!modes || !out || count < 1 || count > 255 || capacity < count + 5) return -1;
  Put16(out, kTlsExtPskKeyExchangeModes);
  Put16(out + 2, uint32_t(count + 1));
  out[4] = uint8_t(count);
  std::memcpy(out + 5, modes, size_t(count));
  return count + 5;
}

int BuildPreSharedKeyExtension(const uint8_t* const* tickets, const int* ticketLengths,
                               const uint32_t* ages, int count, int binderLength, uint8_t* out,
                               int capacity, int* outBindersOffset) {
  if (!tickets || !ticketLengths || !ages || !out || !outBindersOffset) return -1;
  if (count < 1 || count > kTlsMaxPskIdentities) return -1;
  if (binderLength < kTlsMinBinderLength || binderLength > kTlsMaxBinderLength) return -1;
  int identities = 0;
  for (int i = 0; i < count; i++) {
    if (!tickets[i] || ticketLengths[i] < 1 || ticketLengths[i] > kTlsMaxPskIdentityBytes)
      return -1;
    identities += 2 + ticketLengths[i] + 4;
    if (identities > kTlsMaxPskIdentityBytes) return -1;
  }
  int binders = count * (1 + binderLength);
  int extLength = 2 + identities + 2 + binders;
  if (extLength > 0xFFFF || capacity < identities + binders + 8) return -1;
  Put16(out, kTlsExtPreSharedKey);
  Put16(out + 2, uint32_t(extLength));
  Put16(out + 4, uint32_t(identities));
  uint8_t* p = out + 6;
  for (int i = 0; i < count; i++) {
    Put16(p, uint32_t(ticketLengths[i]));
    std::memcpy(p + 2, tickets[i], size_t(ticketLengths[i]));
    p += 2 + ticketLengths[i];
    Put16(p, ages[i] >> 16);
    Put16(p + 2, ages[i]);
    p += 4;
  }
  Put16(p, uint32_t(binders));
  p += 2;
  *outBindersOffset = int(p - out);
  for (int i = 0; i < count; i++) {
    *p++ = uint8_t(binderLength);
    std::memset(p, 0, size_t(binderLength));
    p += binderLength;
  }
  return int(p - out);
}

int BuildCertificateBody(const uint8_t* context, int contextLength, const uint8_t* const* certs,
                         const int* lengths, int count, uint8_t* out, int capacity) {
  if (!certs || !lengths || !out || count < 1) return -1;
  if (contextLength < 0 || contextLength > 255 || (contextLength > 0 && !context)) return -1;
  int64_t certBytes = 0, entries = 0;
  for (int i = 0; i < count; i++) {
    if (!certs[i] || lengths[i] < 1 || lengths[i] > kTlsMaxCertificateBytes) return -1;
    certBytes += lengths[i];
    entries += 3 + int64_t(lengths[i]) + 2;
    // The list length is a 24-bit field; the entries' own headers count too.
    if (certBytes > kTlsMaxCertificateBytes || entries > kTlsMaxHandshakeLength) return -1;
  }
  if (int64_t(capacity) < contextLength + entries + 4) return -1;
  uint8_t* p = out;
  *p++ = uint8_t(contextLength);
  if (contextLength > 0) std::memcpy(p, context, size_t(contextLength));
  p += contextLength;
  Put24(p, uint32_t(entries));
  p += 3;
  for (int i = 0; i < count; i++) {
    Put24(p, uint32_t(lengths[i]));
    std::memcpy(p + 3, certs[i], size_t(lengths[i]));
    p += 3 + lengths[i];
    Put16(p, 0);  // no certificate extensions
    p += 2;
  }
  return int(p - out);
}

int BuildCertificateVerifyBody(uint16_t scheme, const uint8_t* signature, int length, uint8_t* out,
                               int capacity) {
  if (!signature || !out || length < 1 || length > 0xFFFF || capacity < length + 4) return -1;
  Put16(out, scheme);
  Put16(out + 2, uint32_t(length));
  std::memcpy(out + 4, signature, size_t(length));
  return length + 4;
}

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
  if (!body || length < kServerHelloMin) return false;
  std::memcpy(random32, body + 2, kTlsRandomLength);
  uint32_t suite, compression;
  Cursor ext(nullptr, 0);
  if (!ServerHelloExtensions(body, length, &suite, &compression, &ext) || compression != 0)
    return false;
  *cipherSuite = uint16_t(suite);
  while (ext.left > 0) {
    uint32_t type, size;
    const uint8_t* data;
    if (!ext.U16(&type) || !ext.U16(&size) || !ext.Take(int(size), &data)) return false;
    if (type == kTlsExtSupportedVersions) {
      if (size != 2) return false;
      *selectedVersion = uint16_t(Get16(data));
    } else if (type == kTlsExtKeyShare) {
      if (size < 4) return false;
      uint32_t shareLength = Get16(data + 2);
      if (shareLength != size - 4 || int(shareLength) > keyShareCapacity) return false;
      *keyShareGroup = uint16_t(Get16(data));
      if (shareLength > 0) std::memcpy(keyShare, data + 4, shareLength);
      *keyShareLength = int(shareLength);
    }
  }
  return *selectedVersion == kTlsVersion13 && *keyShareLength >= 1;
}

bool FindServerHelloExtension(const uint8_t* body, int length, uint16_t type, ZTlsSpan* out) {
  if (!out) return false;
  *out = ZTlsSpan();
  uint32_t suite, compression;
  Cursor ext(nullptr, 0);
  if (!body || !ServerHelloExtensions(body, length, &suite, &compression, &ext)) return false;
  while (ext.left >= 4) {
    uint32_t t, size;
    const uint8_t* data;
    ext.U16(&t);
    ext.U16(&size);
    if (!ext.Take(int(size), &data)) return false;
    if (t == type) {
      out->data = data;
      out->length = int32_t(size);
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
  if (!c.U16(&list) || list < 2 || int(list) != c.left || !c.U8(&nameLength) || nameLength < 1 ||
      !c.Take(int(nameLength), &at))
    return false;
  name->data = at;
  name->length = int32_t(nameLength);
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
  if (!c.U8(&contextLength) || !c.Take(int(contextLength), &at) || !c.U16(&extLength) ||
      int(extLength) != c.left)
    return false;
  ZTlsSpan ctx{at, int32_t(contextLength)}, list;
  int count = 0;
  while (c.left > 0) {
    uint32_t type, size;
    const uint8_t* data;
    if (!c.U16(&type) || !c.U16(&size) || !c.Take(int(size), &data)) return false;
    if (type != kTlsExtSignatureAlgorithms) continue;
    if (size < 2) return false;
    uint32_t listLength = Get16(data);
    if (listLength != size - 2 || listLength % 2 != 0) return false;
    list = ZTlsSpan{data + 2, int32_t(listLength)};
    count = int(listLength / 2);
  }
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
  if (!c.U8(&type) || type != kCertificateStatusOcsp || !c.U24(&size) || int(size) != c.left)
    return false;
  ocspResponse->data = c.p;
  ocspResponse->length = int32_t(size);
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
  if (!c.U32(&life) || !c.U32(&add) || !c.U8(&nonceLength) || !c.Take(int(nonceLength), &n) ||
      !c.U16(&ticketLength) || ticketLength == 0 || !c.Take(int(ticketLength), &t) ||
      !c.U16(&extLength) || int(extLength) != c.left)
    return false;
  *lifetime = life;
  *ageAdd = add;
  *nonce = ZTlsSpan{n, int32_t(nonceLength)};
  *ticket = ZTlsSpan{t, int32_t(ticketLength)};
  return true;
}

}  // namespace zulvar
