// ZByteArray sharing and buffer operations, and ZByteBuilder chunking.
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZByteBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZClasses/Core/ZString.h"

using zulvar::ZByteArray;
using zulvar::ZByteBuilder;

namespace {

// Builds the string from pointer and size, because the tests store zero bytes and a plain C-string
// conversion would stop at the first one.
std::string Bytes(const ZByteArray& a) {
  return std::string(reinterpret_cast<const char*>(a.Data()), static_cast<size_t>(a.Size()));
}

}  // namespace

TEST(ZByteArray, ConstructionAndNull) {
  EXPECT_TRUE(ZByteArray().IsNull());
  EXPECT_TRUE(ZByteArray(0).IsNull());
  // A size that can't be served, negative or as large as 0x7FFFFFFF, leaves the array null, so
  // callers test IsNull() after construction.
  EXPECT_TRUE(ZByteArray(-5).IsNull());
  EXPECT_TRUE(ZByteArray(0x7FFFFFFF).IsNull());
  ZByteArray z(4);
  ASSERT_EQ(z.Size(), 4);
  EXPECT_EQ(Bytes(z), std::string(4, '\0'));
  // A null source with a positive length is accepted and gives that many zero bytes, not a null
  // array.
  ZByteArray zeros(nullptr, 3);
  EXPECT_EQ(Bytes(zeros), std::string(3, '\0'));
  ZByteArray copy("abc", 3);
  EXPECT_EQ(Bytes(copy), "abc");
  EXPECT_EQ(copy.At(2), 'c');
  EXPECT_EQ(copy.At(3), 0);
  // The byte array's empty buffer is its own, not the strings' one.
  EXPECT_NE(reinterpret_cast<const void*>(ZByteArray().Header()), reinterpret_cast<const void*>(zulvar::ZString().Header()));
}

TEST(ZByteArray, SharingAndAssignment) {
  ZByteArray a("hello", 5);
  ZByteArray b(a);
  EXPECT_EQ(a.Data(), b.Data());
  // Both holders point at one buffer, and the count in its header is what tells the next write to
  // detach first.
  EXPECT_EQ(a.Header()->refs, 2);
  b.WriteAt(0, "J", 1);
  EXPECT_EQ(Bytes(a), "hello");
  EXPECT_EQ(Bytes(b), "Jello");

  ZByteArray priv("xyz", 3);
  // A negative count marks the buffer as private. It is set by hand here, so it must go back to 1
  // before priv is destroyed, for the buffer to be released as an ordinary counted one.
  priv.Header()->refs = -1;
  ZByteArray target("longer buffer", 13);
  const uint8_t* buf = target.Data();
  target = priv;  // copied into its own buffer, which is large enough
  EXPECT_EQ(target.Data(), buf);
  EXPECT_EQ(Bytes(target), "xyz");
  // A null array has no room for three bytes, so this assignment must get a new buffer; sharing
  // priv's buffer is not allowed.
  ZByteArray fresh;
  fresh = priv;
  EXPECT_NE(fresh.Data(), priv.Data());
  EXPECT_EQ(Bytes(fresh), "xyz");
  priv.Header()->refs = 1;
}

TEST(ZByteArray, TruncateResizeSlice) {
  ZByteArray a("abcdef", 6);
  ZByteArray b(a);
  a.Truncate(3);  // shared: a copy, the other holder keeps its bytes
  EXPECT_EQ(Bytes(a), "abc");
  EXPECT_EQ(Bytes(b), "abcdef");
  // The copy made by a.Truncate(3) left b as the sole holder, which is why the next call may
  // shorten in place.
  const uint8_t* before = b.Data();
  b.Truncate(2);  // unique: in place
  EXPECT_EQ(b.Data(), before);
  EXPECT_EQ(Bytes(b), "ab");
  // Truncate can only shorten: 10 is above the size of 2, so nothing changes.
  b.Truncate(10);
  EXPECT_EQ(b.Size(), 2);
  b.Truncate(0);
  EXPECT_TRUE(b.IsNull());

  ASSERT_TRUE(a.Resize(5));
  // Only the three old bytes are compared; the contents of the two added ones are not pinned down
  // here.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.Data()), 3), "abc");
  EXPECT_EQ(a.Size(), 5);
  EXPECT_FALSE(a.Resize(-1));
  EXPECT_EQ(a.Size(), 5);
  ASSERT_TRUE(a.Resize(0));
  EXPECT_TRUE(a.IsNull());

  // Slice takes a start and an exclusive end, so 2 and 5 give the three bytes "234". An empty
  // range or a bound outside 0 to 10 is not clamped: it replaces the old contents of out with
  // null.
  ZByteArray s("0123456789", 10), out("x", 1);
  s.Slice(&out, 2, 5);
  EXPECT_EQ(Bytes(out), "234");
  s.Slice(&out, 3, 3);
  EXPECT_TRUE(out.IsNull());
  s.Slice(&out, 8, 11);
  EXPECT_TRUE(out.IsNull());
  s.Slice(&out, -1, 2);
  EXPECT_TRUE(out.IsNull());
}

