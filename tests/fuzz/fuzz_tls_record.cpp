// Fuzzes the record openers. The first byte picks the form:
//   0-2  the bytes as a TLS 1.3 record under AES-128-GCM, AES-256-GCM or
//        ChaCha20-Poly1305 (framing checks; authentication fails)
//   3    the bytes as a TLS 1.2 fragment
//   4    the bytes as an inner plaintext (any padding and type) under a
//        valid tag, so the content-type scan runs on arbitrary plaintext
//   5    the bytes as content, sealed then opened again
// Checks: no read or write past any buffer, a refused record leaves the
// output untouched, an accepted one has a known type and content within 2^14
// that is the front of its inner plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Crypto/ZAesGcm.h"
#include "ZClasses/Tls/ZTlsRecord.h"

using namespace zulvar;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

bool Open(int form, const uint8_t* rec, size_t n, uint8_t* out, size_t* length, uint8_t* type) {
  switch (form) {
    case 0: return Tls13OpenRecordAes128Gcm(kKey, kIv, 7, rec, n, out, length, type);
    case 1: return Tls13OpenRecordAes256Gcm(kKey, kIv, 7, rec, n, out, length, type);
    default: return Tls13OpenRecordChaCha20Poly1305(kKey, kIv, 7, rec, n, out, length, type);
  }
}

bool KnownType(uint8_t t) {
  return t == kTlsContentAlert || t == kTlsContentHandshake || t == kTlsContentApplicationData;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  int form = data[0] % 6;
  std::vector<uint8_t> in(data + 1, data + size);
  int n = int(in.size());
  std::vector<uint8_t> out(kTlsMaxPlaintext, 0xA5);
  size_t length = 0;
  uint8_t type = 0;
  if (form <= 2) {
    bool ok = Open(form, in.data(), in.size(), out.data(), &length, &type);
    Check(!ok);  // no forged tag gets through
    for (uint8_t b : out) Check(b == 0xA5);
  } else if (form == 3) {
    int r = Tls12OpenRecordGcm(kKey, 16, kIv, 7, 23, 0x0303, in.data(), in.size(), out.data(),
                               out.size());
    Check(r == -1);
  } else if (form == 4) {
    if (n < 1 || n > kTls13MaxCiphertext - 16) return 0;
    std::vector<uint8_t> rec(size_t(n) + 21);
    int field = n + 16;
    rec[0] = 23, rec[1] = 3, rec[2] = 3, rec[3] = uint8_t(field >> 8), rec[4] = uint8_t(field);
    uint8_t nonce[12];
    Tls13RecordNonce(kIv, 7, nonce);
    Aes128GcmSeal(kKey, nonce, rec.data(), 5, in.data(), n, rec.data() + 5, rec.data() + 5 + n);
    ZTlsOpenRefusal why = ZTlsOpenRefusal::kNone;
    if (Tls13OpenRecordAes128Gcm(kKey, kIv, 7, rec.data(), rec.size(), out.data(), &length, &type, &why)) {
      Check(why == ZTlsOpenRefusal::kNone);
      Check(KnownType(type) && length < size_t(n) && length <= kTlsMaxPlaintext);
      Check(in[length] == type && std::memcmp(out.data(), in.data(), length) == 0);
      for (size_t i = length + 1; i < size_t(n); i++) Check(in[i] == 0);
    } else {
      for (uint8_t b : out) Check(b == 0xA5);
      // An authentic record is refused only for what its plaintext holds.
      int end = n;
      while (end > 0 && in[size_t(end) - 1] == 0) end--;
      if (end == 0) {
        Check(why == ZTlsOpenRefusal::kNoContentType);
      } else if (end - 1 > kTlsMaxPlaintext) {
        Check(why == ZTlsOpenRefusal::kOverflow);
      } else {
        Check(why == ZTlsOpenRefusal::kContentType && !KnownType(in[size_t(end) - 1]));
      }
    }
  } else {
    if (n > kTlsMaxPlaintext) return 0;
    uint8_t t = uint8_t(kTlsContentAlert + (n % 3));
    std::vector<uint8_t> rec(size_t(n) + kTls13RecordOverhead);
    size_t recLength = 0;
    Check(Tls13SealRecordChaCha20Poly1305(kKey, kIv, 3, t, in.data(), in.size(), rec.data(), &recLength));
    Check(recLength == rec.size());
    Check(Tls13OpenRecordChaCha20Poly1305(kKey, kIv, 3, rec.data(), recLength, out.data(),
                                          &length, &type));
    Check(length == size_t(n) && type == t && (n == 0 || std::memcmp(out.data(), in.data(), size_t(n)) == 0));
  }
  return 0;
}
