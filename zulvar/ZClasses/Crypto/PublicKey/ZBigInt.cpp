/*
 * Does big-number arithmetic on magnitudes stored most significant byte first, up to modular
 * exponentiation. A number is one heap block whose digits are pressed against its end, so the free
 * room lies in front and growing means moving mag down. New blocks are filled first and then put
 * in place by Install, which wipes and frees the old one. BigIntModExp sends odd moduli through
 * the 64-bit Montgomery routines; even moduli and failed runs go to BigIntModExpPlain, which
 * multiplies and divides for each exponent bit.
 */
#include "ZClasses/Crypto/PublicKey/ZBigInt.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Crypto/PublicKey/ZMont64.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// Three 32-bit fields come before the digits: sign at 0, length at 4, capacity at 8.
constexpr int kHead = 12;

int32_t Field(const uint8_t* block, int at) {
  int32_t v;
  memcpy(&v, block + at, 4);
  return v;
}
void SetField(uint8_t* block, int at, int32_t v) { memcpy(block + at, &v, 4); }
int32_t Cap(const ZBigInt* v) { return Field(v->block, 8); }
int32_t Len(const ZBigInt* v) { return Field(v->block, 4); }
void SetLen(ZBigInt* v, int32_t n) { SetField(v->block, 4, n); }
void SetSign(ZBigInt* v, int32_t s) { SetField(v->block, 0, s); }

uint8_t* NewBlock(int32_t capacity) {
  uint8_t* b = static_cast<uint8_t*>(ZAlloc(size_t(kHead) + size_t(capacity)));
  if (!b) return nullptr;
  // BigIntDivMod relies on this zeroing, because it only sets quotient bits and never clears them.
  memset(b, 0, size_t(kHead) + size_t(capacity));
  SetField(b, 8, capacity);
  return b;
}

void FreeBlock(uint8_t* block) {
  if (!block) return;
  // The wipe covers the full capacity, since the free room in front may still hold digits from
  // before a normalisation.
  SecureZero(block, size_t(kHead) + size_t(Field(block, 8)));
  ZFree(block);
}

// Frees the old block first, so its digits must already be copied; a sign passed as
// Field(v->block, 0) is read before the call. With capacity 4 and length 1, mag points at the
// block's last byte.
void Install(ZBigInt* v, uint8_t* block, int32_t sign, int32_t len) {
  FreeBlock(v->block);
  SetField(block, 0, sign);
  SetField(block, 4, len);
  v->block = block;
  v->mag = block + kHead + Field(block, 8) - len;
}

bool Usable(const ZBigInt* v) { return v && v->block && v->mag && Len(v) > 0; }

// Significant bytes of a magnitude (at least one).
const uint8_t* Significant(const ZBigInt* v, int32_t* n) {
  const uint8_t* p = v->mag;
  int32_t len = Len(v);
  while (len > 1 && *p == 0) p++, len--;
  *n = len;
  return p;
}

bool SetZero(ZBigInt* v) {
  uint8_t zero = 0;
  return BigIntFromBytes(v, &zero, 1);
}

void SubMagnitude(ZBigInt* x, const ZBigInt* t) {
  // |t| <= |x|, both normalised.
  int32_t lx = Len(x), lt = Len(t);
  int borrow = 0;
  for (int32_t i = 0; i < lx; i++) {
    // The cast wraps a negative d modulo 256. For 0x0100 - 0x01 the low byte gives -1, stored as
    // FF with a borrow, and the high byte becomes 0; normalising leaves FF.
    int d = int(x->mag[lx - 1 - i]) - (i < lt ? int(t->mag[lt - 1 - i]) : 0) - borrow;
    borrow = d < 0;
    x->mag[lx - 1 - i] = uint8_t(d);
  }
  if (borrow) {
    SetZero(x);
    return;
  }
  BigIntNormalize(x);
}

bool ShiftLeft(ZBigInt* t) {
  int32_t len = Len(t);
  // Room for a carried-out top bit is reserved before any byte changes, so a failure here leaves t
  // as it was. 0x80 in a one-byte block grows to two bytes and becomes 0x0100.
  if ((t->mag[0] & 0x80) && len == Cap(t) && !BigIntReserve(t, len + 1)) return false;
  uint8_t carry = 0;
  for (int32_t i = len - 1; i >= 0; i--) {
    uint8_t b = t->mag[i];
    t->mag[i] = uint8_t(b << 1 | carry);
    carry = b >> 7;
  }
  return carry ? BigIntPrependOne(t) : true;
}

