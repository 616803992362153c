// The TLS client's byte buffer and the cursor its codecs read peer bytes
// with, at their limits: sizes are unsigned, so a length near the top of the
// range must be refused by the checks, never wrap past them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ZClasses/Tls/ZTlsBuffer.h"
#include "ZClasses/Tls/ZTlsBytes.h"

using namespace zulvar;

TEST(ZTlsBuffer, AppendAndReserveRefuseWhatPassesTheCapWithoutWrapping) {
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  constexpr size_t kCap = 0x40000000;  // 1 GiB
  struct Row {
    const char* what;
    size_t length;
    bool ok;
  };
  // Refused rows never read the source (it holds ten bytes).
  const Row rows[] = {
      {"nothing", 0, true},
      {"one byte over the cap", kCap + 1, false},
      {"fill + length just over the cap", kCap - 9, false},
      {"the largest size (fill + length wraps to 9)", SIZE_MAX, false},
      {"fill + length wraps to 0", SIZE_MAX - 9, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ZTlsBuffer b;
    ASSERT_TRUE(b.Append(ten, 10));
    size_t capacity = b.capacity;
    EXPECT_EQ(b.Append(ten, row.length), row.ok);
    EXPECT_EQ(b.fill, 10u);
    EXPECT_EQ(b.capacity, capacity);
    EXPECT_EQ(memcmp(b.data, ten, 10), 0);
  }
  ZTlsBuffer b;
  EXPECT_FALSE(b.Reserve(kCap + 1));
  EXPECT_FALSE(b.Reserve(SIZE_MAX));
  EXPECT_EQ(b.data, nullptr);
  EXPECT_FALSE(b.Append(nullptr, 1));
}

TEST(ZTlsBuffer, ConsumeMovesTheRestAndEmptiesPastTheFill) {
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  ZTlsBuffer b;
  ASSERT_TRUE(b.Append(six, 6));
  b.Consume(0);
  EXPECT_EQ(b.fill, 6u);
  b.Consume(4);
  ASSERT_EQ(b.fill, 2u);
  EXPECT_EQ(b.data[0], 5);
  EXPECT_EQ(b.data[1], 6);
  // The freed tail is wiped (the buffers carry plaintext and keys).
  EXPECT_EQ(b.data[2], 0);
  b.Consume(SIZE_MAX);
  EXPECT_EQ(b.fill, 0u);
  EXPECT_EQ(b.data[0], 0);
}

TEST(ZTlsBytes, CursorNeverReadsPastItsEnd) {
  const uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
  const uint8_t* at = nullptr;
  uint32_t v = 0;
  // A signed caller's negative length reads as empty.
  tlsbytes::Cursor negative(bytes, -1);
  EXPECT_EQ(negative.left, 0u);
  EXPECT_FALSE(negative.U8(&v));
  tlsbytes::Cursor none(nullptr, 4);
  EXPECT_FALSE(none.Skip(1));
  // Refusals consume nothing.
  tlsbytes::Cursor c(bytes, 3);
  EXPECT_FALSE(c.Take(4, &at));
  EXPECT_FALSE(c.Skip(SIZE_MAX));
  EXPECT_FALSE(c.U32(&v));
  EXPECT_EQ(c.left, 3u);
  ASSERT_TRUE(c.U16(&v));
  EXPECT_EQ(v, 0x0102u);
  EXPECT_FALSE(c.U16(&v));
  ASSERT_TRUE(c.Take(1, &at));
  EXPECT_EQ(at, bytes + 2);
  EXPECT_EQ(c.left, 0u);
  EXPECT_TRUE(c.Skip(0));
}
