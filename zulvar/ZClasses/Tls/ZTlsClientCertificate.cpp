#include "ZClasses/Tls/ZTlsClientCertificate.h"

#include <cstring>

#include "ZClasses/Tls/ZTlsCodec.h"

namespace zulvar {

int BuildClientCertificateMessage(const uint8_t* context, int contextLength, uint8_t* out,
                                  int capacity) {
  if (!out || contextLength < 0 || contextLength > 255) return -1;
  if (contextLength > 0 && !context) return -1;
  int total = contextLength + 8;
  if (capacity < total) return -1;
  WriteHandshakeHeader(kTlsHandshakeCertificate, contextLength + 4, out);
  out[4] = static_cast<uint8_t>(contextLength);
  if (contextLength > 0) memcpy(out + 5, context, static_cast<size_t>(contextLength));
  out[5 + contextLength] = 0;
  out[6 + contextLength] = 0;
  out[7 + contextLength] = 0;
  return total;
}

}  // namespace zulvar
