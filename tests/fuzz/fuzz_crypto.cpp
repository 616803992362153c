// Differential fuzzing of the crypto code: streaming digests and HMAC against
// the one-shots for arbitrary splits, CRC chaining and both CRC-32C modes,
// the processor and portable paths of AES-GCM, and GCM open of arbitrary
// bytes (never a crash; a refusal leaves zeros).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Crypto/ZAesGcm.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/Crypto/ZHmac.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"

using namespace zulvar;

namespace {

// abort() also works in builds with NDEBUG, where an assert would vanish, and the fuzzer records
// it as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

void Digests(const uint8_t* p, int n, int cut) {
  uint8_t one[32];
  Sha256(p, n, one);
  ZSha256Context c;
  Sha256Init(&c);
  Sha256Update(&c, p, cut);
  Sha256Update(&c, p + cut, n - cut);
  Sha256Final(&c);
  // Final leaves the digest in the context's state, in the same byte order as the one-shot's
  // output, so the two compare directly.
  Check(std::memcmp(one, c.state, 32) == 0);

  uint64_t w[8];
  Sha512Words(p, n, w);
  ZSha512Context d;
  Sha512Init(&d);
  Sha512Update(&d, p, cut);
  Sha512Update(&d, p + cut, n - cut);
  Sha512Final(&d);
  Check(std::memcmp(w, d.state, sizeof w) == 0);

  // The bytes before cut are the key and the rest the message, fed in two halves: 7 bytes go in as
  // 3, then 4. Only the 48 bytes of a SHA-384 digest are compared.
  uint8_t mac[64], mac2[64];
  HmacSha384(p, cut, p + cut, n - cut, mac);
  ZHmacSha512Context h;
  HmacSha384Init(&h, p, cut);
  HmacSha512Update(&h, p + cut, (n - cut) / 2);
  HmacSha512Update(&h, p + cut + (n - cut) / 2, n - cut - (n - cut) / 2);
  HmacSha384Final(&h, mac2);
  Check(std::memcmp(mac, mac2, 48) == 0);
}

void Checksums(const uint8_t* p, int n, int cut) {
  // The first piece's checksum is the start value for the second; a fresh CRC starts at 0,
  // Adler-32 at 1.
  Check(Crc32(p + cut, n - cut, Crc32(p, cut, 0)) == Crc32(p, n, 0));
  Check(Adler32(p + cut, n - cut, Adler32(p, cut, 1)) == Adler32(p, n, 1));
  Crc32cSetModeForTest(kCrc32cModeTables);
  uint32_t t = Crc32c(p + cut, n - cut, Crc32c(p, cut, 0));
  Crc32cSetModeForTest(kCrc32cModeUndecided);
  Check(Crc32c(p, n, 0) == t);
}

void Gcm(const uint8_t* p, int n) {
  if (n < 32 + 12 + 16) return;
  const uint8_t* key = p;
  const uint8_t* iv = p + 32;
  const uint8_t* tag = p + 44;
  const uint8_t* ct = p + 60;
  int len = n - 60;
  int aadLen = len / 3;
  // The extra byte keeps data() non-null when len is 0. With the 0xEE fill, the zeros required
  // after a refusal must have been written by the open.
  std::vector<uint8_t> out(size_t(len) + 1, 0xEE), out2(size_t(len) + 1, 0xEE);
  bool ok = Aes256GcmOpen(key, iv, ct, aadLen, ct + aadLen, len - aadLen, tag, out.data());
  if (!ok)
    for (int i = 0; i < len - aadLen; i++) Check(out[size_t(i)] == 0);
  // Both paths give the same ciphertext and tag.
  uint8_t t1[16], t2[16];
  Aes128GcmSeal(key, iv, ct, aadLen, ct + aadLen, len - aadLen, out.data(), t1);
  CpuSetFeatureOverride(kCpuAllFeatures);
  Aes128GcmSeal(key, iv, ct, aadLen, ct + aadLen, len - aadLen, out2.data(), t2);
  // The override outlives this call, so without the reset the next input's first seal would run
  // under it too.
  CpuSetFeatureOverride(0);
  Check(std::memcmp(t1, t2, 16) == 0);
  Check(std::memcmp(out.data(), out2.data(), size_t(len - aadLen)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const uint8_t* p = data + 2;
  int n = int(size - 2);
  // The product reaches 65535, so cut can fall anywhere from 0 to n inclusive: a byte of 2 with n
  // = 100 gives 514 % 101 = 9.
  int cut = n ? int((data[1] * 257u) % uint32_t(n + 1)) : 0;
  switch (data[0] % 3) {
    case 0: Digests(p, n, cut); break;
    case 1: Checksums(p, n, cut); break;
    default: Gcm(p, n); break;
  }
  return 0;
}