void ShiftRight(ZBigInt* t) {
  int32_t len = Len(t);
  uint8_t carry = 0;
  for (int32_t i = 0; i < len; i++) {
    uint8_t b = t->mag[i];
    t->mag[i] = uint8_t(b >> 1 | carry << 7);
    carry = b & 1;
  }
  BigIntNormalize(t);
}

bool MulMod(ZBigInt* a, const ZBigInt* b, const ZBigInt* m) {
  uint8_t* before = a->block;
  BigIntMul(a, b);
  // BigIntMul reports nothing, so the block pointer tells the outcome. A result is allocated while
  // the old block still exists and must therefore have another address; the same address means no
  // result, and null means the operands were too long.
  if (!a->block || a->block == before) return false;
  ZBigInt q;
  BigIntDivMod(a, m, &q);
  // An empty quotient is the sign that the division did not finish.
  bool ok = !BigIntIsEmpty(&q);
  BigIntFree(&q);
  return ok;
}

}  // namespace

// The bytes are copied before Install frees the old block, so they may point into v itself, and v
// keeps its value on failure. Zero is kept as a single 0 byte.
bool BigIntFromBytes(ZBigInt* v, const uint8_t* bytes, int count) {
  if (!v || !bytes || count < 1 || count > kBigIntMaxBytes) return false;
  int skip = 0;
  while (skip < count - 1 && bytes[skip] == 0) skip++;
  int32_t len = count - skip;
  uint8_t* block = NewBlock(len);
  if (!block) return false;
  memcpy(block + kHead, bytes + skip, size_t(len));
  Install(v, block, 0, len);
  return true;
}

void BigIntFree(ZBigInt* v) {
  if (!v || !v->block) return;
  FreeBlock(v->block);
  v->block = nullptr;
  v->mag = nullptr;
}

// Returns an empty number on bad input or when memory runs out; callers test for that with
// BigIntIsEmpty. The copy has the source's capacity, and so the same room to grow.
ZBigInt BigIntCopy(const ZBigInt* v) {
  ZBigInt r;
  if (!v || !v->block || !v->mag) return r;
  int32_t len = Len(v), cap = Cap(v);
  if (len < 0 || cap < 0 || cap < len || cap > kBigIntMaxBytes) return r;
  uint8_t* block = NewBlock(cap);
  if (!block) return r;
  memcpy(block + kHead + cap - len, v->mag, size_t(len));
  Install(&r, block, Field(v->block, 0), len);
  return r;
}

