/*
 * Checks how ZFrameReader buffers a byte stream: Ensure(n) pulls from the attached source until n
 * bytes are held, Data and Length expose them, and Consume drops them from the front. A source has
 * to be attached before Ensure can succeed for a positive count. Most tests use an in-memory
 * source behind a receive callback, and the last reads from a loopback socket. Capacity, limits
 * and error texts are checked along with the bytes.
 */
#include "ZClasses/Net/ZFrameReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZClasses/Net/ZTcpClient.h"
#include "ZClasses/Core/ZString.h"
#include "support/ZScriptedPeer.h"

using zulvar::ZFrameReader;

namespace {

// A source that hands out a fixed stream in pieces, then end of stream (or an
// error), counting its calls.
struct FakeSource {
  std::string data;
  size_t pos = 0;
  // Larger than any stream used here, so by default only the reader's free space and the remaining
  // data limit a receive.
  size_t piece = 1 << 30;
  int calls = 0;
  bool failAtEnd = false;
  static int Receive(void* self, uint8_t* buf, int size) {
    FakeSource* s = static_cast<FakeSource*>(self);
    ++s->calls;
    // Follows the recv convention: 0 means the stream has closed, -1 means it failed.
    if (s->pos == s->data.size()) return s->failAtEnd ? -1 : 0;
    size_t n = std::min({static_cast<size_t>(size), s->piece, s->data.size() - s->pos});
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
  }
};

TEST(ZFrameReaderTest, EnsureWithinBufferedBytesNeedsNoReceive) {
  ZFrameReader r;
  EXPECT_TRUE(r.Ensure(0));
  EXPECT_EQ(r.Capacity(), 0u);  // nothing allocated
  FakeSource src;
  src.data = "0123456789";
  r.AttachSource(&src, FakeSource::Receive);
  ASSERT_TRUE(r.Ensure(5));
  EXPECT_EQ(r.Capacity(), 65536u);
  EXPECT_EQ(r.Length(), 10u);  // one receive took everything on offer
  int calls = src.calls;
  EXPECT_TRUE(r.Ensure(10));
  EXPECT_EQ(src.calls, calls);
}

TEST(ZFrameReaderTest, Limits) {
  FakeSource src;
  src.data = std::string(200000, 'x');
  ZFrameReader r;
  EXPECT_FALSE(r.Ensure(1));
  EXPECT_STREQ(r.LastError().Data(), "not attached");
  r.AttachSource(&src, FakeSource::Receive);
  r.SetLimits(16, 0);
  src.piece = 10;
  ASSERT_TRUE(r.Ensure(10));
  // The refusal must not damage the reader: the 10 bytes already held still count, and the next
  // Ensure(16) succeeds and clears the error.
  EXPECT_FALSE(r.Ensure(17));
  EXPECT_STREQ(r.LastError().Data(), "message too large");
  EXPECT_TRUE(r.Ensure(16));
  EXPECT_EQ(r.LastError().Length(), 0);

  ZFrameReader b;
  b.AttachSource(&src, FakeSource::Receive);
  b.SetLimits(0, 100000);
  // The budget is checked before any memory is taken, so the capacity stays 0.
  EXPECT_FALSE(b.Ensure(100001));
  EXPECT_STREQ(b.LastError().Data(), "frame buffer budget exceeded");
  EXPECT_EQ(b.Capacity(), 0u);
  src.piece = 1 << 30;
  EXPECT_TRUE(b.Ensure(70000));
  EXPECT_EQ(b.Capacity(), 100000u);  // 65536 doubled, capped at the budget
}

TEST(ZFrameReaderTest, GrowthDoubles) {
  FakeSource src;
  src.data = std::string(300000, 'y');
  ZFrameReader r;
  r.AttachSource(&src, FakeSource::Receive);
  ASSERT_TRUE(r.Ensure(5));
  ASSERT_TRUE(r.Ensure(100000));
  EXPECT_EQ(r.Capacity(), 131072u);
}

TEST(ZFrameReaderTest, ClosedAndFailedStreams) {
  FakeSource src;
  src.data = "abc";
  ZFrameReader r;
  r.AttachSource(&src, FakeSource::Receive);
  EXPECT_FALSE(r.Ensure(8));
  EXPECT_STREQ(r.LastError().Data(), "connection closed");
  EXPECT_EQ(r.Length(), 3u);
  EXPECT_EQ(r.Received(), 3u);
  // The same reader is asked again after a close, so it has to call the source once more to see
  // the new result.
  src.failAtEnd = true;
  EXPECT_FALSE(r.Ensure(8));
  EXPECT_STREQ(r.LastError().Data(), "recv failed");
  r.Reset();
  EXPECT_EQ(r.Length(), 0u);
  EXPECT_EQ(r.Received(), 0u);
  EXPECT_EQ(r.Capacity(), 65536u);  // the block stays
  EXPECT_EQ(r.LastError().Length(), 0);
}

TEST(ZFrameReaderTest, ConsumeEdges) {
  FakeSource src;
  src.data = "abcdef";
  ZFrameReader r;
  r.AttachSource(&src, FakeSource::Receive);
  ASSERT_TRUE(r.Ensure(6));
  r.Consume(0);
  EXPECT_EQ(r.Length(), 6u);
  r.Consume(2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), r.Length()), "cdef");
  // Asking to drop 5 bytes when 4 are left empties the buffer; the length must not wrap below
  // zero.
  r.Consume(5);
  EXPECT_EQ(r.Length(), 0u);
}

// Many small frames through one stream: every frame reads back intact while
// the reader compacts lazily behind them, including frames that straddle the
// end of the block.
TEST(ZFrameReaderTest, ManyFramesKeepTheirBytes) {
  FakeSource src;
  std::vector<std::string> frames;
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 1 to 97, so each fits the one-byte prefix written below.
    std::string payload(static_cast<size_t>(i % 97 + 1), static_cast<char>('a' + i % 26));
    payload[0] = static_cast<char>(i & 0xFF);
    frames.push_back(payload);
    src.data += static_cast<char>(payload.size());
    src.data += payload;
  }
  src.piece = 1500;
  ZFrameReader r;
  r.AttachSource(&src, FakeSource::Receive);
  // The budget equals the first block, while the stream holds about a million bytes. The reader
  // cannot grow and has to reuse the space of consumed frames.
  r.SetLimits(1024, 65536);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(r.Ensure(1)) << i;
    uint32_t len = r.Data()[0];
    ASSERT_TRUE(r.Ensure(1 + len)) << i;
    // Data() is fetched again because the second Ensure may have moved the buffered bytes.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(r.Data()) + 1, len), frames[i]) << i;
    r.Consume(1 + len);
  }
  EXPECT_EQ(r.Capacity(), 65536u);
  EXPECT_EQ(r.Received(), src.data.size());
}

TEST(ZFrameReaderTest, ReadsFromATcpClient) {
  ztest::ScriptedPeer peer;
  peer.Send("hello").Sleep(20).Send(" world").Close();
  ASSERT_TRUE(peer.Start());
  zulvar::ZTcpClient c;
  ASSERT_TRUE(c.Connect(zulvar::ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 2000));
  ZFrameReader r;
  r.Attach(&c);
  // The 11 bytes arrive in two sends with a pause between them, so one Ensure has to keep
  // receiving across the gap.
  ASSERT_TRUE(r.Ensure(11));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data()), 11), "hello world");
  EXPECT_FALSE(r.Ensure(12));
  EXPECT_STREQ(r.LastError().Data(), "connection closed");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

}  // namespace
