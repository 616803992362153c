#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"

#include <cstring>
#include <initializer_list>

#include "ZClasses/Crypto/PublicKey/ZEcCurveConstants.h"
#include "ZClasses/Crypto/PublicKey/ZRfc6979.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// One engine for the three curves: N limbs of 32 bits, Montgomery radix
// 2^(32N), complete projective formulas (Renes, Costello, Batina 2016,
// algorithms 4 and 6, a = -3) and a fixed 4-bit window with masked lookup.
template <int N>
struct Curve {
  const uint32_t *p, *n, *r2p, *rp, *br, *gxr, *gyr, *r2n, *rn, *pm2, *nm2;
  uint32_t muN;
  int bytes;     // width of scalars and coordinates
  int windows;   // 4-bit windows of a scalar
  int hashKind;  // RFC 6979 HMAC kind
};

const Curve<8> kP256 = {kP256P, kP256N, kP256R2P, kP256RP, kP256BR, kP256GXR, kP256GYR, kP256R2N,
                        kP256RN, kP256PM2, kP256NM2, kP256MuN, 32, 64, 0};
const Curve<12> kP384 = {kP384P, kP384N, kP384R2P, kP384RP, kP384BR, kP384GXR, kP384GYR, kP384R2N,
                         kP384RN, kP384PM2, kP384NM2, kP384MuN, 48, 96, 1};
const Curve<17> kP521 = {kP521P, kP521N, kP521R2P, kP521RP, kP521BR, kP521GXR, kP521GYR, kP521R2N,
                         kP521RN, kP521PM2, kP521NM2, kP521MuN, 66, 131, 2};

// A pass/fail flag computed from secrets; it may steer a branch.
bool Flag(bool v) {
  DeclassifyForCheck(&v, sizeof v);
  return v;
}

template <int N>
struct Point {
  uint32_t X[N], Y[N], Z[N];
};

template <int N>
using El = uint32_t[N];

// Big-endian bytes to limbs; a 66-byte value puts bytes 0 and 1 into limb 16.
template <int N>
void Load(const uint8_t* in, int bytes, uint32_t* out) {
  memset(out, 0, N * 4);
  for (int i = 0; i < bytes; i++) out[i / 4] |= uint32_t(in[bytes - 1 - i]) << (8 * (i % 4));
}

template <int N>
void Store(const uint32_t* in, int bytes, uint8_t* out) {
  for (int i = 0; i < bytes; i++) out[bytes - 1 - i] = uint8_t(in[i / 4] >> (8 * (i % 4)));
}

// out = a - b over N words; returns the borrow.
template <int N>
uint32_t SubBorrow(uint32_t* out, const uint32_t* a, const uint32_t* b) {
  uint32_t borrow = 0;
  for (int i = 0; i < N; i++) {
    uint64_t d = uint64_t(a[i]) - b[i] - borrow;
    out[i] = uint32_t(d);
    borrow = uint32_t(d >> 63);
  }
  return borrow;
}

// a = a - m when a >= m (masked).
template <int N>
void CondSub(uint32_t* a, const uint32_t* m) {
  uint32_t u[N];
  uint32_t borrow = SubBorrow<N>(u, a, m);
  ConstantTimeCopyWords(borrow ^ 1, a, u, a, N);
  SecureZero(u, sizeof u);
}

