/*
 * Seals and opens single TLS records with AES-GCM or ChaCha20-Poly1305. For TLS 1.3, Seal13 builds
 * a whole record with its header and Open13 checks and strips one; for TLS 1.2 the GCM pair
 * handles only the fragment after the header and binds type, version and length through the
 * additional data. The public functions choose the cipher, and AeadSeal and AeadOpen dispatch on
 * it. Nothing is stored between calls: the caller counts the sequence numbers and must never seal
 * two records with the same key and number, as that repeats a nonce.
 */
#include "ZClasses/Tls/ZTlsRecord.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Crypto/ZAesGcm.h"
#include "ZClasses/Crypto/ZChaCha20Poly1305.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

enum class Aead { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

constexpr int kNonceLength = 12;
constexpr int kTls12AadLength = 13;
// The smallest record: header, one inner type byte, the tag.
constexpr int kTls13MinLengthField = 1 + kTlsAeadTagLength;  // 17

void AeadSeal(Aead aead, const uint8_t* key, const uint8_t* nonce, const uint8_t* aad,
              int aadLength, const uint8_t* in, int length, uint8_t* out, uint8_t* tag) {
  switch (aead) {
    case Aead::kAes128Gcm: Aes128GcmSeal(key, nonce, aad, aadLength, in, length, out, tag); break;
    case Aead::kAes256Gcm: Aes256GcmSeal(key, nonce, aad, aadLength, in, length, out, tag); break;
    case Aead::kChaCha20Poly1305:
      ChaCha20Poly1305Seal(key, nonce, aad, aadLength, in, length, out, tag);
      break;
  }
}

bool AeadOpen(Aead aead, const uint8_t* key, const uint8_t* nonce, const uint8_t* aad,
              int aadLength, const uint8_t* in, int length, const uint8_t* tag, uint8_t* out) {
  switch (aead) {
    case Aead::kAes128Gcm: return Aes128GcmOpen(key, nonce, aad, aadLength, in, length, tag, out);
    case Aead::kAes256Gcm: return Aes256GcmOpen(key, nonce, aad, aadLength, in, length, tag, out);
    case Aead::kChaCha20Poly1305:
      return ChaCha20Poly1305Open(key, nonce, aad, aadLength, in, length, tag, out);
  }
  return false;
}

// On false *aead stays unset, so callers must test the result before using it.
bool AesKind(int keyLength, Aead* aead) {
  if (keyLength == 16) *aead = Aead::kAes128Gcm;
  else if (keyLength == 32) *aead = Aead::kAes256Gcm;
  else return false;
  return true;
}

// out must hold length + 22 bytes: 5 of header, the data, the type byte and the 16-byte tag. For
// 100 bytes of data inner is 101, the length field 117 (00 75) and the record 122 bytes.
bool Seal13(Aead aead, const uint8_t* key, const uint8_t* iv, uint64_t sequence, uint8_t type,
            const uint8_t* data, size_t length, uint8_t* out, size_t* outRecordLength) {
  if (!key || !iv || !out || length > kTlsMaxPlaintext || (length > 0 && !data)) return false;
  // The inner plaintext is built in place after the header and encrypted
  // there; data may already sit at that spot, hence memmove.
  uint8_t* body = out + kTlsRecordHeaderLength;
  if (length > 0) std::memmove(body, data, length);
  body[length] = type;
  int inner = static_cast<int>(length) + 1;
  int lengthField = inner + kTlsAeadTagLength;
  // The header is written after the move, since data may overlap it, and before sealing, since it
  // is the additional data. The outer type is fixed; the real one travels encrypted as the last
  // inner byte.
  out[0] = kTlsContentApplicationData;
  out[1] = uint8_t(kTlsLegacyRecordVersion >> 8);
  out[2] = uint8_t(kTlsLegacyRecordVersion);
  out[3] = uint8_t(lengthField >> 8);
  out[4] = uint8_t(lengthField);
  uint8_t nonce[kNonceLength];
  Tls13RecordNonce(iv, sequence, nonce);
  AeadSeal(aead, key, nonce, out, kTlsRecordHeaderLength, body, inner, body, body + inner);
  SecureZero(nonce, sizeof nonce);
  if (outRecordLength) *outRecordLength = static_cast<size_t>(kTlsRecordHeaderLength + lengthField);
  return true;
}

bool Refused(ZTlsOpenRefusal* why, ZTlsOpenRefusal cause) {
  if (why) *why = cause;
  return false;
}

// Checks the framing, decrypts into a scratch buffer, finds the real content type and only then
// copies to out. On a refusal out, *outLength and *outType stay untouched, and *why, if given,
// names the cause.
bool Open13(Aead aead, const uint8_t* key, const uint8_t* iv, uint64_t sequence,
            const uint8_t* record, size_t recordLength, uint8_t* out, size_t* outLength,
            uint8_t* outType, ZTlsOpenRefusal* why) {
  if (why) *why = ZTlsOpenRefusal::kNone;
  if (!key || !iv || !record || !out || !outLength || !outType) return Refused(why, ZTlsOpenRefusal::kMalformed);
  // At least 22 bytes are required, which also makes the header reads below valid.
  if (recordLength <= kTlsRecordHeaderLength + kTls13MinLengthField - 1)
    return Refused(why, ZTlsOpenRefusal::kMalformed);
  if (record[0] != kTlsContentApplicationData) return Refused(why, ZTlsOpenRefusal::kMalformed);
  int lengthField = record[3] << 8 | record[4];
  if (lengthField < kTls13MinLengthField || lengthField > kTls13MaxCiphertext)
    return Refused(why, ZTlsOpenRefusal::kMalformed);
  if (recordLength != static_cast<size_t>(kTlsRecordHeaderLength + lengthField))
    return Refused(why, ZTlsOpenRefusal::kMalformed);
  int inner = lengthField - kTlsAeadTagLength;
  // Decryption goes to scratch memory because the inner text is longer than the content, and
  // because nothing may reach out before the tag and the type have been accepted.
  uint8_t* plain = static_cast<uint8_t*>(ZAlloc(size_t(inner)));
  if (!plain) return Refused(why, ZTlsOpenRefusal::kResources);
  uint8_t nonce[kNonceLength];
  Tls13RecordNonce(iv, sequence, nonce);
  const uint8_t* body = record + kTlsRecordHeaderLength;
  ZTlsOpenRefusal cause = ZTlsOpenRefusal::kNone;
  if (!AeadOpen(aead, key, nonce, record, kTlsRecordHeaderLength, body, inner, body + inner, plain))
    cause = ZTlsOpenRefusal::kAuthentication;
  SecureZero(nonce, sizeof nonce);
  if (cause == ZTlsOpenRefusal::kNone) {
    // The content type is the last non-zero byte; zeros after it are padding.
    int end = inner;
    while (end > 0 && plain[end - 1] == 0) end--;
    // Example: inner bytes 68 69 16 00 00 (hex) give end = 3, type 0x16 (handshake) and content =
    // 2. An all-zero text gives end = 0 and content = -1, so that case must be tested first below.
    const uint8_t type = end > 0 ? plain[end - 1] : 0;
    const int content = end - 1;
    if (end == 0) {
      cause = ZTlsOpenRefusal::kNoContentType;
    } else if (content > kTlsMaxPlaintext) {
      cause = ZTlsOpenRefusal::kOverflow;
    } else if (type != kTlsContentAlert && type != kTlsContentHandshake && type != kTlsContentApplicationData) {
      cause = ZTlsOpenRefusal::kContentType;
    } else {
      if (content > 0) std::memcpy(out, plain, size_t(content));
      *outLength = static_cast<size_t>(content);
      *outType = type;
    }
  }
  // The whole buffer is wiped before it is freed, on success and refusal alike.
  SecureZero(plain, size_t(inner));
  ZFree(plain);
  return cause == ZTlsOpenRefusal::kNone || Refused(why, cause);
}

// The 4-byte salt is fixed for the key and the 8 explicit bytes travel in the record; together
// they fill the 12-byte nonce.
void Tls12Nonce(const uint8_t* salt, const uint8_t* explicitNonce, uint8_t* nonce) {
  std::memcpy(nonce, salt, kTls12ImplicitSaltLength);
  std::memcpy(nonce + kTls12ImplicitSaltLength, explicitNonce, kTls12ExplicitNonceLength);
}

// The layout is sequence number (8), type (1), version (2) and length (2), 13 bytes in all. The
// length is that of the plaintext, without nonce and tag; both ends must use the same one or the
// tag check fails.
void Tls12Aad(uint64_t sequence, uint8_t type, uint16_t version, int length, uint8_t* aad) {
  StoreBe64(aad, sequence);
  aad[8] = type;
  aad[9] = uint8_t(version >> 8);
  aad[10] = uint8_t(version);
  aad[11] = uint8_t(length >> 8);
  aad[12] = uint8_t(length);
}

}  // namespace

