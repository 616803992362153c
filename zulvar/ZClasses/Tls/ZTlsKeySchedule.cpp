/*
 * Derives the TLS 1.3 secrets from one another with HMAC-based extract and expand steps, written
 * once as templates over a MAC type M that supplies the hash. NextStage leads from the early to
 * the handshake to the master secret, while ExpandLabel branches off traffic secrets, keys, IVs,
 * Finished values and ticket PSKs. The exported functions bind the templates to SHA-256 or
 * SHA-384, and two constant tables gather each set for callers that pick the hash at run time. No
 * state is kept between calls, so the caller stores each stage's output and passes it to the next.
 */
#include "ZClasses/Tls/ZTlsKeySchedule.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Tls/ZTlsHmac.h"

namespace zulvar {

namespace {

constexpr char kLabelPrefix[] = "tls13 ";
constexpr int kLabelPrefixLength = 6;
// 2-byte length, label length byte, prefix, label, context length byte, context.
constexpr int kMaxHkdfLabel = 2 + 1 + kLabelPrefixLength + kHkdfMaxLabelLength + 1 +
                              kHkdfMaxContextLength;  // 514

// The unnamed first parameter only selects the overload, so a template can write EmptyHash(M(),
// out) and get its own hash.
void EmptyHash(tlshmac::Sha256Mac, uint8_t* out) { Sha256(nullptr, 0, out); }
void EmptyHash(tlshmac::Sha384Mac, uint8_t* out) { Sha384EmptyDigest(out); }

// Label length in bytes, or -1 when it is not 1..249 (never reads past 250).
int LabelLength(const char* label) {
  if (!label) return -1;
  int n = 0;
  while (n <= kHkdfMaxLabelLength && label[n] != '\0') n++;
  return (n >= 1 && n <= kHkdfMaxLabelLength) ? n : -1;
}

template <class M>
void Extract(const uint8_t* salt, int saltLength, const uint8_t* ikm, int ikmLength, uint8_t* out) {
  if (!out) return;
  uint8_t zeros[M::kLength] = {};
  if (!salt || saltLength <= 0) {
    salt = zeros;
    saltLength = M::kLength;
  }
  // A null IKM drops its length too, so M::Once is not told to read bytes through a null pointer.
  if (!ikm || ikmLength < 0) ikmLength = 0;
  M::Once(salt, saltLength, ikm, ikmLength, out);
  SecureZero(zeros, sizeof zeros);
}

template <class M>
int32_t Expand(const uint8_t* prk, const uint8_t* info, int infoLength, uint8_t* out,
               int outLength) {
  constexpr int L = M::kLength;
  // The block counter is a single byte, which caps the output at 255 blocks. A length outside the
  // range returns before any write, because it cannot be used as the size to clear.
  if (!out || outLength < 1 || outLength > 255 * L) return 0;
  if (!info || infoLength < 0) infoLength = 0;
  if (!prk || infoLength > kHkdfMaxInfoLength) {
    std::memset(out, 0, size_t(outLength));
    return 0;
  }
  typename M::Context keyed, block;
  // The key is absorbed once into keyed, and each block starts from a copy of that state instead
  // of repeating the key setup.
  M::Init(&keyed, prk, L);
  uint8_t t[L];
  int produced = 0;
  // With L = 32 and outLength = 80 the loop runs three times and takes 32, 32 and 16 bytes. The
  // length check above keeps i at 255 or less, so the counter byte cannot wrap.
  for (int i = 1; produced < outLength; i++) {
    block = keyed;
    if (i > 1) M::Update(&block, t, L);
    M::Update(&block, info, infoLength);
    uint8_t counter = uint8_t(i);
    M::Update(&block, &counter, 1);
    M::Final(&block, t);
    int take = outLength - produced < L ? outLength - produced : L;
    std::memcpy(out + produced, t, size_t(take));
    produced += take;
  }
  M::Clear(&block);
  M::Clear(&keyed);
  SecureZero(t, sizeof t);
  return outLength;
}

// Serialises the label structure into info and expands with it. For the label "key", no context
// and 16 bytes of output, info is 00 10, 09, "tls13 key", 00: 13 bytes in all.
template <class M>
int32_t ExpandLabel(const uint8_t* secret, const char* label, const uint8_t* context,
                    int contextLength, uint8_t* out, int outLength) {
  if (!out || outLength < 1 || outLength > 255 * M::kLength) return 0;
  int labelLength = LabelLength(label);
  // These limits keep both length bytes within 255 and info within its 514 bytes, so they must be
  // checked before anything is copied.
  if (labelLength < 0 || contextLength < 0 || contextLength > kHkdfMaxContextLength ||
      (contextLength > 0 && !context)) {
    std::memset(out, 0, size_t(outLength));
    return 0;
  }
  uint8_t info[kMaxHkdfLabel];
  int n = 0;
  info[n++] = uint8_t(outLength >> 8);
  info[n++] = uint8_t(outLength);
  info[n++] = uint8_t(kLabelPrefixLength + labelLength);
  std::memcpy(info + n, kLabelPrefix, kLabelPrefixLength);
  n += kLabelPrefixLength;
  std::memcpy(info + n, label, size_t(labelLength));
  n += labelLength;
  info[n++] = uint8_t(contextLength);
  if (contextLength > 0) std::memcpy(info + n, context, size_t(contextLength));
  n += contextLength;
  int32_t r = Expand<M>(secret, info, n, out, outLength);
  SecureZero(info, sizeof info);
  return r;
}

// The context goes in as given: a caller that needs a transcript hash must have computed it
// already. Its length is not tied to L here.
template <class M>
bool DeriveSecret(const uint8_t* secret, const char* label, const uint8_t* context,
                  int contextLength, uint8_t* out) {
  if (!out) return false;
  if (!secret || !label || contextLength < 0 || (contextLength > 0 && !context)) {
    std::memset(out, 0, M::kLength);
    return false;
  }
  return ExpandLabel<M>(secret, label, context, contextLength, out, M::kLength) == M::kLength;
}

// Expand-Label(secret, label, H(empty), L): "res binder" and "derived".
template <class M>
bool DeriveWithEmptyHash(const uint8_t* secret, const char* label, uint8_t* out) {
  uint8_t empty[M::kLength];
  EmptyHash(M(), empty);
  bool ok = DeriveSecret<M>(secret, label, empty, M::kLength, out);
  SecureZero(empty, sizeof empty);
  return ok;
}

// The PSK takes the message position of Extract. The zero block is filled in here because Extract
// would treat a null PSK as an empty message, which is a different HMAC input from L zero bytes.
template <class M>
void EarlySecret(const uint8_t* psk, int pskLength, uint8_t* out) {
  if (!out) return;
  uint8_t zeros[M::kLength] = {};
  if (!psk || pskLength <= 0) {
    psk = zeros;
    pskLength = M::kLength;
  }
  Extract<M>(nullptr, 0, psk, pskLength, out);
  SecureZero(zeros, sizeof zeros);
}

// Extract(Expand-Label(secret, "derived", H(empty), L), ikm).
template <class M>
void NextStage(const uint8_t* secret, const uint8_t* ikm, int ikmLength, uint8_t* out) {
  if (!out || !secret) return;
  // The salt is a one-way function of the previous secret, and the new input is mixed in under it.
  // If it cannot be derived, out is cleared so that no stale bytes pass for a secret.
  uint8_t salt[M::kLength];
  if (DeriveWithEmptyHash<M>(secret, "derived", salt))
    Extract<M>(salt, M::kLength, ikm, ikmLength, out);
  else
    std::memset(out, 0, M::kLength);
  SecureZero(salt, sizeof salt);
}

template <class M>
void HandshakeSecret(const uint8_t* early, const uint8_t* shared, int sharedLength, uint8_t* out) {
  // Without this check a null shared secret would reach Extract, count as empty input and still
  // yield a plausible handshake secret.
  if (!shared) return;
  NextStage<M>(early, shared, sharedLength, out);
}

template <class M>
void MasterSecret(const uint8_t* handshake, uint8_t* out) {
  // The zeros are passed explicitly, since a null IKM would mean an empty message and not L zero
  // bytes.
  uint8_t zeros[M::kLength] = {};
  NextStage<M>(handshake, zeros, M::kLength, out);
}

template <class M>
bool FinishedKey(const uint8_t* base, uint8_t* out) {
  if (!out) return false;
  if (!base) {
    std::memset(out, 0, M::kLength);
    return false;
  }
  return ExpandLabel<M>(base, "finished", nullptr, 0, out, M::kLength) == M::kLength;
}

// Works in two steps: the finished key is expanded from the base secret, then used as the HMAC key
// over the transcript hash. A null hash skips the first step and leaves key unset, so key may be
// read only when ok is true.
template <class M>
bool ComputeFinished(const uint8_t* base, const uint8_t* hash, uint8_t* out) {
  if (!out) return false;
  uint8_t key[M::kLength];
  bool ok = hash && FinishedKey<M>(base, key);
  if (ok)
    M::Once(key, M::kLength, hash, M::kLength, out);
  else
    std::memset(out, 0, M::kLength);
  SecureZero(key, sizeof key);
  return ok;
}

// The length is checked first because the comparison reads L bytes from received. A null base or
// hash makes ComputeFinished fail, so its zeroed result is never compared and cannot match a
// received block of zeros.
template <class M>
bool VerifyFinished(const uint8_t* base, const uint8_t* hash, const uint8_t* received,
                    int receivedLength) {
  if (!received || receivedLength != M::kLength) return false;
  uint8_t expected[M::kLength];
  bool ok = ComputeFinished<M>(base, hash, expected) &&
            ConstantTimeEqual(expected, received, M::kLength);
  // Wiped on a mismatch as well: expected is the value that would have been accepted.
  SecureZero(expected, sizeof expected);
  return ok;
}

// Key and IV are separate expansions of the same secret, told apart by their labels. If either
// expansion fails, both buffers are cleared, so a caller never holds a key without its IV.
template <class M>
bool TrafficKeyIv(const uint8_t* secret, int keyLength, uint8_t* key, uint8_t* iv) {
  if (!secret || !key || !iv || keyLength < 1 || keyLength > 255 * M::kLength) return false;
  bool ok = ExpandLabel<M>(secret, "key", nullptr, 0, key, keyLength) == keyLength &&
            ExpandLabel<M>(secret, "iv", nullptr, 0, iv, kTls13IvLength) == kTls13IvLength;
  if (!ok) {
    SecureZero(key, size_t(keyLength));
    SecureZero(iv, kTls13IvLength);
  }
  return ok;
}

// One labelled expansion with an empty context, used to step a traffic secret forward. The step is
// one-way, so the new secret does not reveal the old one.
template <class M>
bool ExpandEmpty(const uint8_t* secret, const char* label, uint8_t* out) {
  if (!out) return false;
  if (!secret) {
    std::memset(out, 0, M::kLength);
    return false;
  }
  return ExpandLabel<M>(secret, label, nullptr, 0, out, M::kLength) == M::kLength;
}

template <class M>
bool Binder(const uint8_t* binderKey, const uint8_t* hash, uint8_t* out) {
  // The binder is a Finished value computed from the binder key.
  return ComputeFinished<M>(binderKey, hash, out);
}

// The nonce is the context itself, not hashed first, so its length must fit the one-byte context
// field. Different nonces give each ticket its own PSK from the same resumption secret.
template <class M>
bool TicketPsk(const uint8_t* rms, const uint8_t* nonce, int nonceLength, uint8_t* out) {
  if (!out) return false;
  if (!rms || nonceLength < 0 || nonceLength > kHkdfMaxContextLength ||
      (nonceLength > 0 && !nonce)) {
    std::memset(out, 0, M::kLength);
    return false;
  }
  return ExpandLabel<M>(rms, "resumption", nonce, nonceLength, out, M::kLength) == M::kLength;
}

template <class M>
bool ResumptionMaster(const uint8_t* master, const uint8_t* hash, uint8_t* out) {
  if (!out) return false;
  if (!hash) {
    std::memset(out, 0, M::kLength);
    return false;
  }
  return DeriveSecret<M>(master, "res master", hash, M::kLength, out);
}

using S256 = tlshmac::Sha256Mac;
using S384 = tlshmac::Sha384Mac;

}  // namespace

void Sha384EmptyDigest(uint8_t* out48) {
  if (!out48) return;
  uint64_t words[6];
  Sha384Words(nullptr, 0, words);
  Sha512WordsToBytes(words, 6, out48);
}

// These wrappers bind the templates to one hash each, so a change to a template reaches both
// twins.
void HkdfExtractSha256(const uint8_t* s, int sl, const uint8_t* k, int kl, uint8_t* o) { Extract<S256>(s, sl, k, kl, o); }
void HkdfExtractSha384(const uint8_t* s, int sl, const uint8_t* k, int kl, uint8_t* o) { Extract<S384>(s, sl, k, kl, o); }
int32_t HkdfExpandSha256(const uint8_t* p, const uint8_t* i, int il, uint8_t* o, int ol) { return Expand<S256>(p, i, il, o, ol); }
int32_t HkdfExpandSha384(const uint8_t* p, const uint8_t* i, int il, uint8_t* o, int ol) { return Expand<S384>(p, i, il, o, ol); }

int32_t HkdfExpandLabelSha256(const uint8_t* s, const char* l, const uint8_t* c, int cl, uint8_t* o, int ol) {
  return ExpandLabel<S256>(s, l, c, cl, o, ol);
}
int32_t HkdfExpandLabelSha384(const uint8_t* s, const char* l, const uint8_t* c, int cl, uint8_t* o, int ol) {
  return ExpandLabel<S384>(s, l, c, cl, o, ol);
}
bool DeriveSecretSha256(const uint8_t* s, const char* l, const uint8_t* c, int cl, uint8_t* o) { return DeriveSecret<S256>(s, l, c, cl, o); }
bool DeriveSecretSha384(const uint8_t* s, const char* l, const uint8_t* c, int cl, uint8_t* o) { return DeriveSecret<S384>(s, l, c, cl, o); }

void Tls13EarlySecretSha256(const uint8_t* p, int pl, uint8_t* o) { EarlySecret<S256>(p, pl, o); }
void Tls13EarlySecretSha384(const uint8_t* p, int pl, uint8_t* o) { EarlySecret<S384>(p, pl, o); }
bool Tls13BinderKeySha256(const uint8_t* e, uint8_t* o) { return o && DeriveWithEmptyHash<S256>(e, "res binder", o); }
bool Tls13BinderKeySha384(const uint8_t* e, uint8_t* o) { return o && DeriveWithEmptyHash<S384>(e, "res binder", o); }
bool Tls13BinderSha256(const uint8_t* k, const uint8_t* h, uint8_t* o) { return Binder<S256>(k, h, o); }
bool Tls13BinderSha384(const uint8_t* k, const uint8_t* h, uint8_t* o) { return Binder<S384>(k, h, o); }
void Tls13HandshakeSecretSha256(const uint8_t* e, const uint8_t* s, int sl, uint8_t* o) { HandshakeSecret<S256>(e, s, sl, o); }
void Tls13HandshakeSecretSha384(const uint8_t* e, const uint8_t* s, int sl, uint8_t* o) { HandshakeSecret<S384>(e, s, sl, o); }
void Tls13MasterSecretSha256(const uint8_t* h, uint8_t* o) { MasterSecret<S256>(h, o); }
void Tls13MasterSecretSha384(const uint8_t* h, uint8_t* o) { MasterSecret<S384>(h, o); }
bool Tls13TrafficKeyIvSha256(const uint8_t* s, int kl, uint8_t* k, uint8_t* iv) { return TrafficKeyIv<S256>(s, kl, k, iv); }
bool Tls13TrafficKeyIvSha384(const uint8_t* s, int kl, uint8_t* k, uint8_t* iv) { return TrafficKeyIv<S384>(s, kl, k, iv); }
bool Tls13NextTrafficSecretSha256(const uint8_t* s, uint8_t* o) { return ExpandEmpty<S256>(s, "traffic upd", o); }
bool Tls13NextTrafficSecretSha384(const uint8_t* s, uint8_t* o) { return ExpandEmpty<S384>(s, "traffic upd", o); }
bool Tls13FinishedKeySha256(const uint8_t* b, uint8_t* o) { return FinishedKey<S256>(b, o); }
bool Tls13FinishedKeySha384(const uint8_t* b, uint8_t* o) { return FinishedKey<S384>(b, o); }
bool Tls13ComputeFinishedSha256(const uint8_t* b, const uint8_t* h, uint8_t* o) { return ComputeFinished<S256>(b, h, o); }
bool Tls13ComputeFinishedSha384(const uint8_t* b, const uint8_t* h, uint8_t* o) { return ComputeFinished<S384>(b, h, o); }
bool Tls13VerifyFinishedSha256(const uint8_t* b, const uint8_t* h, const uint8_t* r, int rl) { return VerifyFinished<S256>(b, h, r, rl); }
bool Tls13VerifyFinishedSha384(const uint8_t* b, const uint8_t* h, const uint8_t* r, int rl) { return VerifyFinished<S384>(b, h, r, rl); }
bool Tls13ResumptionMasterSha256(const uint8_t* m, const uint8_t* h, uint8_t* o) { return ResumptionMaster<S256>(m, h, o); }
bool Tls13ResumptionMasterSha384(const uint8_t* m, const uint8_t* h, uint8_t* o) { return ResumptionMaster<S384>(m, h, o); }
bool Tls13TicketPskSha256(const uint8_t* r, const uint8_t* n, int nl, uint8_t* o) { return TicketPsk<S256>(r, n, nl, o); }
bool Tls13TicketPskSha384(const uint8_t* r, const uint8_t* n, int nl, uint8_t* o) { return TicketPsk<S384>(r, n, nl, o); }

namespace {

// Feeds the parts in order into one running hash, so the digest equals that of their concatenation
// and the caller needs no joined buffer. A count of 0 gives the hash of the empty message.
void HashPartsSha256(const uint8_t* const* parts, const int* lengths, int count, uint8_t* out) {
  ZSha256Context ctx;
  Sha256Init(&ctx);
  for (int i = 0; i < count; i++)
    if (parts[i] && lengths[i] > 0) Sha256Update(&ctx, parts[i], lengths[i]);
  Sha256Final(&ctx);
  memcpy(out, ctx.state, kTlsSha256Length);
  SecureZero(&ctx, sizeof ctx);
}

// SHA-384 runs on the SHA-512 update and final steps; its own starting values come from
// Sha384Init, and only the first six of the eight state words are output.
void HashPartsSha384(const uint8_t* const* parts, const int* lengths, int count, uint8_t* out) {
  ZSha512Context ctx;
  Sha384Init(&ctx);
  for (int i = 0; i < count; i++)
    if (parts[i] && lengths[i] > 0) Sha512Update(&ctx, parts[i], lengths[i]);
  Sha512Final(&ctx);
  Sha512WordsToBytes(ctx.state, 6, out);
  SecureZero(&ctx, sizeof ctx);
}

}  // namespace

// The entries are positional and must follow the field order of ZTlsDigest. Several fields share a
// function type, such as computeFinished, resumptionMaster and binder, so swapping two of them
// would still compile and yield wrong secrets.
const ZTlsDigest kTlsDigestSha256 = {
    kTlsSha256Length,           HashPartsSha256,
    Tls13EarlySecretSha256,     Tls13HandshakeSecretSha256,
    Tls13MasterSecretSha256,    DeriveSecretSha256,
    Tls13TrafficKeyIvSha256,    Tls13NextTrafficSecretSha256,
    Tls13ComputeFinishedSha256, Tls13VerifyFinishedSha256,
    Tls13ResumptionMasterSha256, Tls13TicketPskSha256,
    Tls13BinderKeySha256,       Tls13BinderSha256,
};

const ZTlsDigest kTlsDigestSha384 = {
    kTlsSha384Length,           HashPartsSha384,
    Tls13EarlySecretSha384,     Tls13HandshakeSecretSha384,
    Tls13MasterSecretSha384,    DeriveSecretSha384,
    Tls13TrafficKeyIvSha384,    Tls13NextTrafficSecretSha384,
    Tls13ComputeFinishedSha384, Tls13VerifyFinishedSha384,
    Tls13ResumptionMasterSha384, Tls13TicketPskSha384,
    Tls13BinderKeySha384,       Tls13BinderSha384,
};

}  // namespace zulvar

