// Peer-supplied certificates: the input is taken as a DER certificate and
// put through every accessor, the key parse (with its anchor limits), the
// extension checks, the validity check, host matching, its name constraints
// (over itself) and its own signature; then as a bare NameConstraints
// element; then as PEM text through PemDecode and the store's AddPem. Never a crash or a read outside
// the input; every span handed back lies inside it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/X509/ZCertChain.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertHostMatch.h"
#include "ZClasses/X509/ZCertNameConstraints.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZCertSignature.h"
#include "ZClasses/X509/ZHandshakeSignature.h"
#include "ZClasses/X509/ZCertStore.h"
#include "ZClasses/X509/ZPem.h"

using namespace zulvar;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Span {
  const uint8_t* base;
  int32_t size;
  void Inside(const uint8_t* p, int32_t n) const {
    Check(n >= 0 && p >= base && p + n <= base + size);
  }
};

void Accessors(const uint8_t* c, int32_t n) {
  const Span in{c, n};
  const uint8_t *p, *q;
  int32_t pn, qn;
  uint8_t tag;
  if (CertGetTbs(c, n, &p, &pn)) in.Inside(p, pn);
  for (int32_t i = 0; i < 10; ++i) {
    if (CertGetTbsField(c, n, i, &p, &pn, &tag)) in.Inside(p, pn);
  }
  if (CertGetSerial(c, n, &p, &pn)) in.Inside(p, pn);
  if (CertGetIssuer(c, n, &p, &pn)) in.Inside(p, pn);
  if (CertGetSubject(c, n, &p, &pn)) in.Inside(p, pn);
  if (CertGetSpki(c, n, &p, &pn)) {
    in.Inside(p, pn);
    uint8_t k[64];
    SpkiGetP256Key(p, pn, k);
  }
  if (CertGetPublicKeyBits(c, n, &p, &pn)) in.Inside(p, pn);
  if (CertGetSignature(c, n, &p, &pn, &q, &qn)) {
    in.Inside(p, pn);
    in.Inside(q, qn);
  }
  if (CertGetSubjectAltNames(c, n, &p, &pn)) in.Inside(p, pn);
  uint8_t key[132], e[8];
  int32_t ml, el;
  CertGetEd25519Key(c, n, key);
  CertGetP256Key(c, n, key);
  CertGetP384Key(c, n, key);
  CertGetP521Key(c, n, key);
  CertGetRsaKey(c, n, key, sizeof key, &ml, e, sizeof e, &el);
}

void Checks(const uint8_t* c, int32_t n) {
  CertCheckKeyUsage(c, n, 0x80, true);
  CertCheckKeyUsage(c, n, 0x04, false);
  CertHasUnknownCriticalExtension(c, n);
  CertCheckIssuer(c, n, 0, 1);
  CertCheckIssuer(c, n, 3, 9);
  CertCheckLeaf(c, n, 2);
  const ZCertFailure list = CertCheckExtensionList(c, n);
  Check(list == kCertOk || list == kCertFailMalformed || list == kCertFailDuplicateExtension ||
        list == kCertFailCriticalSubjectKeyId);
  const uint8_t ocsp[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};
  CertHasExtKeyUsage(c, n, ocsp, sizeof ocsp);
  const uint8_t now[] = "20250101000000";
  CertCheckValidity(c, n, now);
  uint8_t a[24], b[24];
  int32_t al, bl;
  bool ag, bg;
  if (CertGetValidityTimes(c, n, a, 24, &al, b, 24, &bl, &ag, &bg)) {
    Check(al <= 24 && bl <= 24);
    uint8_t out[14];
    NormalizeCertTime(a, al, ag, out);
  }
  static const char* const hosts[] = {"localhost", "127.0.0.1", "[::1]", "a.example.com", "010.1.1.1", "x"};
  for (const char* h : hosts) CertMatchesHost(c, n, reinterpret_cast<const uint8_t*>(h), int32_t(strlen(h)));
}

// The nameConstraints extension read from the input, applied to the input
// itself; and the input taken as a NameConstraints element.
void Constraints(const uint8_t* c, int32_t n) {
  const Span in{c, n};
  ZDerElement nc;
  bool critical = false;
  const int found = CertGetNameConstraints(c, n, &nc, &critical);
  Check(found >= -1 && found <= 1);
  if (found == 1) {
    in.Inside(nc.start, nc.totalLength);
    NameConstraintsWellFormed(nc.start, nc.totalLength);
    CertCheckNameConstraints(nc.start, nc.totalLength, critical, c, n);
  }
  if (NameConstraintsWellFormed(c, n)) {
    static const uint8_t kCert[] = {0x30, 0x00};
    CertCheckNameConstraints(c, n, true, kCert, sizeof kCert);
  }
  CertCheckNameConstraints(c, n, false, c, n);
}

void Keys(const uint8_t* c, int32_t n) {
  ZCertPublicKey key;
  memset(&key, 0, sizeof key);
  CertAllowsHandshakeSignature(c, n, 0x0403);
  if (!ParseCertPublicKey(c, n, &key)) return;
  Check(key.kind >= 0 && key.kind <= 4);
  Check(key.rsaModulusLength <= kCertRsaModulusMax && key.rsaExponentLength <= kCertRsaExponentMax);
  Check(key.anchorConstraintsLength >= 0 && key.anchorConstraintsLength <= kCertAnchorConstraintsMax);
  if (key.anchorConstraintsLength > 0) {
    Check(NameConstraintsWellFormed(key.anchorConstraints, key.anchorConstraintsLength));
    CertCheckNameConstraints(key.anchorConstraints, key.anchorConstraintsLength, true, c, n);
  }
  // The self-signature and a lone self-signed chain; RSA moduli are capped
  // at 600 bytes, so this stays cheap enough.
  VerifyCertSignature(c, n, &key);
  const uint8_t* chain[] = {c};
  const int32_t lengths[] = {n};
  VerifyChainWithAnchor(chain, lengths, 1, &key, reinterpret_cast<const uint8_t*>("localhost"), 9,
                        reinterpret_cast<const uint8_t*>("20250101000000"));
}

void Pem(const uint8_t* t, int32_t n) {
  std::vector<uint8_t> out(4096, 0xEE);
  const int32_t got = PemDecode(t, n, nullptr, out.data(), int32_t(out.size()));
  Check(got >= -1 && got <= int32_t(out.size()));
  if (got < 0) {
    for (uint8_t b : out) Check(b == 0xEE || b == 0);
  }
  ZCertStore store;
  int32_t added = -1;
  store.AddPem(t, n, &added);
  Check(added == store.count);
  store.Free();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  // An exact-size copy, so a read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  const int32_t n = int32_t(size);
  Accessors(copy.data(), n);
  Checks(copy.data(), n);
  Constraints(copy.data(), n);
  Keys(copy.data(), n);
  Pem(copy.data(), n);
  return 0;
}
