// The platform's certificate-chain check used by the TLS client.
#pragma once

#include <cstdint>

namespace zulvar {

// Result of VerifyServerCertChain when this system offers no chain check of
// its own; the TLS client then validates the chain itself.
constexpr int kNoPlatformCertCheck = -1;

// Checks a server's certificate chain (DER, leaf first) for server
// authentication and the host name. 1 accepted, 0 refused (also for null
// arrays or count <= 0), kNoPlatformCertCheck when the platform has no such
// check. Never reports success without checking.
int VerifyServerCertChain(const uint8_t* const* certs, const int* lengths, int count, const char* host);

}  // namespace zulvar
