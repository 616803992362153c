// Montgomery arithmetic on 64-bit limbs (least significant first) for the RSA
// exponentiations: R = 2^(64L) for a modulus of L limbs. Values in Montgomery
// form are below the modulus. Callers own every buffer; nothing allocates.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZMont64 {
  int L = 0;
  uint64_t n0 = 0;               // -n^-1 mod 2^64
  uint64_t* n = nullptr;         // L limbs, odd
  uint64_t* rr = nullptr;        // R^2 mod n, L limbs
  uint64_t* t = nullptr;         // 3L + 1 words of scratch
  bool bmi2 = false;             // MULX products (set by Mont64Setup)
};

// Limbs of a big-endian byte string; bytes beyond 8L dropped from the top.
void Mont64FromBytes(const uint8_t* bytes, int count, uint64_t* limbs, int L);
// Big-endian bytes of L limbs into exactly width bytes (zeros in front).
void Mont64ToBytes(const uint64_t* limbs, int L, uint8_t* out, int width);
// Sets n0 and R^2 mod n from ctx->n (odd, above 1, top limb nonzero).
// ctx->rr and ctx->t must be allocated.
void Mont64Setup(ZMont64* ctx);
// out = a*b/R mod n; out may alias a or b.
void Mont64Mul(ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b);
// out = a * R mod n for a < n (entering Montgomery form); out = a/R mod n
// (leaving it) for any a < n.
void Mont64To(ZMont64* ctx, uint64_t* out, const uint64_t* a);
void Mont64From(ZMont64* ctx, uint64_t* out, const uint64_t* a);
// out = (x mod n) * R mod n, the Montgomery form of a value of any xL limbs,
// by Horner steps over L-limb chunks from the top (two products and one
// addition a chunk); the work depends only on xL and L. w has 2L words.
void Mont64Reduce(ZMont64* ctx, uint64_t* out, const uint64_t* x, int xL, uint64_t* w);
// out = a + b mod n and a - b mod n for a, b < n, through masks.
void Mont64Add(ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b);
void Mont64Sub(ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b);

// Words of scratch Mont64PowSecret needs: 32 table entries and two more values.
int Mont64PowSecretWords(int L);
// out = base^e mod n with base and out in Montgomery form; e is ebits bits in
// big-endian bytes (elen bytes). Fixed 5-bit windows, every entry of the table
// read through masks: the sequence of operations and addresses does not
// depend on e or the base. scratch holds Mont64PowSecretWords(L) words.
void Mont64PowSecret(ZMont64* ctx, uint64_t* out, const uint64_t* base, const uint8_t* e, int elen,
                     uint64_t* scratch);
// The same for a public exponent: sliding windows, branches on the bits of e.
// scratch holds Mont64PowSecretWords(L) words.
void Mont64PowPublic(ZMont64* ctx, uint64_t* out, const uint64_t* base, const uint8_t* e, int elen,
                     uint64_t* scratch);

}  // namespace zulvar
