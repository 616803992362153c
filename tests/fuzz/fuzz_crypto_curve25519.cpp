// Differential and robustness fuzzing of the Curve25519 and stream-cipher
// code: Ed25519 verification and point decoding of arbitrary bytes (never a
// crash; a signature made here always verifies), X25519 with arbitrary peer
// values (the result is the same with bit 255 flipped; false exactly for the
// zero secret), ChaCha20 and Poly1305 on every vector path for arbitrary
// lengths, counters and splits, ChaCha20-Poly1305 open of arbitrary bytes,
// and the Keccak sponge at arbitrary rates (a longer squeeze extends a
// shorter one).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Crypto/PublicKey/ZCurve25519.h"
#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/PublicKey/ZX25519.h"
#include "ZClasses/Crypto/ZChaCha20.h"
#include "ZClasses/Crypto/ZChaCha20Poly1305.h"
#include "ZClasses/Crypto/ZKeccak.h"
#include "ZClasses/Crypto/ZPoly1305.h"

using namespace zulvar;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const uint32_t kPaths[5] = {0, kCpuAvx512Ifma, kCpuAvx512F, kCpuAvx2, kCpuAvx | kCpuAvx2};

void StreamPaths(const uint8_t* key, const uint8_t* p, int n, uint32_t counter, int cut) {
  std::vector<uint8_t> first(size_t(n) + 1), other(size_t(n) + 1);
  uint8_t tag0[16], tag[16];
  for (int k = 0; k < 5; k++) {
    CpuSetFeatureOverride(kPaths[k]);
    std::vector<uint8_t>& out = k == 0 ? first : other;
    ChaCha20Xor(key, key + 20, counter, p, n, out.data());
    ZPoly1305 st;
    Poly1305Init(&st, key);
    Poly1305Update(&st, p, cut);
    Poly1305Update(&st, p + cut, n - cut);
    Poly1305Finish(&st, k == 0 ? tag0 : tag);
    if (k > 0) {
      Check(std::memcmp(first.data(), other.data(), size_t(n)) == 0);
      Check(std::memcmp(tag0, tag, 16) == 0);
    }
  }
  CpuSetFeatureOverride(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + 96) return 0;
  const uint8_t which = data[0], knob = data[1];
  const uint8_t* k = data + 2;     // 96 bytes of keys and values
  const uint8_t* p = data + 98;    // the rest: message, ciphertext, ...
  const int n = int(size - 98);

  switch (which % 5) {
    case 0: {  // Ed25519: arbitrary verification; own signatures verify
      (void)Ed25519Verify(k, p, n, k + 32);
      Ed25519Point pt;
      if (Ed25519PointDecodeNeg(&pt, k) == 0) {
        uint8_t enc[32];
        Ed25519PointEncode(enc, &pt);
        Check(((enc[31] ^ k[31]) & 0x80) != 0 || (enc[31] & 0x7F) == (k[31] & 0x7F));
      }
      uint8_t key[64], sig[64];
      std::memcpy(key, k, 32);
      Ed25519PublicKeyFromSeed(key, key + 32);
      Ed25519Sign(key, p, n, sig);
      Check(Ed25519Verify(key + 32, p, n, sig));
      if (n > 0) {
        std::vector<uint8_t> m(p, p + n);
        m[size_t(knob) % m.size()] ^= 1;
        Check(!Ed25519Verify(key + 32, m.data(), n, sig));
      }
      break;
    }
    case 1: {  // X25519 with any peer value
      uint8_t a[32], b[32], peer[32];
      bool ok = X25519SharedSecret(k, k + 32, a);
      std::memcpy(peer, k + 32, 32);
      peer[31] ^= 0x80;
      bool ok2 = X25519SharedSecret(k, peer, b);
      Check(ok == ok2 && std::memcmp(a, b, 32) == 0);
      uint8_t any = 0;
      for (int i = 0; i < 32; i++) any |= a[i];
      Check(ok == (any != 0));
      break;
    }
    case 2: {  // vector paths agree
      int cut = n > 0 ? knob % (n + 1) : 0;
      uint32_t counter = (knob & 1) ? 0xFFFFFFFFu - uint32_t(knob) : uint32_t(knob);
      StreamPaths(k, p, n, counter, cut);
      break;
    }
    case 3: {  // AEAD open of arbitrary bytes; seal then open round-trips
      std::vector<uint8_t> out(size_t(n) + 1, 0xEE), ct(size_t(n) + 1);
      int aad = knob % 40;
      if (aad > 96 - 44) aad = 96 - 44;
      if (!ChaCha20Poly1305Open(k, k + 32, k + 44, aad, p, n, k + 80, out.data()))
        for (int i = 0; i < n; i++) Check(out[size_t(i)] == 0);
      uint8_t tag[16];
      ChaCha20Poly1305Seal(k, k + 32, k + 44, aad, p, n, ct.data(), tag);
      Check(ChaCha20Poly1305Open(k, k + 32, k + 44, aad, ct.data(), n, tag, out.data()));
      Check(std::memcmp(out.data(), p, size_t(n)) == 0);
      break;
    }
    case 4: {  // the sponge at any rate: longer output extends shorter
      int rate = 1 + knob % 168;
      int len = 1 + k[0] % 200;
      std::vector<uint8_t> shorter(static_cast<size_t>(len)), longer(static_cast<size_t>(len) + 300);
      KeccakSponge(rate, k[1], p, n, shorter.data(), len);
      KeccakSponge(rate, k[1], p, n, longer.data(), len + 300);
      Check(std::memcmp(shorter.data(), longer.data(), size_t(len)) == 0);
      break;
    }
  }
  return 0;
}
