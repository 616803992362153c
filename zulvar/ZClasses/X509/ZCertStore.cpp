/*
 * Keeps a table of trust anchors and tries certificate chains against it. PEM text passes block by
 * block through decoding, parsing and the anchor test before a record is stored. Verification
 * walks the leading parts of a chain across the anchors and stops at the first success. The
 * process-wide store is filled once under a mutex and then handed out as it is. That mutex covers
 * loading and replacing only, so a store's table must not change while a chain is being verified
 * against it.
 */
#include "ZClasses/X509/ZCertStore.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZMutex.h"
#include "ZClasses/X509/ZCertAnchor.h"
#include "ZClasses/X509/ZCertChain.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZPem.h"

namespace zulvar {

namespace {

constexpr char kBeginCertificate[] = "-----BEGIN CERTIFICATE-----";
// Counts the characters without the terminating zero that sizeof would include.
constexpr int32_t kBeginCertificateLength = 27;
constexpr char kEndCertificate[] = "-----END CERTIFICATE-----";
constexpr int32_t kEndCertificateLength = 25;
constexpr int32_t kInitialCapacity = 16;
constexpr int32_t kFieldIssuer = 2;

// Where Unix systems keep their CA bundle, most common first.
const char* const kDefaultBundlePaths[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/usr/local/etc/openssl/cert.pem",
    "/opt/homebrew/etc/openssl@3/cert.pem",
    "/etc/openssl/certs/ca-certificates.crt",
};
// Must match the number of entries above, since the load loop relies on it alone.
constexpr int32_t kDefaultBundlePathCount = 8;

// The lock is made on first use and never destroyed, like the store: a
// detached thread may still take it while the process exits.
ZMutex& SystemLock() {
  // Placement new into static storage means no destructor is registered for exit. The language
  // runs the initialisation of the static pointer once, even when two threads arrive together.
  alignas(ZMutex) static unsigned char storage[sizeof(ZMutex)];
  static ZMutex* lock = new (storage) ZMutex();
  return *lock;
}

// Separate from the pointer because a load whose allocation failed leaves the pointer null but
// still counts as done. SystemLock guards all four variables.
bool g_systemLoaded = false;
ZCertStore* g_systemStore = nullptr;
const char* const* g_bundlePaths = kDefaultBundlePaths;
int32_t g_bundlePathCount = kDefaultBundlePathCount;

// Returns the offset of the first match at or after from, or -1. The quick test for '-' holds only
// for needles that begin with a dash, as both markers do.
int32_t Find(const uint8_t* text, int32_t length, int32_t from, const char* needle, int32_t needleLength) {
  for (int32_t i = from; i + needleLength <= length; ++i) {
    if (text[i] == '-' && memcmp(text + i, needle, static_cast<size_t>(needleLength)) == 0) return i;
  }
  return -1;
}

bool VerifyPrefixes(const ZCertStore& store, const uint8_t* const* certs, const int32_t* lengths,
                    int32_t chainCount, const uint8_t* host, int32_t hostLength, const uint8_t* time14,
                    bool prefilter, ZCertFailure* why) {
  if (!certs || !lengths || chainCount < 1 || !time14 || hostLength < 0 || (hostLength > 0 && !host))
    return Refuse(why, kCertFailArguments);
  if (chainCount > kMaxChainCertificates) return Refuse(why, kCertFailArguments);
  // kCertOk doubles as "no refusal recorded yet".
  ZCertFailure first = kCertOk;
  // With three certificates the parts tried are 3, 2 and then 1 long, all starting at the leaf.
  for (int32_t k = chainCount; k >= 1; --k) {
    // The issuer hash of the part's last certificate: an anchor with another
    // subject hash would fail the chain's own name test after the link
    // signatures were already paid for.
    uint8_t issuerHash[32];
    bool haveIssuerHash = false;
    // Hashed once per part, not once per anchor. If the issuer cannot be read, the filter stays
    // off and the full chain check judges the part against every anchor.
    if (prefilter && certs[k - 1]) {
      const uint8_t* issuer;
      int32_t issuerLength;
      uint8_t tag;
      if (CertGetTbsField(certs[k - 1], lengths[k - 1], kFieldIssuer, &issuer, &issuerLength, &tag) &&
          tag == kDerSequence && issuerLength > 2) {
        Sha256(issuer, issuerLength, issuerHash);
        haveIssuerHash = true;
      }
    }
    for (int32_t a = 0; a < store.count; ++a) {
      const ZCertPublicKey& anchor = store.anchors[a];
      // An anchor without a subject hash is never skipped, since nothing shows that it cannot
      // match.
      if (haveIssuerHash && anchor.hasSubjectHash == 1 &&
          memcmp(anchor.subjectHash, issuerHash, sizeof issuerHash) != 0)
        continue;
      ZCertFailure failure = kCertOk;
      // Success returns at once and leaves why unwritten, so callers should read it only after
      // false.
      if (VerifyChainWithAnchor(certs, lengths, k, &anchor, host, hostLength, time14, &failure)) return true;
      if (first == kCertOk) first = failure;
    }
  }
  // With an empty store, or when every anchor was skipped, no refusal was recorded and the issuer
  // is reported as unknown.
  return Refuse(why, first != kCertOk ? first : kCertFailUnknownIssuer);
}

}  // namespace

bool ZCertStore::Reserve(int32_t needed) {
  if (needed <= capacity) return true;
  if (needed > kCertStoreMaxAnchors) return false;
  // Capacity doubles from 16 up to the limit of 1024. A larger request wins over doubling: needing
  // 40 records at capacity 16 gives 40, not 32.
  int32_t grown = capacity == 0 ? kInitialCapacity : capacity * 2;
  if (grown > kCertStoreMaxAnchors) grown = kCertStoreMaxAnchors;
  if (grown < needed) grown = needed;
  auto* table = static_cast<ZCertPublicKey*>(ZCalloc(grown, sizeof(ZCertPublicKey)));
  if (!table) return false;
  if (count > 0) memcpy(table, anchors, sizeof(ZCertPublicKey) * static_cast<size_t>(count));
  // The old table goes only after the new one is filled, so a failed allocation loses nothing.
  // Pointers to records in the old table become invalid here.
  ZFree(anchors);
  anchors = table;
  capacity = grown;
  return true;
}

bool ZCertStore::Add(const ZCertPublicKey* record) {
  if (!record || !Reserve(count + 1)) return false;
  anchors[count++] = *record;
  return true;
}

bool ZCertStore::AddPem(const uint8_t* text, int32_t length, int32_t* added, const uint8_t* time14) {
  if (added) *added = 0;
  if (!text || length < kBeginCertificateLength) return true;
  uint8_t der[kCertStoreMaxCertificate];
  int32_t at = 0;
  for (;;) {
    const int32_t begin = Find(text, length, at, kBeginCertificate, kBeginCertificateLength);
    if (begin < 0) break;
    const int32_t end = Find(text, length, begin, kEndCertificate, kEndCertificateLength);
    // A begin marker without an end marker stops the scan; blocks added earlier stay.
    if (end < 0) break;
    const int32_t blockEnd = end + kEndCertificateLength;
    const int32_t n = PemDecode(text + begin, blockEnd - begin, "CERTIFICATE", der, sizeof der);
    if (n >= 1) {
      ZCertPublicKey record;
      // Any field that the parser does not set then reads as zero.
      memset(&record, 0, sizeof record);
      if (ParseCertPublicKey(der, n, &record) && AnchorLoadable(&record, time14)) {
        if (!Add(&record)) break;  // full table or no memory
        if (added) ++*added;
      }
    }
    // Moves past the block even when it was rejected, so each round makes progress and one bad
    // block does not hide later ones.
    at = blockEnd;
  }
  return true;
}

bool ZCertStore::VerifyChain(const uint8_t* const* certs, const int32_t* lengths, int32_t chainCount,
                             const uint8_t* host, int32_t hostLength, const uint8_t* time14,
                             ZCertFailure* why) const {
  return VerifyPrefixes(*this, certs, lengths, chainCount, host, hostLength, time14, true, why);
}

bool ZCertStore::VerifyChainEveryAnchor(const uint8_t* const* certs, const int32_t* lengths, int32_t chainCount,
                                        const uint8_t* host, int32_t hostLength, const uint8_t* time14) const {
  return VerifyPrefixes(*this, certs, lengths, chainCount, host, hostLength, time14, false, nullptr);
}

void ZCertStore::Free() {
  ZFree(anchors);
  anchors = nullptr;
  // With count and capacity back at zero, a later Add starts again with a fresh table.
  count = 0;
  capacity = 0;
}

ZCertStore* SystemCaBundleStore() {
  ZMutexLock lock(SystemLock());
  if (!g_systemLoaded) {
    // Set before loading, so a failed or empty load is not repeated by later calls.
    g_systemLoaded = true;
    // No constructor runs; the zeroed bytes stand for the empty store.
    auto* store = static_cast<ZCertStore*>(ZCalloc(1, sizeof(ZCertStore)));
    if (store) {
      uint8_t now[kCertTimeTextLength];
      // One time serves every file, so all anchors are judged at the same moment.
      CertTimeNow(now);
      for (int32_t i = 0; i < g_bundlePathCount; ++i) {
        ZByteArray bundle = ReadWholeFile(g_bundlePaths[i]);
        if (bundle.Size() < 1) continue;
        int32_t added = 0;
        store->AddPem(bundle.Data(), bundle.Size(), &added, now);
        // A readable file whose certificates were all rejected adds nothing, so the next path is
        // still tried.
        if (added > 0) break;
      }
    }
    g_systemStore = store;
  }
  return g_systemStore;
}

void SetCaBundlePathsForTest(const char* const* paths, int32_t count) {
  ZMutexLock lock(SystemLock());
  if (g_systemStore) {
    // Free releases only the table; the record itself came from ZCalloc and needs its own ZFree.
    g_systemStore->Free();
    ZFree(g_systemStore);
  }
  g_systemStore = nullptr;
  g_systemLoaded = false;
  if (paths && count >= 0) {
    // Only the pointer is kept, so the array as well as its strings must live until the next load.
    // A count of 0 is accepted and produces an empty store.
    g_bundlePaths = paths;
    g_bundlePathCount = count;
  } else {
    g_bundlePaths = kDefaultBundlePaths;
    g_bundlePathCount = kDefaultBundlePathCount;
  }
}

}  // namespace zulvar
