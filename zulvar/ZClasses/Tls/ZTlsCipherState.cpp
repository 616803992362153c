/*
 * Holds the keys for one direction of record protection and seals or opens records with them.
 * Set13 or Set12 must succeed first; until then kind_ is kNone and both Seal and Open refuse. The
 * kind chosen there selects the record routines, and the sequence number moves on by one for each
 * record that succeeds. Rotate replaces TLS 1.3 keys in place, which is why the traffic secret is
 * kept beside them.
 */
#include "ZClasses/Tls/ZTlsCipherState.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Tls/ZTls12.h"
#include "ZClasses/Tls/ZTlsBytes.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsRecord.h"

namespace zulvar {

void ZTlsCipherState::Wipe() {
  SecureZero(key_, sizeof key_);
  SecureZero(iv_, sizeof iv_);
  SecureZero(secret_, sizeof secret_);
  kind_ = Kind::kNone;
  suite_ = 0;
  keyLength_ = 0;
  digest_ = nullptr;
  sequence_ = 0;
}

bool ZTlsCipherState::Set13(uint16_t suite, const uint8_t* trafficSecret) {
  // Wiping first means a refused call also drops the previous keys. The secret passed in must
  // therefore not be this object's own.
  Wipe();
  if (!trafficSecret) return false;
  switch (suite) {
    case kTlsSuiteAes128GcmSha256: keyLength_ = 16; digest_ = &kTlsDigestSha256; break;
    case kTlsSuiteAes256GcmSha384: keyLength_ = 32; digest_ = &kTlsDigestSha384; break;
    case kTlsSuiteChaCha20Poly1305Sha256: keyLength_ = 32; digest_ = &kTlsDigestSha256; break;
    default: return false;
  }
  suite_ = suite;
  memcpy(secret_, trafficSecret, static_cast<size_t>(digest_->length));
  if (!digest_->trafficKeyIv(secret_, keyLength_, key_, iv_)) {
    Wipe();
    return false;
  }
  // Set only once the key and IV exist, so a half-built state is never usable.
  kind_ = Kind::kTls13;
  return true;
}

// The starting sequence comes from the caller, because records may already have been counted under
// these keys. No secret is stored, so Rotate refuses this kind.
bool ZTlsCipherState::Set12(int keyLength, const uint8_t* key, const uint8_t* iv4,
                            uint64_t sequence) {
  Wipe();
  if (!key || !iv4 || (keyLength != 16 && keyLength != 32)) return false;
  keyLength_ = keyLength;
  memcpy(key_, key, static_cast<size_t>(keyLength));
  memcpy(iv_, iv4, kTls12ImplicitIvLength);
  sequence_ = sequence;
  kind_ = Kind::kTls12;
  return true;
}

bool ZTlsCipherState::Rotate() {
  if (kind_ != Kind::kTls13) return false;
  // Holds the longer of the two digests, 48 bytes for SHA-384; SHA-256 fills only 32.
  uint8_t next[48];
  bool ok = digest_->nextTrafficSecret(secret_, next);
  if (ok) {
    memcpy(secret_, next, static_cast<size_t>(digest_->length));
    ok = digest_->trafficKeyIv(secret_, keyLength_, key_, iv_);
  }
  SecureZero(next, sizeof next);
  // The secret may already have been replaced when key derivation fails, so the state is wiped
  // rather than left with a secret and keys that do not match.
  if (!ok) {
    Wipe();
    return false;
  }
  // New keys start a new count; the peer restarts at zero as well.
  sequence_ = 0;
  return true;
}

bool ZTlsCipherState::Seal(uint8_t type, const uint8_t* data, size_t length, uint8_t* out,
                           size_t* outLength) {
  // The sequence number feeds the nonce, and a nonce must not repeat under one key, so sealing
  // stops once the sequence is no longer usable.
  if (!out || !outLength || !TlsSequenceUsable(sequence_)) return false;
  if (kind_ == Kind::kTls13) {
    bool ok = suite_ == kTlsSuiteChaCha20Poly1305Sha256
                  ? Tls13SealRecordChaCha20Poly1305(key_, iv_, sequence_, type, data, length, out,
                                                    outLength)
                  : Tls13SealRecordAesGcm(keyLength_, key_, iv_, sequence_, type, data, length,
                                          out, outLength);
    if (!ok) return false;
  } else if (kind_ == Kind::kTls12) {
    // The fragment is sealed past the space for the header, which is filled in afterwards because
    // its length field needs n. With 100 bytes of data the GCM fragment adds an 8-byte nonce and a
    // 16-byte tag: n is 124 and the record 129.
    int n = Tls12SealRecordGcm(key_, keyLength_, iv_, sequence_, type, kTlsLegacyRecordVersion,
                               data, length, out + kTlsRecordHeaderLength);
    if (n < 0) return false;
    out[0] = type;
    out[1] = 0x03;
    out[2] = 0x03;
    tlsbytes::Put16(out + 3, static_cast<uint32_t>(n));
    *outLength = static_cast<size_t>(n) + kTlsRecordHeaderLength;
  } else {
    return false;
  }
  sequence_++;
  return true;
}

bool ZTlsCipherState::Open(const uint8_t* record, size_t recordLength, uint8_t* out,
                           size_t outCapacity, size_t* outLength, uint8_t* outType, ZTlsOpenRefusal* why) {
  // Preset so that the plain returns below already carry a reason.
  if (why) *why = ZTlsOpenRefusal::kMalformed;
  if (!record || !out || !outLength || !outType || !TlsSequenceUsable(sequence_)) return false;
  if (kind_ == Kind::kTls13) {
    bool ok = suite_ == kTlsSuiteChaCha20Poly1305Sha256
                  ? Tls13OpenRecordChaCha20Poly1305(key_, iv_, sequence_, record, recordLength,
                                                    out, outLength, outType, why)
                  : Tls13OpenRecordAesGcm(keyLength_, key_, iv_, sequence_, record, recordLength,
                                          out, outLength, outType, why);
    if (!ok) return false;
  } else if (kind_ == Kind::kTls12) {
    // Also keeps the unsigned subtraction below from wrapping on a short record.
    if (recordLength < kTlsRecordHeaderLength + kTls12GcmOverhead) return false;
    // The GCM fragment's plaintext length is known before decryption.
    if (recordLength - kTlsRecordHeaderLength - kTls12GcmOverhead > kTlsMaxPlaintext) {
      if (why) *why = ZTlsOpenRefusal::kOverflow;
      return false;
    }
    int n = Tls12OpenRecordGcm(key_, keyLength_, iv_, sequence_, record[0],
                               kTlsLegacyRecordVersion, record + kTlsRecordHeaderLength,
                               recordLength - kTlsRecordHeaderLength, out, outCapacity);
    if (n < 0) {
      if (why) *why = ZTlsOpenRefusal::kAuthentication;
      return false;
    }
    *outLength = static_cast<size_t>(n);
    *outType = record[0];
  } else {
    return false;
  }
  if (why) *why = ZTlsOpenRefusal::kNone;
  // Reached only on success, so a refused record leaves the sequence where it was.
  sequence_++;
  return true;
}

}  // namespace zulvar
