// libFuzzer target for the client certificate files: arbitrary bytes as a
// PEM private key and as a certificate chain. The readers must end, leave a
// refused key record empty, keep an accepted key's lengths within its
// fields, and give a chain no longer than the certificates it decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Http/ZHttpClientKey.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  int length = static_cast<int>(size);
  ZTlsClientKey key;
  if (ReadClientKeyPem(data, length, &key)) {
    if (key.keyType < kTlsClientKeyRsa || key.keyType > kTlsClientKeyEd25519) abort();
    if (key.keyType == kTlsClientKeyRsa &&
        (key.modulusLength < 1 || key.modulusLength > 512 || key.privateExponentLength < 1 ||
         key.privateExponentLength > key.modulusLength || key.publicExponentLength < 1 ||
         key.publicExponentLength > 8)) {
      abort();
    }
  } else if (key.keyType != kTlsClientKeyNone) {
    abort();
  }
  key.Wipe();
  ZByteArray chain;
  if (ReadCertificateChain(data, length, &chain) && (chain.Size() < 1 || chain.Size() > 16 * 65536)) abort();
  return 0;
}
