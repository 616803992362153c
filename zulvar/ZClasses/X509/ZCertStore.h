// Trust anchors: a growable table of ZCertPublicKey records filled from PEM
// text or DER certificates, and the process-wide store loaded once from the
// usual CA-bundle files.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZCertFailure.h"
#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

constexpr int32_t kCertStoreMaxAnchors = 1024;
// A certificate in a bundle larger than this is skipped.
constexpr int32_t kCertStoreMaxCertificate = 4096;

// Plain record; zero-initialised is empty. Records are kept by value in
// insertion order; duplicates are not detected. The owner calls Free.
struct ZCertStore {
  ZCertPublicKey* anchors = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  // Room for at least needed records (at most 1024). On failure the old
  // table stays.
  bool Reserve(int32_t needed);
  // Appends a copy; false when the table is full or cannot grow.
  bool Add(const ZCertPublicKey* record);
  // Adds every "CERTIFICATE" block of the text that decodes (at most 4096
  // bytes), parses and can serve as an anchor (AnchorLoadable: no refusal of
  // its own, and valid at time14 when that is given); other blocks are
  // skipped, so an expired anchor never hides a valid one with the same key.
  // Always true; added (may be null) receives the number added by this call.
  // A full table stops it.
  bool AddPem(const uint8_t* text, int32_t length, int32_t* added, const uint8_t* time14 = nullptr);
  // The chain (leaf first) is valid against at least one anchor, tried in
  // insertion order. A chain that reaches an anchor before its last
  // certificate also counts (servers often append the root itself, or an
  // expired cross-certificate after it): each leading part, longest first,
  // is checked with every rule of the chain validation. Anchors whose
  // subject cannot be the last issuer are skipped before any signature work.
  // why (may be null) receives the refusal of the first attempt (longest
  // part, first anchor by subject), or kCertFailUnknownIssuer when no anchor
  // could have issued any part.
  bool VerifyChain(const uint8_t* const* certs, const int32_t* lengths, int32_t chainCount, const uint8_t* host,
                   int32_t hostLength, const uint8_t* time14, ZCertFailure* why = nullptr) const;
  // The same without skipping anchors by subject (same answers; for
  // benchmarks).
  bool VerifyChainEveryAnchor(const uint8_t* const* certs, const int32_t* lengths, int32_t chainCount,
                              const uint8_t* host, int32_t hostLength, const uint8_t* time14) const;
  // Releases the table; the store is empty afterwards.
  void Free();
};

// The process-wide store, loaded on first call under a lock from the first
// CA-bundle file (of eight paths, in order) that adds at least one anchor
// valid at that moment (expired anchors are left out; each use checks the
// dates again);
// never reloaded, also when empty. Null only when its allocation failed. It
// is kept to the end of the process, not freed at exit: a detached thread
// may still be verifying a chain with it.
ZCertStore* SystemCaBundleStore();

// For tests only: replaces the bundle path list (null restores the default
// eight; the strings must outlive the store's next load) and forgets the
// loaded store, so the next SystemCaBundleStore loads again. Must not run
// while a chain is verified against the store.
void SetCaBundlePathsForTest(const char* const* paths, int32_t count);

}  // namespace zulvar
