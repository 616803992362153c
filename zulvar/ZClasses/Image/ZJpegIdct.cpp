// The LLM integer inverse DCT with 13-bit constants and 2 extra bits between
// the passes, the range-limit and YCbCr tables, and colour conversion.
//
// Hostile 16-bit inputs drive the butterfly sums past 32 bits, where
// wrapping would be undefined: such columns and rows are computed in 64 bits.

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

template <typename W>
inline W Descale(W x, int n) { return (x + (W{1} << (n - 1))) >> n; }

// Inputs within this bound keep every intermediate of the butterfly below
// 2^31, so 32-bit arithmetic gives the same result; anything larger (only
// hostile data) takes the 64-bit path.
constexpr int32_t kNarrowBound = 16384;

template <typename T>
inline bool Narrow(const T* in, int step) {
  uint32_t out = 0;
  for (int i = 0; i < 8; i++) out |= static_cast<uint32_t>(in[i * step] + kNarrowBound) > 2u * kNarrowBound;
  return out == 0;
}

// The odd and even parts shared by both passes, in accumulator type W; in[]
// is read with `step`.
template <typename W, typename T>
inline void Butterfly(const T* in, int step, W out[8]) {
  const W in0 = in[0], in4 = in[4 * step];
  const W in2 = in[2 * step], in6 = in[6 * step];
  const W z1 = (in2 + in6) * W{k0_541};
  const W tmp2 = z1 - in6 * W{k1_847};
  const W tmp3 = z1 + in2 * W{k0_765};
  const W tmp0 = (in0 + in4) * (W{1} << kConstBits);
  const W tmp1 = (in0 - in4) * (W{1} << kConstBits);
  const W tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

  W t0 = in[7 * step], t1 = in[5 * step], t2 = in[3 * step], t3 = in[1 * step];
  const W z5 = (t0 + t1 + t2 + t3) * W{k1_175};
  const W o1 = (t0 + t3) * W{-k0_899};
  const W o2 = (t1 + t2) * W{-k2_562};
  const W o3 = (t0 + t2) * W{-k1_961} + z5;
  const W o4 = (t1 + t3) * W{-k0_390} + z5;
  t0 = t0 * W{k0_298} + o1 + o3;
  t1 = t1 * W{k2_053} + o2 + o4;
  t2 = t2 * W{k3_072} + o2 + o3;
  t3 = t3 * W{k1_501} + o1 + o4;
  out[0] = tmp10 + t3;
  out[7] = tmp10 - t3;
  out[1] = tmp11 + t2;
  out[6] = tmp11 - t2;
  out[2] = tmp12 + t1;
  out[5] = tmp12 - t1;
  out[3] = tmp13 + t0;
  out[4] = tmp13 - t0;
}

template <typename W>
inline void Column(const int16_t* in, int32_t* ws) {
  W out[8];
  Butterfly<W>(in, 8, out);
  for (int r = 0; r < 8; r++) ws[r * 8] = static_cast<int32_t>(Descale<W>(out[r], kConstBits - kPass1Bits));
}

template <typename W>
inline void Row(const int32_t* w, const uint8_t* idct, uint8_t* row) {
  W out[8];
  Butterfly<W>(w, 1, out);
  for (int i = 0; i < 8; i++) row[i] = idct[Descale<W>(out[i], kConstBits + kPass1Bits + 3) & 1023];
}

// Both passes; the 8 rows of samples go to out, stride bytes apart.
inline void Transform(const int16_t* block, const uint8_t* range, uint8_t* out, int64_t stride) {
  int32_t ws[64];
  const uint8_t* idct = range + kJpegRangeIdctView;
  for (int c = 0; c < 8; c++) {
    const int16_t* in = block + c;
    if ((in[8] | in[16] | in[24] | in[32] | in[40] | in[48] | in[56]) == 0) {
      const int32_t dc = in[0] * (1 << kPass1Bits);
      for (int r = 0; r < 8; r++) ws[r * 8 + c] = dc;
    } else if (Narrow(in, 8)) {
      Column<int32_t>(in, ws + c);
    } else {
      Column<int64_t>(in, ws + c);
    }
  }
  for (int r = 0; r < 8; r++) {
    const int32_t* w = ws + r * 8;
    uint8_t* row = out + r * stride;
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      memset(row, idct[Descale<int32_t>(w[0], kPass1Bits + 3) & 1023], 8);
    } else if (Narrow(w, 1)) {
      Row<int32_t>(w, idct, row);
    } else {
      Row<int64_t>(w, idct, row);
    }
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
  uint8_t samples[64];
  JpegIdct(block, samples, 8, range);
  for (int i = 0; i < 64; i++) block[i] = samples[i];
}

void JpegIdct(const int16_t block[64], uint8_t* out, int stride, const uint8_t* range) {
  Transform(block, range, out, stride);
}

uint32_t JpegYccToRgb(int y, int cb, int cr) {
  const JpegYccTables* t = JpegYccTablesGet();
  const uint8_t* range = JpegRangeLimitTable();
  if (t == nullptr || range == nullptr) return 0;
  uint8_t rgb[3];
  JpegYccToRgb(*t, range + kJpegRangeSampleView, y & 255, cb & 255, cr & 255, rgb);
  return uint32_t(rgb[0]) | uint32_t(rgb[1]) << 8 | uint32_t(rgb[2]) << 16;
}

}  // namespace zulvar