// XORs the sequence number, big-endian, into the last 8 bytes of the IV; the first 4 stay as they
// are. For sequence 0x0102, byte 11 is XORed with 02 and byte 10 with 01. memmove lets iv12 and
// out12 be the same buffer.
void Tls13RecordNonce(const uint8_t* iv12, uint64_t sequence, uint8_t* out12) {
  if (!iv12 || !out12) return;
  std::memmove(out12, iv12, kNonceLength);
  for (int i = 0; i < 8; i++) out12[kNonceLength - 1 - i] ^= uint8_t(sequence >> (8 * i));
}

// The fixed-cipher functions take no key length, so key must point to as many bytes as the cipher
// needs: 16 for AES-128, 32 for the other two.
bool Tls13SealRecordAes128Gcm(const uint8_t* key, const uint8_t* iv, uint64_t seq, uint8_t type,
                              const uint8_t* data, size_t length, uint8_t* out, size_t* outLength) {
  return Seal13(Aead::kAes128Gcm, key, iv, seq, type, data, length, out, outLength);
}
bool Tls13SealRecordAes256Gcm(const uint8_t* key, const uint8_t* iv, uint64_t seq, uint8_t type,
                              const uint8_t* data, size_t length, uint8_t* out, size_t* outLength) {
  return Seal13(Aead::kAes256Gcm, key, iv, seq, type, data, length, out, outLength);
}
bool Tls13SealRecordChaCha20Poly1305(const uint8_t* key, const uint8_t* iv, uint64_t seq,
                                     uint8_t type, const uint8_t* data, size_t length, uint8_t* out,
                                     size_t* outLength) {
  return Seal13(Aead::kChaCha20Poly1305, key, iv, seq, type, data, length, out, outLength);
}
bool Tls13SealRecordAesGcm(int keyLength, const uint8_t* key, const uint8_t* iv, uint64_t seq,
                           uint8_t type, const uint8_t* data, size_t length, uint8_t* out,
                           size_t* outLength) {
  Aead aead;
  return AesKind(keyLength, &aead) && Seal13(aead, key, iv, seq, type, data, length, out, outLength);
}

