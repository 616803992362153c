/*
 * Encodes TLS handshake pieces into buffers supplied by the caller: the message header, the
 * ClientHello body, several of its extensions, and the Certificate and CertificateVerify bodies.
 * Most builders validate their input and add up the exact size before the first write, then return
 * the bytes written, or -1 with nothing written. Bodies carry no handshake header, so the caller
 * leaves room and adds one with WriteHandshakeHeader. The separate extension builders emit
 * complete extensions, type and length included, which can be joined and handed to
 * BuildClientHelloBody as extras.
 */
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
// The capacity rule keeps two bytes of room beyond the body.
constexpr int kHelloCapacitySlack = 2;
// status_request: ocsp, empty responder_id_list, empty request_extensions.
constexpr uint8_t kStatusRequest[kTlsStatusRequestLength] = {0x00, 0x05, 0x00, 0x05, 0x01,
                                                             0x00, 0x00, 0x00, 0x00};
}  // namespace

int WriteHandshakeHeader(uint8_t type, int length, uint8_t* out) {
  // The length counts only the body, not these header bytes, and must fit in 24 bits: a 266-byte
  // body is written as 00 01 0A after the type.
  if (!out || length < 0 || length > kTlsMaxHandshakeLength) return -1;
  out[0] = type;
  Put24(out + 1, uint32_t(length));
  return kTlsHandshakeHeaderLength;
}

// Works in two stages: limits and sizes first, then writing through p without further checks. Any
// field added to the output must therefore also be added to extBlock or kHelloFixed, or the length
// fields and the capacity test go wrong.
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
  // A null serverName leaves the extension out and nameLength is ignored. A non-null name of
  // length zero still produces the extension.
  bool withName = serverName != nullptr;
  if (withName && (nameLength < 0 || nameLength > kTlsMaxServerNameLength)) return -1;
  int64_t shareBytes = 0;
  for (int i = 0; i < shareCount; i++) {
    if (!shares[i] || shareLengths[i] < 1 || shareLengths[i] > kTlsMaxKeyShareLength) return -1;
    shareBytes += shareLengths[i];
  }
  // Each share entry has 4 bytes ahead of its key, for group and length, so one 32-byte share
  // makes a list of 36.
  int64_t keyShareList = 4 * int64_t(shareCount) + shareBytes;
  int64_t extBlock = int64_t(sizeof kSupportedVersions13) + kListExtensionHeader + 2 * shareCount +
                     kListExtensionHeader + 2 * schemeCount + kListExtensionHeader +
                     keyShareList + (withName ? kTlsServerNameOverhead + nameLength : 0) +
                     extrasLength;
  // The block's own length field, and the key_share's, are 16 bits: refuse
  // before writing rather than after.
  if (extBlock > kTlsMaxExtensionBlock) return -1;
  // With one suite, one scheme, one 32-byte share, no name and no extras, extBlock is 7 + 8 + 8 +
  // 42 = 65 and the body 41 + 2 + 65 = 108, so capacity must be at least 110.
  int64_t body = kHelloFixed + 2 * int64_t(suiteCount) + extBlock;
  if (int64_t(capacity) < body + kHelloCapacitySlack) return -1;

  uint8_t* p = out;
  // TLS 1.3 freezes this field at the 1.2 value; the version really offered is in
  // supported_versions.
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
  // The extension length includes the list's own 2-byte length, hence 2 more than the value
  // written after it. The next two extensions nest the same way.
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
  // Shares follow the order of supported_groups, as TLS 1.3 requires, because both loops walk the
  // same groups array.
  for (int i = 0; i < shareCount; i++) {
    Put16(p, groups[i]);
    Put16(p + 2, uint32_t(shareLengths[i]));
    std::memcpy(p + 4, shares[i], size_t(shareLengths[i]));
    p += 4 + shareLengths[i];
  }
  if (withName) {
    p += WriteServerNameExtension(serverName, nameLength, p);
  }
  // Copied as they are and placed last. TLS 1.3 wants pre_shared_key to be the final extension, so
  // a caller that offers it must put it at the end of extras.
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
  // The arrays live only for this call, which is enough because the body is written before it
  // returns. Both shares are mandatory: a null or empty one makes the call return -1.
  const uint16_t groups[2] = {group1, group2};
  const uint8_t* shares[2] = {share1, share2};
  const int lengths[2] = {share1Length, share2Length};
  return BuildClientHelloBody(random, suites, suiteCount, groups, shares, lengths, 2, schemes,
                              schemeCount, out, capacity, serverName, nameLength, extras,
                              extrasLength);
}