template <int N>
void MontMul(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m, uint32_t mu, bool wipe) {
  uint32_t t[N + 2] = {};
  for (int i = 0; i < N; i++) {
    uint64_t c = 0;
    for (int j = 0; j < N; j++) {
      c += uint64_t(t[j]) + uint64_t(a[i]) * b[j];
      t[j] = uint32_t(c);
      c >>= 32;
    }
    c += t[N];
    t[N] = uint32_t(c);
    t[N + 1] = uint32_t(c >> 32);
    uint32_t q = t[0] * mu;
    c = (uint64_t(t[0]) + uint64_t(q) * m[0]) >> 32;
    for (int j = 1; j < N; j++) {
      c += uint64_t(t[j]) + uint64_t(q) * m[j];
      t[j - 1] = uint32_t(c);
      c >>= 32;
    }
    c += t[N];
    t[N - 1] = uint32_t(c);
    t[N] = t[N + 1] + uint32_t(c >> 32);
  }
  uint32_t u[N];
  uint32_t borrow = SubBorrow<N>(u, t, m);
  ConstantTimeCopyWords((borrow ^ 1) | (t[N] != 0), out, u, t, N);
  if (wipe) {
    SecureZero(t, sizeof t);
    SecureZero(u, sizeof u);
  }
}

template <int N>
void ModAdd(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m) {
  uint32_t t[N], u[N];
  uint64_t c = 0;
  for (int i = 0; i < N; i++) {
    c += uint64_t(a[i]) + b[i];
    t[i] = uint32_t(c);
    c >>= 32;
  }
  uint32_t borrow = SubBorrow<N>(u, t, m);
  ConstantTimeCopyWords((borrow ^ 1) | uint32_t(c), out, u, t, N);
  SecureZero(t, sizeof t);
  SecureZero(u, sizeof u);
}

template <int N>
void ModSub(uint32_t* out, const uint32_t* a, const uint32_t* b, const uint32_t* m) {
  uint32_t d[N];
  uint32_t mask = 0u - SubBorrow<N>(d, a, b);
  uint64_t c = 0;
  for (int i = 0; i < N; i++) {
    c += uint64_t(d[i]) + (m[i] & mask);
    out[i] = uint32_t(c);
    c >>= 32;
  }
}

template <int N>
struct Ops {
  const Curve<N>& c;
  void Mul(uint32_t* o, const uint32_t* a, const uint32_t* b) const { MontMul<N>(o, a, b, c.p, 1, false); }
  void Add(uint32_t* o, const uint32_t* a, const uint32_t* b) const { ModAdd<N>(o, a, b, c.p); }
  void Sub(uint32_t* o, const uint32_t* a, const uint32_t* b) const { ModSub<N>(o, a, b, c.p); }
  void OMul(uint32_t* o, const uint32_t* a, const uint32_t* b) const { MontMul<N>(o, a, b, c.n, c.muN, true); }

  void FromMont(uint32_t* o, const uint32_t* a, const uint32_t* m, uint32_t mu) const {
    uint32_t one[N] = {1};
    MontMul<N>(o, a, one, m, mu, true);
    CondSub<N>(o, m);
  }

  // acc = base^exp in Montgomery form; the exponent is public.
  void Pow(uint32_t* o, const uint32_t* base, const uint32_t* exp, bool order) const {
    uint32_t acc[N], b[N];
    memcpy(acc, order ? c.rn : c.rp, N * 4);
    memcpy(b, base, N * 4);
    for (int i = 0; i < 32 * N; i++) {
      if ((exp[i / 32] >> (i % 32)) & 1) order ? OMul(acc, acc, b) : Mul(acc, acc, b);
      order ? OMul(b, b, b) : Mul(b, b, b);
    }
    memcpy(o, acc, N * 4);
    SecureZero(acc, sizeof acc);
    SecureZero(b, sizeof b);
  }

  void SetIdentity(Point<N>* P) const {
    memset(P->X, 0, N * 4);
    memcpy(P->Y, c.rp, N * 4);
    memset(P->Z, 0, N * 4);
  }

