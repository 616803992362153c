// ML-KEM-768 (FIPS 203) key generation and decapsulation, and the
// X25519MLKEM768 hybrid key share of TLS 1.3. Everything lives on the stack;
// coefficient arithmetic is branch-free and the final choice of
// decapsulation is constant time.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kMlKemEkSize = 1184;
constexpr int kMlKemDkSize = 2400;
constexpr int kMlKemCtSize = 1088;
constexpr int kHybridClientShareSize = 1216;
constexpr int kHybridServerShareSize = 1120;

bool MlKemKeyGen(const uint8_t* d32, const uint8_t* z32, uint8_t* ek, uint8_t* dk);
// True when dk passed its checks, also under implicit rejection.
bool MlKemDecaps(const uint8_t* dk, const uint8_t* c, uint8_t* out32);
bool MlKemCheckEncapsKey(const uint8_t* ek);

void KPkeKeyGen(const uint8_t* d32, uint8_t* ek, uint8_t* secretKey1152);
void KPkeEncrypt(const uint8_t* ek, const uint8_t* m32, const uint8_t* r32, uint8_t* c);
void KPkeDecrypt(const uint8_t* dk, const uint8_t* c, uint8_t* m32);

// share = ek || X25519 public key; dk stays with the caller.
bool HybridKeyShareCreate(const uint8_t* x25519Private, const uint8_t* d32, const uint8_t* z32, uint8_t* share,
                          uint8_t* dk);
// out = ML-KEM secret || X25519 secret; false (out untouched) when either
// half fails, an all-zero X25519 result included.
bool HybridSharedSecret(const uint8_t* serverShare, const uint8_t* x25519Private, const uint8_t* dk,
                        uint8_t* out64);

}  // namespace zulvar