// Checks nothing itself: the caller must have bounded nameLength and left room for the overhead
// plus the name.
int WriteServerNameExtension(const char* name, int nameLength, uint8_t* out) {
  Put16(out, kTlsExtServerName);
  // Three nested lengths: for the 11 bytes of example.com, the extension data is 16, the list 14
  // and the name 11, making 20 bytes with type and length.
  Put16(out + 2, uint32_t(nameLength + 5));
  Put16(out + 4, uint32_t(nameLength + 3));
  out[6] = 0;  // host_name
  Put16(out + 7, uint32_t(nameLength));
  if (nameLength > 0) std::memcpy(out + kTlsServerNameOverhead, name, size_t(nameLength));
  return kTlsServerNameOverhead + nameLength;
}

int BuildAlpnExtension(const uint8_t* const* names, const int* lengths, int count, uint8_t* out,
                       int capacity) {
  if (!names || !lengths || !out || count < 1 || count > kTlsMaxAlpnNames) return -1;
  int list = 0;
  for (int i = 0; i < count; i++) {
    // Each name is preceded by a single length byte, which caps it at 255; empty names are
    // refused.
    if (!names[i] || lengths[i] < 1 || lengths[i] > 255) return -1;
    list += 1 + lengths[i];
  }
  // For h2 and http/1.1 the list is 3 + 9 = 12 bytes, the extension data 14 and the whole
  // extension 18.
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
  // The mode count occupies one byte, hence the limit of 255. One mode takes 6 bytes in total,
  // with an extension length of 2.
  if (!modes || !out || count < 1 || count > 255 || capacity < count + 5) return -1;
  Put16(out, kTlsExtPskKeyExchangeModes);
  Put16(out + 2, uint32_t(count + 1));
  out[4] = uint8_t(count);
  std::memcpy(out + 5, modes, size_t(count));
  return count + 5;
}

// Writes the identities with real data but the binders as zeros, because a binder is computed over
// the hello that precedes it. The caller fills them in afterwards, using outBindersOffset.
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
    // An identity is a 2-byte length, the ticket and a 4-byte age. Checking the running sum on
    // every turn keeps it from overflowing.
    identities += 2 + ticketLengths[i] + 4;
    if (identities > kTlsMaxPskIdentityBytes) return -1;
  }
  int binders = count * (1 + binderLength);
  // One 100-byte ticket with a 32-byte binder gives identities 106, binders 33 and extLength 143,
  // so 147 bytes with type and length.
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
    // The 32-bit age goes out as high half, then low half; the second call relies on Put16 storing
    // only the low 16 bits.
    Put16(p, ages[i] >> 16);
    Put16(p + 2, ages[i]);
    p += 4;
  }
  // The reported offset lies after this 2-byte list length, at the first binder's own length byte:
  // 6 + 106 + 2 = 114 in the example above. The hello text that binders cover ends before the list
  // length, two bytes earlier.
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
  // Two totals are kept: certBytes for the raw certificates, and entries with the 3-byte length
  // and 2-byte extensions field around each one. A single 270-byte certificate gives entries 275
  // and, without a context, a body of 279.
  int64_t certBytes = 0, entries = 0;
  for (int i = 0; i < count; i++) {
    if (!certs[i] || lengths[i] < 1 || lengths[i] > kTlsMaxCertificateBytes) return -1;
    certBytes += lengths[i];
    entries += 3 + int64_t(lengths[i]) + 2;
    // The list length is a 24-bit field; the entries' own headers count too.
    if (certBytes > kTlsMaxCertificateBytes || entries > kTlsMaxHandshakeLength) return -1;
  }
  // The extra 4 bytes are the context length byte and the 24-bit list length.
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
  // The signature length field has 16 bits. A 72-byte signature yields a 76-byte body.
  if (!signature || !out || length < 1 || length > 0xFFFF || capacity < length + 4) return -1;
  Put16(out, scheme);
  Put16(out + 2, uint32_t(length));
  std::memcpy(out + 4, signature, size_t(length));
  return length + 4;
}

}  // namespace zulvar
