// The LLM integer inverse DCT with 13-bit constants and 2 extra bits between
// the passes, the range-limit and YCbCr tables, and colour conversion.
//
// Arithmetic on coefficients is 64-bit: hostile 16-bit inputs drive the
// butterfly sums past 32 bits, and wrapping there would be undefined.

#include "ZClasses/Image/ZJpegIdct.h"

#include <atomic>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZExitHooks.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

namespace {

// cos factors x 2^13
constexpr int64_t k0_298 = 2446, k0_390 = 3196, k0_541 = 4433, k0_765 = 6270, k0_899 = 7373,
                  k1_175 = 9633, k1_501 = 12299, k1_847 = 15137, k1_961 = 16069, k2_053 = 16819,
                  k2_562 = 20995, k3_072 = 25172;
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

struct SharedTable {
  std::atomic<uint32_t> ready{0};
  ZMutex lock;
  void* table = nullptr;
};

SharedTable g_range;
SharedTable g_ycc;
std::atomic<uint32_t> g_hookRegistered{0};

void FreeTable(SharedTable& t) {
  ZMutexLock hold(t.lock);
  t.ready.store(0, std::memory_order_release);
  if (t.table != nullptr) ZFree(t.table);
  t.table = nullptr;
}

void RegisterHookOnce() {
  uint32_t expected = 0;
  if (g_hookRegistered.compare_exchange_strong(expected, 1)) RegisterExitHook(&JpegReleaseTables);
}

void FillRange(uint8_t* t) {
  memset(t, 0, 256);
  for (int i = 0; i < 256; i++) t[256 + i] = static_cast<uint8_t>(i);
  memset(t + 512, 255, 384);
  memset(t + 896, 0, 384);
  for (int i = 0; i < 128; i++) t[1280 + i] = static_cast<uint8_t>(i);
}

void FillYcc(JpegYccTables* t) {
  for (int c = 0; c < 256; c++) {
    const int32_t x = c - 128;
    t->crToR[c] = (91881 * x + 32768) >> 16;
    t->cbToB[c] = (116130 * x + 32768) >> 16;
    t->crToG[c] = -46802 * x;
    t->cbToG[c] = 32768 - 22554 * x;
  }
}

// Tests the flag without the lock; builds under the lock when clear. The
// flag is set only after the table is filled, with release order, so a
// reader that sees it set also sees the filled table.
template <typename Fill>
void* Ready(SharedTable& t, size_t bytes, Fill fill) {
  if (t.ready.load(std::memory_order_acquire) != 0) return t.table;
  ZMutexLock hold(t.lock);
  if (t.ready.load(std::memory_order_acquire) != 0) return t.table;
  void* table = ZAlloc(bytes);
  if (table == nullptr) return nullptr;
  fill(table);
  t.table = table;
  t.ready.exchange(1, std::memory_order_acq_rel);
  RegisterHookOnce();
  return table;
}

inline int64_t Descale(int64_t x, int n) { return (x + (int64_t{1} << (n - 1))) >> n; }

// The odd and even parts shared by both passes; in[] is read with `step`.
template <typename T>
inline void Butterfly(const T* in, int step, int64_t out[8], int64_t even0, int64_t even4) {
  const int64_t in2 = in[2 * step], in6 = in[6 * step];
  const int64_t z1 = (in2 + in6) * k0_541;
  const int64_t tmp2 = z1 - in6 * k1_847;
  const int64_t tmp3 = z1 + in2 * k0_765;
  const int64_t tmp0 = (even0 + even4) * (int64_t{1} << kConstBits);
  const int64_t tmp1 = (even0 - even4) * (int64_t{1} << kConstBits);
  const int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

  int64_t t0 = in[7 * step], t1 = in[5 * step], t2 = in[3 * step], t3 = in[1 * step];
  const int64_t z5 = (t0 + t1 + t2 + t3) * k1_175;
  const int64_t o1 = (t0 + t3) * -k0_899;
  const int64_t o2 = (t1 + t2) * -k2_562;
  const int64_t o3 = (t0 + t2) * -k1_961 + z5;
  const int64_t o4 = (t1 + t3) * -k0_390 + z5;
  t0 = t0 * k0_298 + o1 + o3;
  t1 = t1 * k2_053 + o2 + o4;
  t2 = t2 * k3_072 + o2 + o3;
  t3 = t3 * k1_501 + o1 + o4;
  out[0] = tmp10 + t3;
  out[7] = tmp10 - t3;
  out[1] = tmp11 + t2;
  out[6] = tmp11 - t2;
  out[2] = tmp12 + t1;
  out[5] = tmp12 - t1;
  out[3] = tmp13 + t0;
  out[4] = tmp13 - t0;
}

// Both passes; `put` receives each row's 8 samples.
template <typename Put>
inline void Transform(const int16_t* block, const uint8_t* range, Put put) {
  int32_t ws[64];
  const uint8_t* idct = range + kJpegRangeIdctView;
  for (int c = 0; c < 8; c++) {
    const int16_t* in = block + c;
    if ((in[8] | in[16] | in[24] | in[32] | in[40] | in[48] | in[56]) == 0) {
      const int32_t dc = in[0] * (1 << kPass1Bits);
      for (int r = 0; r < 8; r++) ws[r * 8 + c] = dc;
      continue;
    }
    int64_t out[8];
    Butterfly(in, 8, out, in[0], in[32]);
    for (int r = 0; r < 8; r++) ws[r * 8 + c] = static_cast<int32_t>(Descale(out[r], kConstBits - kPass1Bits));
  }
  for (int r = 0; r < 8; r++) {
    const int32_t* w = ws + r * 8;
    uint8_t row[8];
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      const uint8_t v = idct[Descale(w[0], kPass1Bits + 3) & 1023];
      memset(row, v, 8);
    } else {
      int64_t out[8];
      Butterfly(w, 1, out, w[0], w[4]);
      for (int i = 0; i < 8; i++) row[i] = idct[Descale(out[i], kConstBits + kPass1Bits + 3) & 1023];
    }
    put(r, row);
  }
}

}  // namespace

