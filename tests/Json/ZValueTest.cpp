// ZValue conversions, copies and moves.
#include "ZClasses/Core/ZValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

using namespace zulvar;

namespace {

ZValue Dbl(double d) {
  ZValue v;
  v.tag = ZValue::kDouble;
  v.real = d;
  return v;
}

ZValue Bool(bool b) {
  ZValue v;
  v.tag = ZValue::kBool;
  // A bool is kept in the integer field as 1 or 0; the tag alone tells it from an integer.
  v.integer = b ? 1 : 0;
  return v;
}

// Copies by length, so zero bytes inside the string survive into the comparison.
std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

// The tag alone picks the conversion. Text is read as a number from its start, so "42abc" gives 42
// and "abc" gives 0, and too many digits saturate. Numbers convert to text but give an empty byte
// array.
TEST(ZValue, ConversionsByTag) {
  ZValue nil;
  EXPECT_FALSE(nil.ToBool());
  EXPECT_EQ(0, nil.ToInt64());
  EXPECT_EQ(0.0, nil.ToDouble());
  EXPECT_EQ(0, nil.ToString().Length());
  EXPECT_EQ("<nil>", S(nil.DebugString()));

  ZValue i(int64_t{-42});
  EXPECT_TRUE(i.ToBool());
  EXPECT_EQ(-42, i.ToInt64());
  EXPECT_EQ(-42.0, i.ToDouble());
  EXPECT_EQ("-42", S(i.ToString()));
  EXPECT_EQ("int(-42)", S(i.DebugString()));
  EXPECT_EQ(0, i.ToBytes().Size());

  EXPECT_EQ("0.5", S(Dbl(0.5).ToString()));
  EXPECT_EQ("1234567", S(Dbl(1234567.0).ToString()));
  EXPECT_EQ("0.1", S(Dbl(0.1).ToString()));
  EXPECT_EQ("dbl(2.5)", S(Dbl(2.5).DebugString()));
  // NaN counts as true and negative zero as false, which is the result of comparing with zero.
  EXPECT_TRUE(Dbl(std::nan("")).ToBool());
  EXPECT_FALSE(Dbl(-0.0).ToBool());
  EXPECT_EQ(0, Dbl(0.5).ToBytes().Size());

  EXPECT_EQ("true", S(Bool(true).ToString()));
  EXPECT_EQ("false", S(Bool(false).DebugString()));
  EXPECT_EQ(1, Bool(true).ToInt64());
  EXPECT_EQ(0, Bool(false).ToInt64());
  EXPECT_EQ(1.0, Bool(true).ToDouble());

  ZValue t(ZString("42abc"));
  EXPECT_EQ(42, t.ToInt64());
  EXPECT_EQ(42.0, t.ToDouble());
  EXPECT_TRUE(t.ToBool());
  EXPECT_EQ("\"42abc\"", S(t.DebugString()));
  ZByteArray tb = t.ToBytes();
  ASSERT_EQ(5, tb.Size());
  EXPECT_EQ('c', tb.At(4));
  EXPECT_EQ(t.text.Data(), t.ToString().Data());  // shared, not copied
  ZValue abc(ZString("abc"));
  EXPECT_EQ(0, abc.ToInt64());
  EXPECT_EQ(0.0, abc.ToDouble());
  EXPECT_FALSE(ZValue(ZString("")).ToBool());
  EXPECT_EQ(INT64_MAX, ZValue(ZString("99999999999999999999")).ToInt64());
  EXPECT_TRUE(std::isinf(ZValue(ZString("inf")).ToDouble()));

  ZValue b(ZByteArray("12\0x", 4));
  // Reading the number stops at the zero byte, while the conversion to text further down keeps all
  // four bytes.
  EXPECT_EQ(12, b.ToInt64());
  EXPECT_EQ(12.0, b.ToDouble());
  EXPECT_EQ("<buf 4 bytes>", S(b.DebugString()));
  ZString bs = b.ToString();
  EXPECT_EQ(4, bs.Length());  // embedded zero kept
  EXPECT_EQ('x', bs.At(3));
  EXPECT_EQ(b.bytes.Data(), b.ToBytes().Data());
  // Bytes with no terminator behind them are still read as text safely.
  ZValue digits(ZByteArray("7777", 4));
  EXPECT_EQ(7777, digits.ToInt64());

  ZValue odd;
  // A tag outside the known set must act like an empty value and not select a payload field.
  odd.tag = 9;
  EXPECT_FALSE(odd.ToBool());
  EXPECT_EQ(0, odd.DebugString().Length());
}

// The fraction is cut towards zero. 2^63 is one more than INT64_MAX and saturates, while 2^63 -
// 1024, the largest double below it, converts exactly. NaN gives INT64_MIN.
TEST(ZValue, DoubleToIntegerTruncatesAndSaturates) {
  EXPECT_EQ(2, Dbl(2.9).ToInt64());
  EXPECT_EQ(-2, Dbl(-2.9).ToInt64());
  EXPECT_EQ(INT64_MAX, Dbl(1e300).ToInt64());
  EXPECT_EQ(INT64_MIN, Dbl(-1e300).ToInt64());
  EXPECT_EQ(INT64_MIN, Dbl(std::nan("")).ToInt64());
  EXPECT_EQ(INT64_MAX, Dbl(9223372036854775808.0).ToInt64());
  EXPECT_EQ(INT64_MIN, Dbl(-9223372036854775808.0).ToInt64());
  EXPECT_EQ(9223372036854774784, Dbl(9223372036854774784.0).ToInt64());
}

TEST(ZValue, CopyMoveAndClear) {
  ZValue a(ZString("text"));
  ZValue copy(a);
  EXPECT_EQ(a.text.Data(), copy.text.Data());
  ZValue moved(static_cast<ZValue&&>(copy));
  EXPECT_EQ(ZValue::kNil, copy.tag);
  EXPECT_EQ(0, copy.ToString().Length());
  EXPECT_EQ("text", S(moved.ToString()));

  ZValue dst(ZByteArray("xy", 2));
  ZValue src(int64_t{7});
  // Move assignment swaps the payloads and sets the source's tag to nil. The source then still
  // holds the two bytes, but its conversions go by the tag and report nothing.
  dst = static_cast<ZValue&&>(src);
  EXPECT_EQ(7, dst.ToInt64());
  EXPECT_EQ(ZValue::kNil, src.tag);
  EXPECT_FALSE(src.ToBool());
  EXPECT_EQ(0, src.ToInt64());
  EXPECT_EQ(0, src.ToBytes().Size());
  EXPECT_EQ(2, src.bytes.Size());  // the destination's former buffer, until destroyed
  ZValue& self = dst;
  // Assigning a value to itself, by copy or by move, must keep it; clearing the source after a
  // move would lose the 7.
  dst = self;
  dst = static_cast<ZValue&&>(self);
  EXPECT_EQ(7, dst.ToInt64());

  ZValue c;
  c = a;
  EXPECT_EQ(a.text.Data(), c.text.Data());
  // Clear drops the shared text as well as the tag, unlike a move, which may leave a buffer
  // behind.
  c.Clear();
  EXPECT_TRUE(c.text.IsNull());
  EXPECT_EQ(ZValue::kNil, c.tag);
}

}  // namespace