  void PointAdd(Point<N>* out, const Point<N>* P, const Point<N>* Q) const {
    uint32_t t0[N], t1[N], t2[N], t3[N], t4[N], X3[N], Y3[N], Z3[N];
    const uint32_t *X1 = P->X, *Y1 = P->Y, *Z1 = P->Z, *X2 = Q->X, *Y2 = Q->Y, *Z2 = Q->Z;
    Mul(t0, X1, X2);
    Mul(t1, Y1, Y2);
    Mul(t2, Z1, Z2);
    Add(t3, X1, Y1);
    Add(t4, X2, Y2);
    Mul(t3, t3, t4);
    Add(t4, t0, t1);
    Sub(t3, t3, t4);
    Add(t4, Y1, Z1);
    Add(X3, Y2, Z2);
    Mul(t4, t4, X3);
    Add(X3, t1, t2);
    Sub(t4, t4, X3);
    Add(X3, X1, Z1);
    Add(Y3, X2, Z2);
    Mul(X3, X3, Y3);
    Add(Y3, t0, t2);
    Sub(Y3, X3, Y3);
    Mul(Z3, c.br, t2);
    Sub(X3, Y3, Z3);
    Add(Z3, X3, X3);
    Add(X3, X3, Z3);
    Sub(Z3, t1, X3);
    Add(X3, t1, X3);
    Mul(Y3, c.br, Y3);
    Add(t1, t2, t2);
    Add(t2, t1, t2);
    Sub(Y3, Y3, t2);
    Sub(Y3, Y3, t0);
    Add(t1, Y3, Y3);
    Add(Y3, t1, Y3);
    Add(t1, t0, t0);
    Add(t0, t1, t0);
    Sub(t0, t0, t2);
    Mul(t1, t4, Y3);
    Mul(t2, t0, Y3);
    Mul(Y3, X3, Z3);
    Add(Y3, Y3, t2);
    Mul(X3, t3, X3);
    Sub(X3, X3, t1);
    Mul(Z3, t4, Z3);
    Mul(t1, t3, t0);
    Add(Z3, Z3, t1);
    memcpy(out->X, X3, N * 4);
    memcpy(out->Y, Y3, N * 4);
    memcpy(out->Z, Z3, N * 4);
    for (uint32_t* w : {t0, t1, t2, t3, t4, X3, Y3, Z3}) SecureZero(w, N * 4);
  }

  void PointDouble(Point<N>* out, const Point<N>* P) const {
    uint32_t t0[N], t1[N], t2[N], t3[N], X3[N], Y3[N], Z3[N];
    const uint32_t *X = P->X, *Y = P->Y, *Z = P->Z;
    Mul(t0, X, X);
    Mul(t1, Y, Y);
    Mul(t2, Z, Z);
    Mul(t3, X, Y);
    Add(t3, t3, t3);
    Mul(Z3, X, Z);
    Add(Z3, Z3, Z3);
    Mul(Y3, c.br, t2);
    Sub(Y3, Y3, Z3);
    Add(X3, Y3, Y3);
    Add(Y3, X3, Y3);
    Sub(X3, t1, Y3);
    Add(Y3, t1, Y3);
    Mul(Y3, X3, Y3);
    Mul(X3, X3, t3);
    Add(t3, t2, t2);
    Add(t2, t2, t3);
    Mul(Z3, c.br, Z3);
    Sub(Z3, Z3, t2);
    Sub(Z3, Z3, t0);
    Add(t3, Z3, Z3);
    Add(Z3, Z3, t3);
    Add(t3, t0, t0);
    Add(t0, t3, t0);
    Sub(t0, t0, t2);
    Mul(t0, t0, Z3);
    Add(Y3, Y3, t0);
    Mul(t0, Y, Z);
    Add(t0, t0, t0);
    Mul(Z3, t0, Z3);
    Sub(X3, X3, Z3);
    Mul(Z3, t0, t1);
    Add(Z3, Z3, Z3);
    Add(Z3, Z3, Z3);
    memcpy(out->X, X3, N * 4);
    memcpy(out->Y, Y3, N * 4);
    memcpy(out->Z, Z3, N * 4);
    for (uint32_t* w : {t0, t1, t2, t3, X3, Y3, Z3}) SecureZero(w, N * 4);
  }

