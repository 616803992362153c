// The client's Certificate message when no certificate can be sent.
#pragma once

#include <cstdint>

namespace zulvar {

// The TLS 1.3 Certificate message answering a CertificateRequest with an
// empty certificate_list: 0B, 3-byte length (context + 4), the context
// length byte, the context, 00 00 00. Its length, or -1 for a null out, a
// context over 255 bytes (or null with a positive length) or a capacity
// below context length + 8.
int BuildClientCertificateMessage(const uint8_t* context, int contextLength, uint8_t* out,
                                  int capacity);

}  // namespace zulvar
