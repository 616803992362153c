// Linux has no system chain engine to hand a chain to: the TLS client checks
// chains itself against the system's trust anchors. Saying so explicitly keeps
// any caller from taking a stub for a verified chain.
#include "ZClasses/Platform/ZPlatformCert.h"

namespace zulvar {

int VerifyServerCertChain(const uint8_t* const* certs, const int* lengths, int count, const char* host) {
  (void)host;
  if (!certs || !lengths || count <= 0) return 0;
  return kNoPlatformCertCheck;
}

}  // namespace zulvar