  void ScalarMult(Point<N>* out, const uint32_t* k, const uint32_t* x, const uint32_t* y) const {
    Point<N> T[16], acc, E;
    SetIdentity(&T[0]);
    memcpy(T[1].X, x, N * 4);
    memcpy(T[1].Y, y, N * 4);
    memcpy(T[1].Z, c.rp, N * 4);
    Point<N> P = T[1];
    for (int i = 2; i < 16; i++) PointAdd(&T[i], &T[i - 1], &P);
    SetIdentity(&acc);
    for (int w = c.windows - 1; w >= 0; w--) {
      for (int d = 0; d < 4; d++) PointDouble(&acc, &acc);
      uint32_t nibble = (k[w / 8] >> (4 * (w % 8))) & 15;
      ConstantTimeLookup16(T[0].X, 3 * N, nibble, E.X);
      PointAdd(&acc, &acc, &E);
    }
    *out = acc;
    SecureZero(T, sizeof T);
    SecureZero(&acc, sizeof acc);
    SecureZero(&E, sizeof E);
    SecureZero(&P, sizeof P);
  }

  bool ToAffine(uint32_t* x, uint32_t* y, const Point<N>* P) const {
    uint32_t any = 0;
    for (int i = 0; i < N; i++) any |= P->Z[i];
    if (!Flag(any != 0)) return false;
    uint32_t zi[N];
    Pow(zi, P->Z, c.pm2, false);
    Mul(x, P->X, zi);
    Mul(y, P->Y, zi);
    SecureZero(zi, sizeof zi);
    return true;
  }

  bool IsOnCurve(const uint32_t* x, const uint32_t* y) const {
    uint32_t lhs[N], rhs[N], t[N];
    Mul(lhs, y, y);
    Mul(rhs, x, x);
    Mul(rhs, rhs, x);
    Add(t, x, x);
    Add(t, t, x);
    Sub(rhs, rhs, t);
    Add(rhs, rhs, c.br);
    uint32_t diff = 0;
    for (int i = 0; i < N; i++) diff |= lhs[i] ^ rhs[i];
    return diff == 0;
  }

  // 1 when 0 < d < n, without branches.
  uint32_t ScalarIsValid(const uint32_t* d) const {
    uint32_t any = 0, u[N];
    for (int i = 0; i < N; i++) any |= d[i];
    uint32_t borrow = SubBorrow<N>(u, d, c.n);
    SecureZero(u, sizeof u);
    return ((any | (0u - any)) >> 31) & borrow;
  }

  // Public comparison a < m, limb by limb from the top.
  static bool Below(const uint32_t* a, const uint32_t* m) {
    for (int i = N - 1; i >= 0; i--) {
      if (a[i] != m[i]) return a[i] < m[i];
    }
    return false;
  }

  static bool IsZero(const uint32_t* a) {
    uint32_t any = 0;
    for (int i = 0; i < N; i++) any |= a[i];
    return any == 0;
  }

  // Loads a public point and puts it into Montgomery form; false when a
  // coordinate is not below p or the point is off the curve.
  bool LoadPoint(const uint8_t* key, uint32_t* x, uint32_t* y) const {
    Load<N>(key, c.bytes, x);
    Load<N>(key + c.bytes, c.bytes, y);
    if (!Below(x, c.p) || !Below(y, c.p)) return false;
    Mul(x, x, c.r2p);
    Mul(y, y, c.r2p);
    return IsOnCurve(x, y);
  }