bool BigIntSetU32(ZBigInt* v, uint32_t value) {
  if (!v) return false;
  // Unlike BigIntFromBytes, this drops the old value first, so v is left empty if the allocation
  // fails.
  BigIntFree(v);
  uint8_t* block = NewBlock(4);
  if (!block) return false;
  uint8_t be[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  int skip = 0;
  while (skip < 3 && be[skip] == 0) skip++;
  memcpy(block + kHead + skip, be + skip, size_t(4 - skip));
  Install(v, block, 0, 4 - skip);
  return true;
}

int32_t BigIntLength(const ZBigInt* v) { return v && v->block ? Len(v) : 0; }
int32_t BigIntSign(const ZBigInt* v) { return v && v->block ? Field(v->block, 0) : 0; }
bool BigIntIsEmpty(const ZBigInt* v) { return !v || (!v->block && !v->mag); }

// Skipped zero bytes become free room in front, and the digits stay where they are. A zero result
// loses its sign, so no negative zero remains.
void BigIntNormalize(ZBigInt* v) {
  if (!Usable(v)) return;
  int32_t len = Len(v);
  while (len > 1 && v->mag[0] == 0) v->mag++, len--;
  SetLen(v, len);
  if (len == 1 && v->mag[0] == 0) SetSign(v, 0);
}

int BigIntCompareMagnitude(const ZBigInt* a, const ZBigInt* b) {
  // Unusable operands give the same 0 as equal ones, so callers must check them beforehand.
  if (!Usable(a) || !Usable(b)) return 0;
  int32_t la, lb;
  const uint8_t* pa = Significant(a, &la);
  const uint8_t* pb = Significant(b, &lb);
  // With leading zeros skipped, the longer magnitude is the larger one; equal lengths compare
  // bytewise from the top.
  if (la != lb) return la < lb ? -1 : 1;
  int c = memcmp(pa, pb, size_t(la));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int BigIntCompare(const ZBigInt* a, const ZBigInt* b) {
  if (!Usable(a) || !Usable(b)) return 0;
  int32_t la, lb;
  const uint8_t* pa = Significant(a, &la);
  const uint8_t* pb = Significant(b, &lb);
  bool za = la == 1 && pa[0] == 0, zb = lb == 1 && pb[0] == 0;
  if (za && zb) return 0;
  bool na = !za && Field(a->block, 0) != 0, nb = !zb && Field(b->block, 0) != 0;
  if (na != nb) return na ? -1 : 1;
  int c = BigIntCompareMagnitude(a, b);
  // Two negatives order the other way round: -5 against -3 has the larger magnitude and gives -1.
  return na ? -c : c;
}

bool BigIntReserve(ZBigInt* v, int32_t capacity) {
  if (!v || !v->block || capacity > kBigIntMaxBytes) return false;
  if (Cap(v) >= capacity) return true;
  uint8_t* block = NewBlock(capacity);
  if (!block) return false;
  int32_t len = Len(v);
  memcpy(block + kHead + capacity - len, v->mag, size_t(len));
  Install(v, block, Field(v->block, 0), len);
  return true;
}

// Puts a byte of value 1 in front of the digits, turning 0x05 into 0x0105; ShiftLeft uses it for
// the bit that falls out at the top.
bool BigIntPrependOne(ZBigInt* v) {
  if (!v || !v->block || !v->mag) return false;
  int32_t len = Len(v), cap = Cap(v);
  if (len < cap) {
    v->mag--;
    v->mag[0] = 1;
    SetLen(v, len + 1);
    return true;
  }
  if (cap <= 0 || cap >= kBigIntMaxBytes) return false;
  int32_t grown = cap > 0x3FFFFFF ? kBigIntMaxBytes : cap * 2;
  uint8_t* block = NewBlock(grown);
  if (!block) return false;
  memcpy(block + kHead + grown - len, v->mag, size_t(len));
  block[kHead + grown - len - 1] = 1;
  Install(v, block, Field(v->block, 0), len + 1);
  return true;
}

// Sums byte products per column and then carries from the lowest column up. Both operands are
// fully read before a is replaced, so a and b may be the same number. a stays unchanged when
// memory runs out and becomes empty when an operand is too long.
void BigIntMul(ZBigInt* a, const ZBigInt* b) {
  if (!a) return;
  int64_t la = a->block ? Len(a) : 0, lb = b && b->block ? Len(b) : 0;
  int32_t sign = (a->block && b && b->block) ? (Field(a->block, 0) != 0) != (Field(b->block, 0) != 0) : 0;
  // The bound keeps la + lb within an int, and a column of fewer than 2^29 products below 2^16
  // fits easily in 64 bits.
  if (la >= (int64_t(1) << 29) || lb >= (int64_t(1) << 29)) {
    BigIntFree(a);
    return;
  }
  if (la + lb == 0 || !a->mag || !b || !b->mag || la <= 0 || lb <= 0) {
    SetZero(a);
    return;
  }
  size_t n = size_t(la + lb);
  uint64_t* col = static_cast<uint64_t*>(ZAlloc((n + 1) * sizeof(uint64_t)));
  uint8_t* res = static_cast<uint8_t*>(ZAlloc(n));
  if (!col || !res) {
    ZFree(col);
    ZFree(res);
    return;
  }
  memset(col, 0, (n + 1) * sizeof(uint64_t));
  for (int64_t i = 0; i < la; i++) {
    uint64_t ai = a->mag[i];
    if (!ai) continue;
    // Columns count from the most significant end, and column 0 receives only carries. FF * FF
    // puts 0xFE01 in column 1, which leaves 01 there and carries FE into column 0.
    for (int64_t j = 0; j < lb; j++) col[i + j + 1] += ai * b->mag[j];
  }
  uint64_t carry = 0;
  for (int64_t c = int64_t(n) - 1; c >= 0; c--) {
    carry += col[c];
    res[c] = uint8_t(carry);
    carry >>= 8;
  }
  SecureZero(col, (n + 1) * sizeof(uint64_t));
  ZFree(col);
  size_t skip = 0;
  while (skip + 1 < n && res[skip] == 0) skip++;
  uint8_t* before = a->block;
  BigIntFromBytes(a, res + skip, int(n - skip));
  // BigIntFromBytes stores a positive sign, so the real one is set afterwards, but only if a new
  // block arrived; otherwise a still holds its old value.
  if (a->block != before) SetSign(a, (Len(a) == 1 && a->mag[0] == 0) ? 0 : sign);
  SecureZero(res, n);
  ZFree(res);
}

// Divides by shifting and subtracting: x becomes the remainder and keeps its sign, and q, if
// given, receives the quotient rounded toward zero. For 13 / 3, t doubles 3, 6, 12, 24 (s = 3); on
// the way back only 12 fits, which sets quotient bit 4 and leaves x = 1.
void BigIntDivMod(ZBigInt* x, const ZBigInt* d, ZBigInt* q) {
  if (!Usable(x) || !Usable(d)) return;
  int32_t ld;
  const uint8_t* pd = Significant(d, &ld);
  // A zero divisor leaves x alone and gives a quotient of zero.
  if (ld == 1 && pd[0] == 0) {
    if (q) {
      BigIntFree(q);
      SetZero(q);
    }
    return;
  }
  ZBigInt t = BigIntCopy(d);
  if (BigIntIsEmpty(&t)) {
    if (q && q != x) BigIntFree(q);
    BigIntNormalize(x);
    return;
  }
  BigIntNormalize(&t);
  BigIntNormalize(x);
  // t is at least 1 and passes x within 8 * Len(x) doublings, so the limit is only a backstop.
  int64_t s = 0, limit = 8 * int64_t(Len(x)) + 16;
  bool ok = true;
  while (BigIntCompareMagnitude(&t, x) < 0 && s <= limit) {
    if (!ShiftLeft(&t)) {
      ok = false;
      break;
    }
    s++;
  }
  ZBigInt temp;
  // When q is x itself, x is still needed as the running remainder, so the quotient is built apart
  // and replaces it at the end.
  ZBigInt* quot = q == x ? &temp : q;
  uint8_t* qbytes = nullptr;
  if (ok && quot) {
    BigIntFree(quot);
    int32_t qlen = int32_t(s / 8 + 1);
    uint8_t* block = NewBlock(qlen);
    if (!block) {
      ok = false;
    } else {
      Install(quot, block, (Field(t.block, 0) != 0) != (Field(x->block, 0) != 0), qlen);
      qbytes = quot->mag;
    }
  }
  if (!ok) {
    BigIntFree(&t);
    if (q) BigIntFree(q == x ? &temp : q);
    // On failure the quotient is left empty, while x has lost nothing but leading zeros.
    return;
  }
  // Places the s + 1 quotient bits so that the last one lands on the lowest bit of the last byte:
  // s = 3 starts at bit 4 and ends at bit 7.
  int64_t bit = 7 - (s % 8);
  for (int64_t step = 0; step <= s; step++, bit++) {
    if (BigIntCompareMagnitude(&t, x) <= 0) {
      SubMagnitude(x, &t);
      if (qbytes) qbytes[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    }
    // No shift after the last step, where t is back at the divisor's own size.
    if (step < s) ShiftRight(&t);
  }
  BigIntNormalize(x);
  if (quot) BigIntNormalize(quot);
  if (q == x) {
    BigIntFree(x);
    *x = temp;
  }
  BigIntFree(&t);
}

// Limbs run from least to most significant, the reverse of the bytes: 01 02 03 04 05 gives limbs
// 0x02030405 and 1. Bytes beyond 4 * L are dropped from the top.
void BytesToLimbs(const uint8_t* bytes, int count, uint32_t* limbs, int L) {
  memset(limbs, 0, size_t(L) * 4);
  for (int i = 0; i < count && i < 4 * L; i++) limbs[i / 4] |= uint32_t(bytes[count - 1 - i]) << (8 * (i % 4));
}

bool LimbsToBigInt(const uint32_t* limbs, int L, ZBigInt* out) {
  size_t n = size_t(L) * 4;
  uint8_t* tmp = static_cast<uint8_t*>(ZAlloc(n));
  if (!tmp) return false;
  for (size_t i = 0; i < n; i++) tmp[n - 1 - i] = uint8_t(limbs[i / 4] >> (8 * (i % 4)));
  size_t skip = 0;
  while (skip + 1 < n && tmp[skip] == 0) skip++;
  bool ok = BigIntFromBytes(out, tmp + skip, int(n - skip));
  SecureZero(tmp, n);
  ZFree(tmp);
  return ok;
}

// Computes a * b / 2^(32L) modulo n. It needs n odd, a and b below n, n0inv equal to -1/n[0]
// modulo 2^32, and L + 2 words at t. out is written only after the main loop, so it may be a or b,
// but t must be separate.
void MontMul(const uint32_t* a, const uint32_t* b, const uint32_t* n, int L, uint32_t n0inv,
             uint32_t* out, uint32_t* t) {
  memset(t, 0, size_t(L + 2) * 4);
  for (int i = 0; i < L; i++) {
    uint64_t c = 0;
    for (int j = 0; j < L; j++) {
      c += uint64_t(t[j]) + uint64_t(a[j]) * b[i];
      t[j] = uint32_t(c);
      c >>= 32;
    }
    c += t[L];
    t[L] = uint32_t(c);
    t[L + 1] = uint32_t(c >> 32);
    // m is chosen so that adding m * n makes the lowest word zero; the loop below can then drop
    // that word and move the others down by one.
    uint32_t m = t[0] * n0inv;
    c = (uint64_t(t[0]) + uint64_t(m) * n[0]) >> 32;
    for (int j = 1; j < L; j++) {
      c += uint64_t(t[j]) + uint64_t(m) * n[j];
      t[j - 1] = uint32_t(c);
      c >>= 32;
    }
    c += t[L];
    t[L - 1] = uint32_t(c);
    t[L] = t[L + 1] + uint32_t(c >> 32);
  }
  // t is below 2n here, so one subtraction is enough. It is done in every case, and a mask then
  // picks the result.
  uint32_t borrow = 0;
  for (int j = 0; j < L; j++) {
    uint64_t d = uint64_t(t[j]) - n[j] - borrow;
    out[j] = uint32_t(d);
    borrow = uint32_t(d >> 63);
  }
  // Keep t when it was already below n: no top word and the subtraction borrowed.
  uint32_t keepT = 0u - ((t[L] == 0) & borrow);
  for (int j = 0; j < L; j++) out[j] = (t[j] & keepT) | (out[j] & ~keepT);
}

// Walks the exponent from its lowest bit, squaring A after each one; for e = 5 R takes A and then
// A^4. Either bit value costs two multiplications and a copy, with T and S holding products that
// never reach R.
void BigIntModExpPlain(const ZBigInt* base, const ZBigInt* e, const ZBigInt* n, ZBigInt* out) {
  if (!out) return;
  if (!Usable(base) || !Usable(e) || !Usable(n)) {
    BigIntSetU32(out, 0);
    return;
  }
  ZBigInt E = BigIntCopy(e), M = BigIntCopy(n), A = BigIntCopy(base), T, R, S, Q;
  bool ok = !BigIntIsEmpty(&E) && !BigIntIsEmpty(&M) && !BigIntIsEmpty(&A) && BigIntSetU32(&T, 1) &&
            BigIntSetU32(&R, 1);
  int32_t len = ok ? Len(&E) : 0;
  for (int32_t i = len - 1; ok && i >= 0; i--) {
    for (int b = 0; ok && b < 8; b++) {
      if ((E.mag[i] >> b) & 1) {
        ok = MulMod(&R, &A, &M);
        BigIntFree(&T);
        T = BigIntCopy(&R);
        ok = ok && !BigIntIsEmpty(&T) && MulMod(&T, &A, &M);
      } else {
        ok = MulMod(&T, &A, &M);
        S = BigIntCopy(&R);
        ok = ok && !BigIntIsEmpty(&S) && MulMod(&S, &A, &M);
        BigIntFree(&S);
      }
      Q = BigIntCopy(&A);
      ok = ok && !BigIntIsEmpty(&Q) && MulMod(&A, &Q, &M);
      BigIntFree(&Q);
    }
  }
  if (ok) {
    ZBigInt q2;
    // A zero exponent leaves R at 1 without any reduction, so this last one is what gives 0 for a
    // modulus of 1.
    BigIntDivMod(&R, &M, &q2);
    ok = !BigIntIsEmpty(&q2);
    BigIntFree(&q2);
  }
  // From here only the copies are in use, so out may be one of the inputs. It takes over R's
  // block, or stays empty on failure.
  BigIntFree(out);
  if (ok) {
    *out = R;
  } else {
    BigIntFree(&R);
  }
  BigIntFree(&E);
  BigIntFree(&M);
  BigIntFree(&A);
  BigIntFree(&T);
}

void BigIntModExp(const ZBigInt* base, const ZBigInt* e, const ZBigInt* n, ZBigInt* out) {
  if (!out) return;
  if (!Usable(base) || !Usable(e) || !Usable(n)) {
    BigIntSetU32(out, 0);
    return;
  }
  int32_t k;
  const uint8_t* nb = Significant(n, &k);
  // Everything is 0 modulo 1, and a zero modulus is given the same answer.
  if (k == 1 && nb[0] <= 1) {
    BigIntSetU32(out, 0);
    return;
  }
  // Montgomery reduction needs an inverse of n modulo the limb size, which exists only for odd n.
  if ((nb[k - 1] & 1) == 0) {
    BigIntModExpPlain(base, e, n, out);
    return;
  }
  // 64-bit limbs, R = 2^(64L): the value computed is the same residue.
  int L = (k + 7) / 8;
  // One block, so that one wipe covers it all: n, rr, B and acc take L words each, t starts at 4L,
  // and scratch runs from 7L + 2 to the end.
  size_t words = size_t(L) * 8 + 2 + size_t(Mont64PowSecretWords(L));
  size_t bytes = words * 8;
  uint64_t* mem = static_cast<uint64_t*>(ZAlloc(bytes));
  uint8_t* res = static_cast<uint8_t*>(ZAlloc(size_t(8) * size_t(L)));
  bool ok = mem && res;
  if (ok) {
    memset(mem, 0, bytes);
    ZMont64 ctx;
    ctx.L = L;
    ctx.n = mem;
    ctx.rr = mem + L;
    uint64_t* B = mem + 2 * L;
    uint64_t* acc = mem + 3 * L;
    ctx.t = mem + 4 * L;  // 3L + 1 words
    uint64_t* scratch = mem + 7 * L + 2;
    Mont64FromBytes(nb, k, ctx.n, L);
    int32_t lb;
    const uint8_t* bb = Significant(base, &lb);
    // The base must be below n before conversion; a longer or equal-length larger one is reduced
    // on a copy, so the caller's number stays as it is.
    if (lb > k || (lb == k && memcmp(bb, nb, size_t(k)) >= 0)) {
      ZBigInt c = BigIntCopy(base), q;
      BigIntDivMod(&c, n, &q);
      ok = !BigIntIsEmpty(&c) && !BigIntIsEmpty(&q);
      if (ok) Mont64FromBytes(c.mag, Len(&c), B, L);
      BigIntFree(&c);
      BigIntFree(&q);
    } else {
      Mont64FromBytes(bb, lb, B, L);
    }
    if (ok) {
      Mont64Setup(&ctx);
      Mont64To(&ctx, B, B);
      // Public exponents of RSA keys are at most 8 bytes; longer exponents are
      // treated as secret and take the fixed-window, masked-lookup path (over
      // the stored bytes, leading zeros included).
      if (Len(e) <= 8) {
        Mont64PowPublic(&ctx, acc, B, e->mag, Len(e), scratch);
      } else {
        Mont64PowSecret(&ctx, acc, B, e->mag, Len(e), scratch);
      }
      Mont64From(&ctx, acc, acc);
      Mont64ToBytes(acc, L, res, 8 * L);
      int skip = 0;
      while (skip + 1 < 8 * L && res[skip] == 0) skip++;
      ok = BigIntFromBytes(out, res + skip, 8 * L - skip);
    }
  }
  if (mem) SecureZero(mem, bytes);
  ZFree(mem);
  if (res) SecureZero(res, size_t(8) * size_t(L));
  ZFree(res);
  // out has not been replaced when ok is false, so the inputs are intact even if out is one of
  // them.
  if (!ok) BigIntModExpPlain(base, e, n, out);
}

// Writes the magnitude right-aligned and then frees v. 0x0102 in width 4 gives 00 00 01 02, and in
// width 1 only 02, as the high bytes are cut off. A null out or a bad width returns early and
// leaves v to the caller.
void BigIntToBytes(ZBigInt* v, uint8_t* out, int width) {
  if (!out || width < 1 || width > kBigIntMaxBytes) return;
  if (!v || !v->block || !v->mag) {
    memset(out, 0, size_t(width));
    return;
  }
  int32_t len = Len(v);
  int32_t take = len < width ? len : width;
  memset(out, 0, size_t(width - take));
  memcpy(out + width - take, v->mag + len - take, size_t(take));
  BigIntFree(v);
}

}  // namespace zulvar