TEST(ZByteArray, WriteAtAllocateWipeToString) {
  ZByteArray a("abcdef", 6);
  // Bytes 0 to 3, "abcd", move to index 2 and give "ab" + "abcd". A plain forward byte copy would
  // reread bytes it had just written and give "ababab".
  a.WriteAt(2, a.Data(), 4);  // overlapping source inside the array
  EXPECT_EQ(Bytes(a), "ababcd");
  // Offset 4 plus 3 bytes ends at 7, past the size of 6, so the whole write is dropped, not cut to
  // fit.
  a.WriteAt(4, "xyz", 3);  // would grow: ignored
  EXPECT_EQ(Bytes(a), "ababcd");
  a.WriteAt(-1, "x", 1);
  EXPECT_EQ(Bytes(a), "ababcd");
  ZByteArray shared(a);
  // The source is bytes 4 and 5, "cd", of the buffer still shared with a. Detaching must not lose
  // them before they are written at index 0.
  shared.WriteAt(0, shared.Data() + 4, 2);  // source in a buffer that gets copied
  EXPECT_EQ(Bytes(shared), "cdabcd");
  EXPECT_EQ(Bytes(a), "ababcd");

  // A refused size keeps the old contents, while size 0 succeeds and leaves the array null.
  EXPECT_FALSE(a.Allocate(-1));
  EXPECT_EQ(Bytes(a), "ababcd");
  ASSERT_TRUE(a.Allocate(0));
  EXPECT_TRUE(a.IsNull());

  ZByteArray secret("secret", 6);
  ZByteArray other(secret);
  // Wiping zeroes the bytes but keeps the length, and a shared buffer is detached first, so the
  // other holder still reads its text.
  secret.Wipe();
  EXPECT_EQ(Bytes(secret), std::string(6, '\0'));
  EXPECT_EQ(Bytes(other), "secret");

  zulvar::ZString t = ZByteArray("a\0b", 3).ToString();
  EXPECT_EQ(t.Length(), 3);
  zulvar::ZString e = ZByteArray().ToString();
  EXPECT_FALSE(e.IsNull());
  EXPECT_EQ(e.Length(), 0);
}

TEST(ZByteBuilder, BytesThenLargeArray) {
  ZByteBuilder b;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    b.AppendByte(static_cast<uint8_t>(i));
    expected += static_cast<char>(i);
  }
  // 300 bytes are too many for the current chunk, which already holds 100 pending bytes. Those
  // must come out ahead of the large array.
  std::string big(300, '\0');
  for (int i = 0; i < 300; ++i) big[static_cast<size_t>(i)] = static_cast<char>(i * 7);
  b.Append(ZByteArray(big.data(), 300));
  expected += big;
  ZByteArray out = b.Take();
  EXPECT_EQ(Bytes(out), expected);
  EXPECT_FALSE(b.Failed());
  EXPECT_EQ(b.Total(), 0u);
  EXPECT_EQ(b.Fill(), 0u);
  // Take hands over the bytes and resets the builder, so a second Take without appends is null.
  EXPECT_TRUE(b.Take().IsNull());  // starts from empty
  b.AppendByte('z');
  EXPECT_EQ(Bytes(b.Take()), "z");
}

TEST(ZByteBuilder, ChunkBoundary) {
  ZByteBuilder exact;
  exact.Append(ZByteArray(std::string(128, 'a').data(), 128));
  EXPECT_EQ(exact.Fill(), 128u);  // copied into the current chunk
  EXPECT_EQ(exact.ChunkCount(), 0);
  EXPECT_EQ(exact.Take().Size(), 128);

  ZByteBuilder over;
  over.Append(ZByteArray(std::string(129, 'b').data(), 129));
  EXPECT_EQ(over.Fill(), 0u);  // a chunk of its own
  EXPECT_EQ(over.ChunkCount(), 1);
  EXPECT_EQ(over.Total(), 129u);

  // Many appends crossing chunk borders keep their order.
  ZByteBuilder mix;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    // Lengths run 0, 5, 10 and so on up to 135 at i = 27, then start again at 0. That mixes empty
    // pieces, ones that share a chunk and ones above 128 that get their own.
    std::string piece(static_cast<size_t>(i * 5 % 140), static_cast<char>('a' + i % 26));
    mix.Append(ZByteArray(piece.data(), static_cast<int>(piece.size())));
    mix.AppendByte('|');
    expected += piece + "|";
  }
  EXPECT_EQ(Bytes(mix.Take()), expected);
}

TEST(ZByteBuilder, FailureIsSticky) {
  ZByteBuilder b;
  b.AppendByte('x');
  b.PushChunk(ZByteArray());  // an empty chunk sets the flag
  EXPECT_TRUE(b.Failed());
  b.AppendByte('y');
  EXPECT_TRUE(b.Take().IsNull());
  // Neither Take nor a later good append clears the failure flag, so the result stays null.
  b.Append(ZByteArray("abc", 3));
  EXPECT_TRUE(b.Take().IsNull());
}