  bool PublicKey(const uint8_t* dBytes, uint8_t* out) const {
    if (!out) return false;
    int W = 2 * c.bytes;
    if (!dBytes) {
      memset(out, 0, size_t(W));
      return false;
    }
    uint32_t d[N], x[N], y[N], s[N];
    Point<N> P;
    Load<N>(dBytes, c.bytes, d);
    bool ok = Flag(ScalarIsValid(d));
    if (ok) {
      ScalarMult(&P, d, c.gxr, c.gyr);
      ok = ToAffine(x, y, &P);
      SecureZero(&P, sizeof P);
    }
    if (ok) {
      FromMont(s, x, c.p, 1);
      Store<N>(s, c.bytes, out);
      FromMont(s, y, c.p, 1);
      Store<N>(s, c.bytes, out + c.bytes);
    } else {
      memset(out, 0, size_t(W));
    }
    for (uint32_t* w : {d, x, y, s}) SecureZero(w, N * 4);
    return ok;
  }

  bool Ecdh(const uint8_t* dBytes, const uint8_t* peer, uint8_t* out) const {
    if (!out) return false;
    if (!dBytes || !peer) {
      memset(out, 0, size_t(c.bytes));
      return false;
    }
    uint32_t d[N], x[N], y[N], s[N];
    Point<N> P;
    Load<N>(dBytes, c.bytes, d);
    bool ok = Flag(ScalarIsValid(d)) && LoadPoint(peer, x, y);
    if (ok) {
      ScalarMult(&P, d, x, y);
      ok = ToAffine(x, y, &P);
      SecureZero(&P, sizeof P);
    }
    if (ok) {
      FromMont(s, x, c.p, 1);
      Store<N>(s, c.bytes, out);
    } else {
      memset(out, 0, size_t(c.bytes));
    }
    for (uint32_t* w : {d, x, y, s}) SecureZero(w, N * 4);
    return ok;
  }

  bool Sign(const uint8_t* dBytes, const uint8_t* hash, uint8_t* out) const {
    if (!out) return false;
    int W = 2 * c.bytes;
    if (!dBytes || !hash) {
      memset(out, 0, size_t(W));
      return false;
    }
    uint32_t d[N], e[N], k[N], x[N], y[N], r[N], s[N], dM[N], rM[N], eM[N], kM[N], kinv[N], sum[N], t[N];
    uint8_t nBytes[72], kBytes[72];
    Point<N> R;
    Load<N>(dBytes, c.bytes, d);
    bool ok = Flag(ScalarIsValid(d));
    Load<N>(hash, c.bytes, e);
    CondSub<N>(e, c.n);
    Store<N>(c.n, c.bytes, nBytes);
    ok = ok && Rfc6979Nonce(c.hashKind, nBytes, c.bytes, dBytes, c.bytes, hash, c.bytes, kBytes);
    Load<N>(kBytes, c.bytes, k);
    SecureZero(kBytes, sizeof kBytes);
    ok = ok && Flag(ScalarIsValid(k));
    if (ok) {
      ScalarMult(&R, k, c.gxr, c.gyr);
      ok = ToAffine(x, y, &R);
    }
    if (ok) {
      FromMont(r, x, c.p, 1);
      CondSub<N>(r, c.n);
      ok = Flag(!IsZero(r));
    }
    if (ok) {
      OMul(dM, d, c.r2n);
      OMul(rM, r, c.r2n);
      OMul(eM, e, c.r2n);
      OMul(t, rM, dM);
      ModAdd<N>(sum, eM, t, c.n);
      OMul(kM, k, c.r2n);
      Pow(kinv, kM, c.nm2, true);
      OMul(t, kinv, sum);
      FromMont(s, t, c.n, c.muN);
      ok = Flag(!IsZero(s));
    }
    if (ok) {
      Store<N>(r, c.bytes, out);
      Store<N>(s, c.bytes, out + c.bytes);
    } else {
      memset(out, 0, size_t(W));
    }
    for (uint32_t* w : {d, e, k, x, y, r, s, dM, rM, eM, kM, kinv, sum, t}) SecureZero(w, N * 4);
    SecureZero(&R, sizeof R);
    return ok;
  }

