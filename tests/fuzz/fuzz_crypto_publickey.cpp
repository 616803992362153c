// Peer-supplied public-key inputs: DER signatures (a decoded signature
// re-encodes to the same bytes), curve verification and ECDH of arbitrary
// keys and signatures, RSA verification with arbitrary moduli, and ML-KEM
// decapsulation of arbitrary ciphertexts. Never a crash; refusals leave
// zeroed outputs.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"
#include "ZClasses/Crypto/PublicKey/ZMlKem.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"

using namespace zulvar;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// An accepted signature must encode back to all n bytes, so trailing bytes or a second spelling of
// the same r and s abort the run.
void Der(const uint8_t* p, int n, int width) {
  std::vector<uint8_t> r(static_cast<size_t>(width)), s(static_cast<size_t>(width));
  // Worst case for width 66: two integers of 2 + 67 bytes, with a leading zero, plus a 3-byte
  // sequence header make 141 = 2 * 66 + 9.
  std::vector<uint8_t> out(static_cast<size_t>(2 * width + 9));
  if (!EcdsaSigFromDer(p, n, r.data(), s.data(), width)) {
    for (size_t i = 0; i < r.size(); i++) Check(r[i] == 0 && s[i] == 0);
    return;
  }
  int len = EcdsaSigToDer(r.data(), s.data(), width, out.data());
  Check(len == n && std::memcmp(out.data(), p, size_t(n)) == 0);
}

void Curves(const uint8_t* p, int n) {
  std::vector<uint8_t> b(p, p + n);
  // P-521 needs the most, 330 bytes; shorter input is padded with zeros and longer input cut, so
  // the fixed offsets below stay in bounds.
  b.resize(132 + 66 + 132, 0);
  P256Verify(b.data(), b.data() + 64, b.data() + 96);
  P384Verify(b.data(), b.data() + 96, b.data() + 144);
  P521Verify(b.data(), b.data() + 132, b.data() + 198);
  uint8_t d[32] = {};
  d[31] = 3;
  uint8_t out[32];
  if (!P256Ecdh(d, b.data(), out))
    for (uint8_t x : out) Check(x == 0);
}

void Rsa(const uint8_t* p, int n) {
  if (n < 4) return;
  // A first byte of 200 gives k = 9, so 20 bytes are needed: two leading bytes, the modulus, then
  // as many for the signature.
  int k = 1 + p[0] % 96;
  if (n < 2 + 2 * k) return;
  ZRsaKey key;
  BigIntFromBytes(&key.n, p + 2, k);
  BigIntFromBytes(&key.exponent, p + 1, 1);
  int kk = BigIntLength(&key.n);
  const uint8_t* sig = p + 2 + k;
  RsaPkcs1Verify256(&key, p, n, sig, kk);
  RsaPssVerify256(&key, p, n, sig, kk, 32);
  BigIntFree(&key.n);
  BigIntFree(&key.exponent);
}

void Kem(const uint8_t* p, int n) {
  static std::vector<uint8_t> dk;
  // The key pair is made once from a fixed seed, so a ciphertext gives the same result in every
  // run.
  if (dk.empty()) {
    uint8_t seed[64];
    for (int i = 0; i < 64; i++) seed[i] = uint8_t(i);
    std::vector<uint8_t> ek(kMlKemEkSize);
    dk.resize(kMlKemDkSize);
    MlKemKeyGen(seed, seed + 32, ek.data(), dk.data());
  }
  std::vector<uint8_t> c(p, p + n);
  c.resize(kMlKemCtSize, 0);
  uint8_t k[32];
  // ML-KEM rejects implicitly: a bad ciphertext yields a pseudorandom secret, not an error.
  Check(MlKemDecaps(dk.data(), c.data(), k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t* p = data + 1;
  int n = int(size - 1);
  // Remainders 4 and 5 both reach Kem.
  switch (data[0] % 6) {
    case 0: Der(p, n, 32); break;
    case 1: Der(p, n, 66); break;
    case 2: Curves(p, n); break;
    case 3: Rsa(p, n); break;
    default: Kem(p, n); break;
  }
  return 0;
}
