// Protection of single TLS records, without state: the caller keeps keys,
// IVs and per-direction sequence numbers and passes them in per record.
//
// TLS 1.3 record (RFC 8446 section 5), as written and as accepted:
//   1 byte   opaque_type 23 (application_data)
//   2 bytes  legacy_record_version 0x0303 (written; not checked on input)
//   2 bytes  length = inner plaintext length + 16
//   n bytes  AEAD ciphertext of the inner plaintext: content, the content
//            type byte, zero padding (none when sending)
//   16 bytes AEAD tag
// Nonce: the write IV with the sequence number (64-bit big-endian) XORed
// into its last 8 bytes. Additional data: the 5-byte record header.
//
// TLS 1.2 AES-GCM fragment (RFC 5288; the caller writes and reads the
// 5-byte record header):
//   8 bytes  explicit nonce (the sequence number when sending)
//   n bytes  ciphertext
//   16 bytes tag
// Nonce: the 4-byte implicit salt || the explicit nonce. Additional data
// (13 bytes): sequence number, content type, version, plaintext length.
//
// Nonces, tags and plaintext scratch are wiped before every return.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {

constexpr int kTlsRecordHeaderLength = 5;
constexpr int kTlsMaxPlaintext = 16384;                     // 2^14
constexpr int kTls13MaxCiphertext = kTlsMaxPlaintext + 256;  // length field cap, 16640
constexpr int kTlsAeadTagLength = 16;
// A sealed TLS 1.3 record is the content + 22 bytes (header, type, tag).
constexpr int kTls13RecordOverhead = kTlsRecordHeaderLength + 1 + kTlsAeadTagLength;
constexpr int kTls12ExplicitNonceLength = 8;
constexpr int kTls12GcmOverhead = kTls12ExplicitNonceLength + kTlsAeadTagLength;  // 24
constexpr int kTls12ImplicitSaltLength = 4;

// Record content types.
constexpr uint8_t kTlsContentChangeCipherSpec = 20;
constexpr uint8_t kTlsContentAlert = 21;
constexpr uint8_t kTlsContentHandshake = 22;
constexpr uint8_t kTlsContentApplicationData = 23;
constexpr uint16_t kTlsLegacyRecordVersion = 0x0303;

// out[12] = iv XOR (0^32 || sequence big-endian). Nothing for a null argument.
void Tls13RecordNonce(const uint8_t* iv12, uint64_t sequence, uint8_t* out12);

// Seals length bytes of content of the given type into out, which needs
// room for length + 22 bytes; *outRecordLength (when given) receives that
// size. False, with nothing written, for a null key, IV or out, a length
// over 16384, or null data with a positive length; the AES form also
// for a key length other than 16 or 32. data may lie inside out.
bool Tls13SealRecordAes128Gcm(const uint8_t* key, const uint8_t* iv12, uint64_t sequence,
                              uint8_t contentType, const uint8_t* data, size_t length, uint8_t* out,
                              size_t* outRecordLength);
bool Tls13SealRecordAes256Gcm(const uint8_t* key, const uint8_t* iv12, uint64_t sequence,
                              uint8_t contentType, const uint8_t* data, size_t length, uint8_t* out,
                              size_t* outRecordLength);
bool Tls13SealRecordChaCha20Poly1305(const uint8_t* key, const uint8_t* iv12, uint64_t sequence,
                                     uint8_t contentType, const uint8_t* data, size_t length,
                                     uint8_t* out, size_t* outRecordLength);
bool Tls13SealRecordAesGcm(int keyLength, const uint8_t* key, const uint8_t* iv12,
                           uint64_t sequence, uint8_t contentType, const uint8_t* data, size_t length,
                           uint8_t* out, size_t* outRecordLength);

// Why an opening refused a record: the reader answers each cause with the
// alert RFC 8446 names for it (bad_record_mac, record_overflow,
// unexpected_message).
enum class ZTlsOpenRefusal : uint8_t {
  kNone,
  kMalformed,       // null argument, outer type other than 23, bad length field
  kAuthentication,  // the tag does not verify
  kOverflow,        // a content of more than 16384 bytes
  kNoContentType,   // an inner plaintext of only zeros
  kContentType,     // an inner type other than alert, handshake or application data
  kResources,       // the scratch buffer could not be allocated
};

// Opens one whole record (header included). True with the content in out
// (room for 16384 bytes), its length and its type (21, 22 or 23). False for
// a record of 21 bytes or less, a first byte other than 23, a length field
// outside 17..16640 or different from the record length - 5, a failed
// authentication, an inner plaintext of only zeros, a content over 16384
// bytes or another inner type; nothing of the plaintext reaches out then,
// and why (may be null) names the cause. One scratch buffer of at most
// 16640 bytes is allocated (false when it cannot be).
bool Tls13OpenRecordAes128Gcm(const uint8_t* key, const uint8_t* iv12, uint64_t sequence,
                              const uint8_t* record, size_t recordLength, uint8_t* out,
                              size_t* outContentLength, uint8_t* outContentType,
                              ZTlsOpenRefusal* why = nullptr);
bool Tls13OpenRecordAes256Gcm(const uint8_t* key, const uint8_t* iv12, uint64_t sequence,
                              const uint8_t* record, size_t recordLength, uint8_t* out,
                              size_t* outContentLength, uint8_t* outContentType,
                              ZTlsOpenRefusal* why = nullptr);
bool Tls13OpenRecordChaCha20Poly1305(const uint8_t* key, const uint8_t* iv12, uint64_t sequence,
                                     const uint8_t* record, size_t recordLength, uint8_t* out,
                                     size_t* outContentLength, uint8_t* outContentType,
                              ZTlsOpenRefusal* why = nullptr);
bool Tls13OpenRecordAesGcm(int keyLength, const uint8_t* key, const uint8_t* iv12,
                           uint64_t sequence, const uint8_t* record, size_t recordLength,
                           uint8_t* out, size_t* outContentLength, uint8_t* outContentType,
                           ZTlsOpenRefusal* why = nullptr);

// Seals a TLS 1.2 fragment into out (room for length + 24 bytes); returns
// length + 24, or -1 for a key length other than 16 or 32, a null key, salt
// or out, a length over 16384, or null data with a positive length.
int32_t Tls12SealRecordGcm(const uint8_t* key, int keyLength, const uint8_t* salt4,
                           uint64_t sequence, uint8_t contentType, uint16_t version,
                           const uint8_t* data, size_t length, uint8_t* out);
int32_t Tls12SealRecordAes128Gcm(const uint8_t* key, const uint8_t* salt4, uint64_t sequence,
                                 uint8_t contentType, uint16_t version, const uint8_t* data,
                                 size_t length, uint8_t* out);
// Opens a TLS 1.2 fragment into out; returns the plaintext length, or -1
// for a null argument, a bad key length, a fragment
// below 24 bytes, a plaintext above 16384 bytes or the capacity, or a failed
// authentication (the tag is checked before anything is decrypted).
int32_t Tls12OpenRecordGcm(const uint8_t* key, int keyLength, const uint8_t* salt4,
                           uint64_t sequence, uint8_t contentType, uint16_t version,
                           const uint8_t* fragment, size_t fragmentLength, uint8_t* out,
                           size_t outCapacity);

}  // namespace zulvar
