// The TLS client's configuration: validated setters, anchors and the client
// certificate.
#include "ZClasses/Tls/ZTlsConfig.h"

#include <cstring>

#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/X509/ZCertAnchor.h"
#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

namespace {

// Fills and clears the settings a TLS client reads. The setters filter or check their input first
// and change the matching count or flag along with the data, so readers can rely on the count
// alone. Trust anchors take one of two routes: certificates go to anchorStore, and bare Ed25519
// keys go to a packed buffer of 32-byte entries. Reset restores the values of the header's
// initializers, so a new field needs a line there as well.
constexpr int kPemSearchWindow = 256;
constexpr int kEd25519KeyLength = 32;

// The Ed25519 key of a certificate, or failing that one found by scanning
// the bytes for the algorithm identifier followed by a 32-byte BIT STRING.
// Only for the owner's own anchor input, never for a server's certificate.
bool ExtractEd25519Key(const uint8_t* bytes, int length, uint8_t* out32) {
  if (CertGetEd25519Key(bytes, length, out32)) return true;
  static const uint8_t kOid[5] = {0x06, 0x03, 0x2B, 0x65, 0x70};
  static const uint8_t kBitString[3] = {0x03, 0x21, 0x00};
  // 40 bytes is the shortest match: 5 of identifier, 3 of BIT STRING header and 32 of key. The
  // inner loop accepts the header at most 32 bytes past the start of the identifier, and j + 35 <=
  // length keeps the key inside the input.
  for (int i = 0; i + 40 <= length; i++) {
    if (memcmp(bytes + i, kOid, 5) != 0) continue;
    for (int j = i + 5; j <= i + 32 && j + 35 <= length; j++) {
      if (memcmp(bytes + j, kBitString, 3) == 0) {
        memcpy(out32, bytes + j + 3, kEd25519KeyLength);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

ZTlsConfig::~ZTlsConfig() {
  clientKey.Wipe();
  anchorStore.Free();
}

void ZTlsConfig::Reset() {
  cipherSuites[0] = kTlsSuiteAes128GcmSha256;
  cipherSuites[1] = kTlsSuiteAes256GcmSha384;
  cipherSuites[2] = kTlsSuiteChaCha20Poly1305Sha256;
  cipherSuiteCount = 3;
  offerHybridKeyShare = true;
  // Clears every slot, not just the first alpnCount, because SetAlpn can leave older names behind
  // a smaller count.
  for (ZString& name : alpnProtocols) name = ZString();
  alpnCount = 0;
  skipVerify = false;
  useSystemStore = true;
  requireCertificateStatus = false;
  pinString = ZString();
  anchorStore.Free();
  trustedEd25519Keys.Free();
  trustedEd25519KeyCount = 0;
  pinnedEd25519Keys.Free();
  pinnedEd25519KeyCount = 0;
  hasClientCertificate = false;
  clientChain.Free();
  clientKey.Wipe();
  localBindAddress = ZString();
  localBindPort = 0;
  sessionCache = nullptr;
  sessionScope = ZString();
}

const ZTlsConfig& ZTlsConfig::Defaults() {
  // One shared instance, built on first use and kept until the program ends, so it outlives the
  // clients that refer to it.
  static const ZTlsConfig defaults;
  return defaults;
}

bool ZTlsConfig::SetCipherSuites(const uint16_t* suites, int count) {
  if (!suites || count < 1) return false;
  uint16_t kept[3];
  int keptCount = 0;
  for (int i = 0; i < count && keptCount < 3; i++) {
    uint16_t s = suites[i];
    // The three suites have consecutive codes, so a range test picks them out. With repeats
    // dropped, three slots are enough: 0x1303, 0x1301, 0x1303, 0xC02F keeps 0x1303 and 0x1301.
    if (s < kTlsSuiteAes128GcmSha256 || s > kTlsSuiteChaCha20Poly1305Sha256) continue;
    bool seen = false;
    for (int k = 0; k < keptCount; k++) seen = seen || kept[k] == s;
    if (!seen) kept[keptCount++] = s;
  }
  if (keptCount == 0) return false;
  for (int k = 0; k < keptCount; k++) cipherSuites[k] = kept[k];
  cipherSuiteCount = keptCount;
  return true;
}

void ZTlsConfig::SetAlpn(const char* const* names, int count) {
  alpnCount = 0;
  if (!names || count <= 0) return;
  // The cap applies to the names looked at, not to those kept, so a null among the first four
  // still uses up one of them.
  int examined = count < kTlsMaxAlpn ? count : kTlsMaxAlpn;
  for (int i = 0; i < examined; i++) {
    if (names[i]) alpnProtocols[alpnCount++] = ZString(names[i]);
  }
}

bool ZTlsConfig::AddTrustAnchor(const uint8_t* bytes, int length) {
  if (!bytes || length < 1) return false;
  static const char kBegin[] = "-----BEGIN";
  // The marker may start at offsets 0 to 255. Once it is found the input is treated as PEM only,
  // and one added certificate is enough for success.
  for (int i = 0; i < kPemSearchWindow && i + 10 <= length; i++) {
    if (memcmp(bytes + i, kBegin, 10) == 0) {
      int32_t added = 0;
      uint8_t now[15];
      UtcTimeText(now);
      anchorStore.AddPem(bytes, length, &added, now);
      return added > 0;
    }
  }
  ZCertPublicKey record;
  memset(&record, 0, sizeof record);
  if (ParseCertPublicKey(bytes, length, &record)) {
    // A certificate that cannot serve as an anchor now (expired, or refused
    // whatever it signs) is not added, and not searched for a bare key either.
    uint8_t now[15];
    UtcTimeText(now);
    return AnchorLoadable(&record, now) && anchorStore.Add(&record);
  }
  uint8_t key[kEd25519KeyLength];
  if (!ExtractEd25519Key(bytes, length, key)) return false;
  // A key already present counts as success and is not stored twice.
  for (int k = 0; k < trustedEd25519KeyCount; k++) {
    if (memcmp(trustedEd25519Keys.data + k * kEd25519KeyLength, key, kEd25519KeyLength) == 0)
      return true;
  }
  // The count rises only after the append succeeds, which keeps it equal to the number of whole
  // 32-byte entries.
  if (!trustedEd25519Keys.Append(key, kEd25519KeyLength)) return false;
  trustedEd25519KeyCount++;
  return true;
}

bool ZTlsConfig::SetClientCertificate(const uint8_t* chain, int length, const ZTlsClientKey& key) {
  // The old certificate is dropped before the new one is examined, and the flag is set only at the
  // end, so a failure leaves no client certificate rather than a mix of two.
  hasClientCertificate = false;
  clientKey.Wipe();
  clientChain.Wipe();
  if (key.keyType == kTlsClientKeyNone || !OrderClientCertificateChain(chain, length, key, &clientChain))
    return false;
  clientKey.CopyFrom(key);
  hasClientCertificate = true;
  return true;
}

bool ZTlsConfig::AddPinnedEd25519Key(const uint8_t* key32) {
  if (!key32 || !pinnedEd25519Keys.Append(key32, kEd25519KeyLength)) return false;
  pinnedEd25519KeyCount++;
  return true;
}

}  // namespace zulvar