bool Tls13OpenRecordAes128Gcm(const uint8_t* key, const uint8_t* iv, uint64_t seq,
                              const uint8_t* record, size_t recordLength, uint8_t* out,
                              size_t* outLength, uint8_t* outType, ZTlsOpenRefusal* why) {
  return Open13(Aead::kAes128Gcm, key, iv, seq, record, recordLength, out, outLength, outType, why);
}
bool Tls13OpenRecordAes256Gcm(const uint8_t* key, const uint8_t* iv, uint64_t seq,
                              const uint8_t* record, size_t recordLength, uint8_t* out,
                              size_t* outLength, uint8_t* outType, ZTlsOpenRefusal* why) {
  return Open13(Aead::kAes256Gcm, key, iv, seq, record, recordLength, out, outLength, outType, why);
}
bool Tls13OpenRecordChaCha20Poly1305(const uint8_t* key, const uint8_t* iv, uint64_t seq,
                                     const uint8_t* record, size_t recordLength, uint8_t* out,
                                     size_t* outLength, uint8_t* outType, ZTlsOpenRefusal* why) {
  return Open13(Aead::kChaCha20Poly1305, key, iv, seq, record, recordLength, out, outLength,
                outType, why);
}
bool Tls13OpenRecordAesGcm(int keyLength, const uint8_t* key, const uint8_t* iv, uint64_t seq,
                           const uint8_t* record, size_t recordLength, uint8_t* out, size_t* outLength,
                           uint8_t* outType, ZTlsOpenRefusal* why) {
  Aead aead;
  if (!AesKind(keyLength, &aead)) return Refused(why, ZTlsOpenRefusal::kMalformed);
  return Open13(aead, key, iv, seq, record, recordLength, out, outLength, outType, why);
}

