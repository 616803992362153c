/*
 * Generates ChaCha20 keystream and XORs it into a buffer, using wider vector kernels as length and
 * processor allow. ChaCha20Xor checks the arguments and the counter range, then picks a path. A
 * wider path does its whole chunks and hands the remainder to a narrower one, ending in the scalar
 * loop. State word 12 links them: at each hand-over it must hold the number of the next unused
 * block, or keystream would repeat or skip.
 */
#include "ZClasses/Crypto/ZChaCha20.h"

#include <cstring>

#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

// "expand 32-byte k"
const uint32_t kSigma[4] = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};
constexpr int kBulk4Bytes = 256;
constexpr int kBulk8Bytes = 512;
constexpr int kBulk16Bytes = 1024;

// a to d are word indices into x. Additions wrap modulo 2^32, and the vector versions must keep
// the same steps and rotations to give the same bytes.
inline void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = Rotl32(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = Rotl32(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = Rotl32(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = Rotl32(x[b] ^ x[c], 7);
}

}  // namespace

void ChaCha20InitState(uint32_t* s, const uint8_t* key, const uint8_t* nonce, uint32_t counter) {
  for (int i = 0; i < 4; i++) s[i] = kSigma[i];
  for (int i = 0; i < 8; i++) s[4 + i] = LoadLe32(key + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; i++) s[13 + i] = LoadLe32(nonce + 4 * i);
}

void ChaCha20Core(const uint32_t* state, uint32_t* out) {
  uint32_t x[16];
  std::memcpy(x, state, sizeof x);
  // Each pass is two rounds, four columns and then four diagonals, so ten passes make the 20
  // rounds.
  for (int i = 0; i < 10; i++) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  // Adding the input back keeps the rounds from being run in reverse, from known output to the
  // key.
  for (int i = 0; i < 16; i++) out[i] = x[i] + state[i];
  SecureZero(x, sizeof x);
}

void ChaCha20Block(const uint8_t* key, const uint8_t* nonce, uint32_t counter, uint8_t* out) {
  if (!out) return;
  if (!key || !nonce) {
    std::memset(out, 0, kChaCha20BlockSize);
    return;
  }
  uint32_t state[16], block[16];
  ChaCha20InitState(state, key, nonce, counter);
  ChaCha20Core(state, block);
  for (int i = 0; i < 16; i++) StoreLe32(out + 4 * i, block[i]);
  SecureZero(state, sizeof state);
  SecureZero(block, sizeof block);
}

void ChaCha20XorBlocks(uint32_t* state, const uint8_t* in, int length, uint8_t* out) {
  uint32_t words[16];
  uint8_t stream[kChaCha20BlockSize];
  while (length > 0) {
    ChaCha20Core(state, words);
    for (int i = 0; i < 16; i++) StoreLe32(stream + 4 * i, words[i]);
    int n = length < kChaCha20BlockSize ? length : kChaCha20BlockSize;
    for (int i = 0; i < n; i++) out[i] = in[i] ^ stream[i];
    // Advances after a partial block too, and the leftover keystream is dropped, so this state can
    // be continued only after a multiple of 64 bytes.
    state[12]++;
    in += n;
    out += n;
    length -= n;
  }
  SecureZero(words, sizeof words);
  SecureZero(stream, sizeof stream);
}

namespace {

// Runs the bulk function over whole chunks of chunkBytes (blocks = chunk /
// 64) while they last, advancing the state's counter; returns the bytes done.
template <typename BulkFn>
int XorChunks(uint32_t* state, const uint8_t* in, int length, uint8_t* out, int chunkBytes,
              BulkFn bulk) {
  int done = 0;
  while (length - done >= chunkBytes) {
    bulk(state, state[12], in + done, out + done);
    // The kernel gets the state as const, so the counter is advanced here: 256 bytes add 4, 512
    // add 8, 1024 add 16.
    state[12] += uint32_t(chunkBytes / kChaCha20BlockSize);
    done += chunkBytes;
  }
  return done;
}

}  // namespace

void ChaCha20Xor4(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                  int length, uint8_t* out) {
  uint32_t state[16];
  ChaCha20InitState(state, key, nonce, counter);
  int done = XorChunks(state, in, length, out, kBulk4Bytes, ChaCha20Blocks4);
  ChaCha20XorBlocks(state, in + done, length - done, out + done);
  SecureZero(state, sizeof state);
}

void ChaCha20Xor8(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                  int length, uint8_t* out) {
  uint32_t state[16];
  ChaCha20InitState(state, key, nonce, counter);
  // With AVX-512, whole 1024-byte chunks 16 blocks at a time first (the same
  // keystream, counter by counter); fewer than 512 bytes: all of it through
  // the 4-block path.
  int done = 0;
  if (CpuHasAvx512Vl()) done = XorChunks(state, in, length, out, kBulk16Bytes, ChaCha20Blocks16);
  done += XorChunks(state, in + done, length - done, out + done, kBulk8Bytes, ChaCha20Blocks8);
  // This call builds its own state, so it needs the advanced counter, not the original one. With
  // AVX-512, 1900 bytes split into 1024, 512 and 364; the last part starts at counter + 24.
  ChaCha20Xor4(key, nonce, state[12], in + done, length - done, out + done);
  SecureZero(state, sizeof state);
}

void ChaCha20Xor(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                 int length, uint8_t* out) {
  if (length <= 0 || !in || !out || !key || !nonce) return;
  // The counter never wraps: a request that would reuse block 0's keystream
  // gets zeros, which no peer accepts as ciphertext.
  uint64_t blocks = (uint64_t(length) + kChaCha20BlockSize - 1) / kChaCha20BlockSize;
  // The sum is 64-bit so that it cannot wrap itself. From counter 0xFFFFFFFF, 64 bytes need one
  // block and pass, while 65 need two and are refused.
  if (blocks + counter > (uint64_t(1) << 32)) {
    std::memset(out, 0, size_t(length));
    return;
  }
  if (length >= kBulk8Bytes && CpuHasAvx2()) {
    ChaCha20Xor8(key, nonce, counter, in, length, out);
  } else if (length >= kBulk4Bytes && CpuHasAvx()) {
    ChaCha20Xor4(key, nonce, counter, in, length, out);
  } else {
    uint32_t state[16];
    ChaCha20InitState(state, key, nonce, counter);
    ChaCha20XorBlocks(state, in, length, out);
    SecureZero(state, sizeof state);
  }
}

}  // namespace zulvar
