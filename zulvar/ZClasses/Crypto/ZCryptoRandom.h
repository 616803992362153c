// The one entry through which the cryptographic code draws random bytes from
// the operating system's generator (SCRAM nonces, RSA-PSS salts, GCM nonces of
// the protected secret files).
#pragma once

namespace zulvar {

constexpr int kCryptoRandomMax = 1 << 30;

// True with length random bytes in buffer. A null buffer or a length outside
// 1..2^30 returns false and leaves the buffer untouched; a generator failure
// zero-fills the buffer and returns false (never use it as random data).
bool CryptoRandomBytes(void* buffer, int length);

}  // namespace zulvar