// Writes the 8-byte explicit nonce, the ciphertext and the 16-byte tag, so 100 bytes of data give
// 124. No record header is written; out must hold length + 24 bytes.
int32_t Tls12SealRecordGcm(const uint8_t* key, int keyLength, const uint8_t* salt,
                           uint64_t sequence, uint8_t type, uint16_t version, const uint8_t* data,
                           size_t length, uint8_t* out) {
  Aead aead;
  if (!AesKind(keyLength, &aead) || !key || !salt || !out || length > kTlsMaxPlaintext ||
      (length > 0 && !data))
    return -1;
  uint8_t aad[kTls12AadLength], nonce[kNonceLength];
  Tls12Aad(sequence, type, version, static_cast<int>(length), aad);
  // data may sit where the ciphertext goes: move it before the explicit
  // nonce overwrites the front of out.
  uint8_t* body = out + kTls12ExplicitNonceLength;
  if (length > 0) std::memmove(body, data, length);
  // The sequence number doubles as the explicit nonce, so nonces differ for as long as sequence
  // numbers do not repeat under one key.
  StoreBe64(out, sequence);
  Tls12Nonce(salt, out, nonce);
  AeadSeal(aead, key, nonce, aad, kTls12AadLength, body, static_cast<int>(length), body, body + length);
  SecureZero(nonce, sizeof nonce);
  return static_cast<int32_t>(length) + kTls12GcmOverhead;
}

int32_t Tls12SealRecordAes128Gcm(const uint8_t* key, const uint8_t* salt, uint64_t sequence,
                                 uint8_t type, uint16_t version, const uint8_t* data, size_t length,
                                 uint8_t* out) {
  return Tls12SealRecordGcm(key, 16, salt, sequence, type, version, data, length, out);
}

// Takes the fragment without its header and returns the plaintext length. Zero is a valid result
// for an empty record, so failure must be tested as a negative value.
int32_t Tls12OpenRecordGcm(const uint8_t* key, int keyLength, const uint8_t* salt,
                           uint64_t sequence, uint8_t type, uint16_t version,
                           const uint8_t* fragment, size_t fragmentLength, uint8_t* out,
                           size_t outCapacity) {
  Aead aead;
  if (!key || !salt || !fragment || !out || !AesKind(keyLength, &aead)) return -1;
  // Guards the unsigned subtraction below, which would otherwise wrap to a huge length.
  if (fragmentLength < kTls12GcmOverhead) return -1;
  size_t length = fragmentLength - kTls12GcmOverhead;
  if (length > kTlsMaxPlaintext || length > outCapacity) return -1;
  uint8_t aad[kTls12AadLength], nonce[kNonceLength];
  Tls12Aad(sequence, type, version, static_cast<int>(length), aad);
  // The nonce comes from the fragment, as the peer may choose it in another way than by counting.
  // The expected sequence number still takes effect through the additional data, so a replayed or
  // reordered record fails.
  Tls12Nonce(salt, fragment, nonce);
  const uint8_t* body = fragment + kTls12ExplicitNonceLength;
  bool ok = AeadOpen(aead, key, nonce, aad, kTls12AadLength, body, static_cast<int>(length), body + length, out);
  SecureZero(nonce, sizeof nonce);
  return ok ? static_cast<int32_t>(length) : -1;
}

}  // namespace zulvar