const uint8_t* JpegRangeLimitTable() {
  return static_cast<const uint8_t*>(
      Ready(g_range, kJpegRangeTableSize, [](void* p) { FillRange(static_cast<uint8_t*>(p)); }));
}

const JpegYccTables* JpegYccTablesGet() {
  return static_cast<const JpegYccTables*>(
      Ready(g_ycc, sizeof(JpegYccTables), [](void* p) { FillYcc(static_cast<JpegYccTables*>(p)); }));
}

void JpegReleaseTables() {
  FreeTable(g_range);
  FreeTable(g_ycc);
}

void JpegIdct(int16_t block[64]) {
  const uint8_t* range = JpegRangeLimitTable();
  if (range == nullptr) return;
  int16_t samples[64];
  Transform(block, range, [&](int r, const uint8_t* row) {
    for (int i = 0; i < 8; i++) samples[r * 8 + i] = row[i];
  });
  memcpy(block, samples, sizeof(samples));
}

void JpegIdctToBytes(const int16_t block[64], uint8_t* out, int stride, const uint8_t* range) {
  Transform(block, range, [&](int r, const uint8_t* row) { memcpy(out + static_cast<int64_t>(r) * stride, row, 8); });
}

uint32_t JpegYccToRgb(int y, int cb, int cr) {
  const JpegYccTables* t = JpegYccTablesGet();
  const uint8_t* range = JpegRangeLimitTable();
  if (t == nullptr || range == nullptr) return 0;
  y &= 255;
  cb &= 255;
  cr &= 255;
  const uint8_t* s = range + kJpegRangeSampleView;
  const uint32_t r = s[y + t->crToR[cr]];
  const uint32_t g = s[y + ((t->cbToG[cb] + t->crToG[cr]) >> 16)];
  const uint32_t b = s[y + t->cbToB[cb]];
  return r | g << 8 | b << 16;
}

}  // namespace zulvar
