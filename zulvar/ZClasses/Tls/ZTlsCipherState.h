// One direction's record protection: the suite dispatch, the key, the IV and
// the sequence number in one place, sealing and opening whole records.
//
// TLS 1.3 states are made from a traffic secret, which they keep so that a
// KeyUpdate (Rotate) can move them on; TLS 1.2 states hold an AES-GCM key and
// the 4-byte implicit IV. Every secret is wiped by Wipe and the destructor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Tls/ZTlsKeySchedule.h"
#include "ZClasses/Tls/ZTlsRecord.h"

namespace zulvar {

class ZTlsCipherState {
 public:
  ZTlsCipherState() = default;
  ~ZTlsCipherState() { Wipe(); }
  ZTlsCipherState(const ZTlsCipherState&) = delete;
  ZTlsCipherState& operator=(const ZTlsCipherState&) = delete;

  // TLS 1.3: key and IV of the traffic secret (the suite's hash length) for
  // one of the three suites; sequence 0. False (state wiped) otherwise.
  bool Set13(uint16_t suite, const uint8_t* trafficSecret);
  // TLS 1.2 AES-GCM: key (16 or 32 bytes), implicit IV, first sequence.
  bool Set12(int keyLength, const uint8_t* key, const uint8_t* iv4, uint64_t sequence);
  // KeyUpdate (TLS 1.3): the next traffic secret, its key and IV; sequence 0.
  bool Rotate();

  // Seals one record of type (header included) into out, which needs room
  // for length + 22 (TLS 1.3) or + 29 (TLS 1.2) bytes; *outLength gets its
  // size. False when unset, when the sequence is exhausted or the arguments
  // are refused; the sequence moves on only on success.
  bool Seal(uint8_t type, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength);
  // Opens one whole record (header included) into out (room for 16384
  // bytes, TLS 1.2: outCapacity); the content's length and type (TLS 1.3:
  // the inner type; TLS 1.2: the header's). False on a failed
  // authentication or a refused record, why (may be null) naming the cause
  // (TLS 1.2: kMalformed or kAuthentication); the sequence moves on only on
  // success.
  bool Open(const uint8_t* record, size_t recordLength, uint8_t* out, size_t outCapacity,
            size_t* outLength, uint8_t* outType, ZTlsOpenRefusal* why = nullptr);

  bool IsSet() const { return kind_ != Kind::kNone; }
  uint16_t Suite() const { return suite_; }
  int KeyLength() const { return keyLength_; }
  uint64_t Sequence() const { return sequence_; }
  const uint8_t* Key() const { return key_; }
  const uint8_t* Iv() const { return iv_; }
  // The TLS 1.3 traffic secret (the hash length's bytes).
  const uint8_t* Secret() const { return secret_; }
  int SecretLength() const { return digest_ ? digest_->length : 0; }
  void Wipe();

 private:
  enum class Kind : uint8_t { kNone, kTls13, kTls12 };
  Kind kind_ = Kind::kNone;
  uint16_t suite_ = 0;
  int keyLength_ = 0;
  const ZTlsDigest* digest_ = nullptr;
  uint8_t key_[32] = {};
  uint8_t iv_[12] = {};
  uint8_t secret_[48] = {};
  uint64_t sequence_ = 0;
};

}  // namespace zulvar
