// Stapled OCSP responses from the peer. Input: a 2-byte big-endian length
// and the leaf certificate, the same for the issuer certificate, then the
// response. Never a crash or a read outside the input; a refusal leaves the
// status at -1 and a success names good, revoked or unknown.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ZClasses/X509/ZOcsp.h"

using namespace zulvar;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Takes a length-prefixed piece off the front; false when the input is short.
bool Piece(const uint8_t*& p, size_t& left, std::vector<uint8_t>* out) {
  if (left < 2) return false;
  const size_t n = size_t(p[0]) << 8 | p[1];
  if (left - 2 < n) return false;
  out->assign(p + 2, p + 2 + n);
  p += 2 + n;
  left -= 2 + n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t left = size;
  std::vector<uint8_t> leaf, issuer;
  if (!Piece(p, left, &leaf) || !Piece(p, left, &issuer)) return 0;
  // Exact-size copies, so a read past any end is caught.
  const std::vector<uint8_t> response(p, p + left);
  for (const char* now : {"20261220000000", "20991231235959"}) {
    int32_t status = 42;
    const bool ok = OcspVerifyResponse(response.data(), int32_t(response.size()), leaf.data(), int32_t(leaf.size()),
                                       issuer.data(), int32_t(issuer.size()),
                                       reinterpret_cast<const uint8_t*>(now), &status);
    Check(ok ? (status >= 0 && status <= 2) : status == -1);
  }
  uint8_t digest[64];
  if (response.size() > 9) OcspCertIdHash(response.data(), 9, response.data() + 9, int32_t(response.size() - 9), digest);
  if (!response.empty()) {
    OcspResponderMatches(0xA2, response.data(), int32_t(response.size()), issuer.data(), int32_t(issuer.size()));
    OcspResponderMatches(0xA1, response.data(), int32_t(response.size()), issuer.data(), int32_t(issuer.size()));
  }
  return 0;
}