  // e is the hash already reduced below n.
  bool Verify(const uint8_t* key, const uint32_t* e, const uint8_t* sig) const {
    uint32_t r[N], s[N], qx[N], qy[N], w[N], u1[N], u2[N], t[N], x[N], y[N];
    Load<N>(sig, c.bytes, r);
    Load<N>(sig + c.bytes, c.bytes, s);
    if (IsZero(r) || IsZero(s) || !Below(r, c.n) || !Below(s, c.n)) return false;
    if (!LoadPoint(key, qx, qy)) return false;
    OMul(t, s, c.r2n);
    Pow(w, t, c.nm2, true);
    OMul(u1, e, w);
    OMul(u2, r, w);
    Point<N> A, B;
    ScalarMult(&A, u1, c.gxr, c.gyr);
    ScalarMult(&B, u2, qx, qy);
    PointAdd(&A, &A, &B);
    if (!ToAffine(x, y, &A)) return false;
    FromMont(t, x, c.p, 1);
    CondSub<N>(t, c.n);
    uint32_t diff = 0;
    for (int i = 0; i < N; i++) diff |= t[i] ^ r[i];
    return diff == 0;
  }
};

const Ops<8> kOps256{kP256};
const Ops<12> kOps384{kP384};
const Ops<17> kOps521{kP521};

template <int N>
bool VerifyWidth(const Ops<N>& ops, const uint8_t* key, const uint8_t* hash, const uint8_t* sig) {
  if (!key || !hash || !sig) return false;
  uint32_t e[N];
  Load<N>(hash, ops.c.bytes, e);
  CondSub<N>(e, ops.c.n);
  return ops.Verify(key, e, sig);
}

}  // namespace

bool P256PublicKey(const uint8_t* d, uint8_t* out) { return kOps256.PublicKey(d, out); }
bool P256Ecdh(const uint8_t* d, const uint8_t* peer, uint8_t* out) { return kOps256.Ecdh(d, peer, out); }
bool P256Sign(const uint8_t* d, const uint8_t* hash, uint8_t* out) { return kOps256.Sign(d, hash, out); }
bool P256Verify(const uint8_t* key, const uint8_t* hash, const uint8_t* sig) {
  return VerifyWidth(kOps256, key, hash, sig);
}

bool P384PublicKey(const uint8_t* d, uint8_t* out) { return kOps384.PublicKey(d, out); }
bool P384Ecdh(const uint8_t* d, const uint8_t* peer, uint8_t* out) { return kOps384.Ecdh(d, peer, out); }
bool P384Sign(const uint8_t* d, const uint8_t* hash, uint8_t* out) { return kOps384.Sign(d, hash, out); }
bool P384Verify(const uint8_t* key, const uint8_t* hash, const uint8_t* sig) {
  return VerifyWidth(kOps384, key, hash, sig);
}

bool P521Verify(const uint8_t* key, const uint8_t* hash, const uint8_t* sig) {
  if (!key || !hash || !sig) return false;
  if (key[0] > 1 || key[66] > 1 || sig[0] > 1 || sig[66] > 1) return false;
  // The hash may reach 2^528: fold the bits at and above 2^521 with
  // 2^521 = (2^521 - n) mod n, then subtract n once.
  uint32_t e[17], c[17], t[17];
  Load<17>(hash, 66, e);
  SubBorrow<17>(c, kP521P, kP521N);  // p - n = 2^521 - 1 - n
  uint64_t carry = 1;
  for (int i = 0; i < 17; i++) {
    carry += c[i];
    c[i] = uint32_t(carry);
    carry >>= 32;
  }
  uint32_t h = e[16] >> 9;
  e[16] &= 0x1FF;
  memset(t, 0, sizeof t);
  uint64_t acc = 0;
  for (int i = 0; i < 17; i++) {
    acc += uint64_t(e[i]) + uint64_t(c[i]) * h;
    t[i] = uint32_t(acc);
    acc >>= 32;
  }
  CondSub<17>(t, kP521N);
  return kOps521.Verify(key, t, sig);
}

}  // namespace zulvar
