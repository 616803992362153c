// ZString and ZWString: sharing, copy on write, null versus empty, appends and
// their growth, buffer control and the text operations.
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZWString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using zulvar::ZString;
using zulvar::ZWString;

namespace {

// Reads the reference count in the buffer's header. A shared buffer counts its holders, and -1
// marks a private buffer that copies must not share.
int Refs(const ZString& s) { return s.Header()->refs; }

}  // namespace

TEST(ZString, NullEmptyAndFromPointer) {
  ZString fromNull(static_cast<const char*>(nullptr));
  ZString fromEmpty("");
  ZString fromZeroLength("abc", 0);
  ZString byDefault;
  // All four read as "" through Length, Data and IsEmpty. IsNull alone tells a string without text
  // from one holding an empty text.
  for (const ZString* s : {&fromNull, &fromEmpty, &fromZeroLength, &byDefault}) {
    EXPECT_EQ(s->Length(), 0);
    EXPECT_STREQ(s->Data(), "");
    EXPECT_TRUE(s->IsEmpty());
  }
  EXPECT_TRUE(fromNull.IsNull());
  EXPECT_TRUE(byDefault.IsNull());
  EXPECT_FALSE(fromEmpty.IsNull());
  EXPECT_FALSE(fromZeroLength.IsNull());
  // A negative length gives a null string even though the pointer is good, while length 0 above
  // gives a non-null "".
  EXPECT_TRUE(ZString("x", -1).IsNull());

  // Embedded zero bytes count in the length but stop comparison.
  ZString withZero("ab\0cd", 5);
  EXPECT_EQ(withZero.Length(), 5);
  EXPECT_EQ(withZero.Compare("ab"), 0);
}

TEST(ZString, AssignNullAndEmpty) {
  ZString s;
  s = "";
  EXPECT_FALSE(s.IsNull());
  EXPECT_EQ(s.Length(), 0);
  s = "text";
  // The cast picks the pointer overload. Assigning a null pointer makes the string null, whereas
  // assigning a null ZString empties it and leaves it non-null.
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.IsNull());
}

TEST(ZString, AssignPointerIntoOwnTextAndSelfAppend) {
  ZString s("hello");
  // The source lies inside the buffer being overwritten, so the assignment has to cope with
  // overlap. Offset 2 of "hello" leaves "llo", length 3.
  s = s.Data() + 2;
  EXPECT_STREQ(s.Data(), "llo");
  EXPECT_EQ(s.Length(), 3);

  ZString t("abc");
  // Source and target are one object, so the length to append must be the one from before the
  // append: 3 + 3 = 6.
  t.Append(t);
  EXPECT_STREQ(t.Data(), "abcabc");
  // Offset 1 with count 2 picks "bc" out of "abcabc". If the append moves to a larger buffer, the
  // old bytes must stay readable until they are copied.
  t.AppendN(t.Data() + 1, 2);  // from its own buffer, which may move
  EXPECT_STREQ(t.Data(), "abcabcbc");
}

TEST(ZString, CopySharesUntilWritten) {
  ZString a("shared text");
  ZString b(a);
  // Comparing the pointers proves sharing; equal text would also pass for a deep copy.
  EXPECT_EQ(a.Data(), b.Data());
  EXPECT_EQ(Refs(a), 2);
  ZString c;
  c = a;
  EXPECT_EQ(Refs(a), 3);
  // Writing through b gives it a buffer of its own and takes it off the shared count, which falls
  // from 3 to 2.
  b.AppendChar('!');
  EXPECT_STREQ(a.Data(), "shared text");
  EXPECT_STREQ(b.Data(), "shared text!");
  EXPECT_NE(a.Data(), b.Data());
  // The text is already lower case, yet MakeLower still leaves the shared buffer. That is why a
  // ends up as the sole holder with a count of 1.
  c.MakeLower();
  EXPECT_STREQ(a.Data(), "shared text");
  EXPECT_EQ(Refs(a), 1);
}

TEST(ZString, AssignNullStringToUniqueAndShared) {
  ZString unique("abcdef");
  const char* before = unique.Data();
  // The sole holder of a buffer keeps it when a null string is assigned: the length drops to 0 and
  // the pointer stays the same.
  unique = ZString();
  EXPECT_FALSE(unique.IsNull());  // emptied in place
  EXPECT_EQ(unique.Length(), 0);
  EXPECT_EQ(unique.Data(), before);

  ZString shared("abcdef");
  ZString other(shared);
  // A shared buffer can't be emptied in place without changing the other holder, so this string
  // moves to a different one and still ends up non-null.
  shared = ZString();
  EXPECT_FALSE(shared.IsNull());
  EXPECT_EQ(shared.Length(), 0);
  EXPECT_NE(shared.Data(), other.Data());
  EXPECT_STREQ(other.Data(), "abcdef");
}

TEST(ZString, PrivateBufferIsCopiedNotShared) {
  ZString priv("secret");
  priv.Header()->refs = -1;  // as ZString::Format leaves its result
  // With a count of -1 the copy constructor must duplicate the text. Sharing would leave two
  // strings on a buffer that has no count of holders.
  ZString copy(priv);
  EXPECT_NE(copy.Data(), priv.Data());
  EXPECT_STREQ(copy.Data(), "secret");
  ZString target("a much longer text than secret");
  const char* targetBuf = target.Data();
  // The target has room for 30 characters, so the 6 of "secret" fit and no new buffer is needed.
  target = priv;  // copies into its own unique buffer
  EXPECT_EQ(target.Data(), targetBuf);
  EXPECT_STREQ(target.Data(), "secret");
  priv.Clear();  // a private buffer stays and becomes ""
  EXPECT_FALSE(priv.IsNull());
  EXPECT_EQ(priv.Header()->refs, -1);
  // Puts back the ordinary count of one holder before the string is destroyed.
  priv.Header()->refs = 1;
}

TEST(ZString, AtBounds) {
  ZString s("abc");
  EXPECT_EQ(s.At(-1), 0);
  // Valid indexes are 0 to 2. Index 3 equals the length and gives 0, and so does any index outside
  // the text tried here.
  EXPECT_EQ(s.At(3), 0);
  EXPECT_EQ(s.At(0), 'a');
  EXPECT_EQ(s.At(2), 'c');
}

TEST(ZString, AppendGrowthOnSharedString) {
  ZString a("0123456789");  // L = 10
  ZString b(a);
  b.AppendN("abcde", 5);  // 15 + 7 = 22
  EXPECT_EQ(b.Length(), 15);
  // The new capacity is the new length plus half of it rounded down: 15 + 15 / 2 = 22.
  EXPECT_EQ(b.Capacity(), 22);
  EXPECT_EQ(Refs(b), 1);
  EXPECT_EQ(Refs(a), 1);
  // Appends into spare capacity stay in place.
  const char* buf = b.Data();
  // 15 + 3 = 18 still fits in 22, and b is the sole holder, so the pointer must not change.
  b.AppendCStr("xyz");
  EXPECT_EQ(b.Data(), buf);
  // A null text, a count of 0 and a null pointer with a positive count each append nothing.
  b.AppendCStr(nullptr);
  b.AppendN("q", 0);
  b.AppendN(nullptr, 3);
  EXPECT_STREQ(b.Data(), "0123456789abcdexyz");
}

TEST(ZString, AppendPastLimitLeavesStringUnchanged) {
  ZString s("abc");
  // Pretend a huge length through the header; nothing is read from p because
  // the limit check comes first.
  s.Header()->length = ZString::kMaxLength - 1;
  // The sum would be kMaxLength + 1, one past the limit. The append returns no status, so an
  // unchanged length is the sign of refusal.
  s.AppendN("xy", 2);
  EXPECT_EQ(s.Length(), ZString::kMaxLength - 1);
  // The buffer really holds 3 characters, so the true length has to be back before the text is
  // used again.
  s.Header()->length = 3;
  EXPECT_STREQ(s.Data(), "abc");
}

TEST(ZString, InitConcat) {
  ZString s;
  // Arguments come as length and pointer pairs. The joined length 5 gets capacity 5 + 5 / 2 = 7.
  EXPECT_TRUE(s.InitConcat(3, "abc", 2, "de"));
  EXPECT_STREQ(s.Data(), "abcde");
  EXPECT_EQ(s.Capacity(), 7);
  ZString z;
  // Joining nothing counts as success but allocates no text, so the string stays null.
  EXPECT_TRUE(z.InitConcat(0, nullptr, 0, nullptr));
  EXPECT_TRUE(z.IsNull());
  ZString bad;
  // The lengths add up to 0, so checking the sum alone would let this through; a negative part has
  // to be refused by itself.
  EXPECT_FALSE(bad.InitConcat(-1, "a", 1, "b"));
  // The first pointer has nowhere near kMaxLength characters behind it, so the limit must be
  // checked before anything is copied.
  EXPECT_FALSE(bad.InitConcat(ZString::kMaxLength, "a", 1, "b"));
  EXPECT_TRUE(bad.IsNull());
}

TEST(ZString, BufferControl) {
  ZString s;
  // A null string has no buffer of its own. MakeUnique gives it one holding "", which is why it
  // stops being null.
  EXPECT_TRUE(s.MakeUnique());
  EXPECT_FALSE(s.IsNull());

  ZString n;
  char* empty = n.GetBuffer(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(n.IsNull());  // the shared empty text, not written
  // On a null string SetLength(0) returns null, while GetBuffer(0) above returned a readable
  // pointer. Callers can't treat the two alike.
  EXPECT_EQ(n.SetLength(0), nullptr);
  EXPECT_EQ(n.GetBuffer(-1), nullptr);

  char* p = n.GetBuffer(10);
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "written");
  // Without an argument the length is measured up to the zero that strcpy wrote, giving 7. A
  // caller that writes no zero must pass the length.
  n.ReleaseBuffer();
  EXPECT_EQ(n.Length(), 7);
  EXPECT_STREQ(n.Data(), "written");
  n.ReleaseBuffer(100);  // clamped to the capacity
  EXPECT_EQ(n.Length(), n.Capacity());
  // An explicit length also places the closing zero, which cuts "written" down to "wri".
  n.ReleaseBuffer(3);
  EXPECT_STREQ(n.Data(), "wri");

  ZString shared("abcdef");
  ZString keep(shared);
  char* q = shared.GetBuffer(2);  // shared: a private copy of capacity max(2, 6)
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(shared.Capacity(), 6);
  EXPECT_STREQ(shared.Data(), "abcdef");
  EXPECT_NE(shared.Data(), keep.Data());

  // Shortening keeps the first 4 characters and ends the text after them.
  char* r = shared.SetLength(4);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(shared.Data(), "abcd");

  ZString res("ab");
  res.Reserve(100);
  EXPECT_EQ(res.Capacity(), 100);
  EXPECT_STREQ(res.Data(), "ab");
  res.Reserve(ZString::kMaxLength + 1);  // ignored
  EXPECT_EQ(res.Capacity(), 100);

  ZString alloc;
  // Allocate sets the length at once and writes the zero at index 5, but the 5 characters before
  // it are left for the caller to fill.
  ASSERT_TRUE(alloc.Allocate(5));
  EXPECT_EQ(alloc.Length(), 5);
  EXPECT_EQ(alloc.Data()[5], 0);
  ZString tooBig;
  EXPECT_FALSE(tooBig.Allocate(-1));
}

TEST(ZString, Wipe) {
  ZString s("password");
  // Spare room past the 8 characters lets the loop below check bytes that lie beyond the text.
  s.Reserve(20);
  ZString other(s);
  // The buffer is shared here, so Wipe has to work on a separate one. It clears this string and
  // not the text of other holders.
  s.Wipe();
  // The bound includes the capacity index itself, the slot for the closing zero.
  for (int i = 0; i <= s.Capacity(); ++i) EXPECT_EQ(s.Data()[i], 0) << i;
  EXPECT_STREQ(s.Data(), "");
  // Wipe keeps the length at 8, so Data reads as "" while Length does not say 0.
  EXPECT_EQ(s.Length(), 8);
  EXPECT_STREQ(other.Data(), "password");
}

TEST(ZString, CompareAndFind) {
  ZString s("Hello");
  EXPECT_EQ(s.Compare("Hello"), 0);
  EXPECT_EQ(s.Compare("Hellp"), -1);
  EXPECT_EQ(s.Compare("Hell"), 1);
  EXPECT_EQ(s.Compare(nullptr), 1);  // null counts as ""
  EXPECT_EQ(ZString().Compare(nullptr), 0);
  // As an unsigned byte 0xC3 is 195 and sorts after 'a' at 97. As a signed char it would be -61
  // and sort before it.
  EXPECT_EQ(ZString("\xC3").Compare("a"), 1);  // unsigned bytes
  EXPECT_EQ(s.CompareNoCase("hELLO"), 0);
  // Unlike Compare, which gives -1, 0 or 1, this returns the difference of the first unequal
  // lower-case characters: 108 - 112 = -4. Callers should test the sign.
  EXPECT_EQ(s.CompareNoCase("help"), 'l' - 'p');
  EXPECT_EQ(s.CompareNoCase(nullptr), 'h');

  EXPECT_EQ(s.Find('l'), 2);
  EXPECT_EQ(s.ReverseFind('l'), 3);
  EXPECT_EQ(s.Find('z'), -1);
  // Searching for zero finds the closing one at index 5, but an empty string reports -1 instead of
  // 0.
  EXPECT_EQ(s.Find('\0'), 5);
  EXPECT_EQ(ZString("").Find('\0'), -1);
  EXPECT_EQ(s.ReverseFind('z'), -1);
}

TEST(ZString, LeftMidFrom) {
  ZString s("abcdef");
  EXPECT_STREQ(s.Left(3).Data(), "abc");
  EXPECT_STREQ(s.Left(100).Data(), "abcdef");
  // A count of 0 or less yields a null string, not an empty one.
  EXPECT_TRUE(s.Left(0).IsNull());
  EXPECT_TRUE(s.Left(-1).IsNull());
  EXPECT_STREQ(s.MidFrom(4).Data(), "ef");
  // A negative start counts as 0 and gives the whole text, while a start at the length, 6 here,
  // gives a null string.
  EXPECT_STREQ(s.MidFrom(-3).Data(), "abcdef");
  EXPECT_TRUE(s.MidFrom(6).IsNull());
  EXPECT_TRUE(ZString("").Left(2).IsNull());
}

TEST(ZString, TrimAndLower) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \t", "a b"},
      {"\t \r\n", ""},
      {"\v\fx\v\f", "x"},
      {"\x80 x \xA0", "\x80 x \xA0"},
      {"none", "none"},
  };
  // Space, tab, line feed, carriage return, vertical tab and form feed are trimmed at the ends and
  // inner spaces stay. Bytes 0x80 and 0xA0 must survive, since they can be part of a UTF-8
  // character.
  for (const Case& c : cases) {
    ZString s(c.in);
    s.Trim();
    EXPECT_STREQ(s.Data(), c.out) << c.in;
    EXPECT_EQ(s.Length(), static_cast<int>(std::strlen(c.out)));
    // A text trimmed away completely becomes "" and not null.
    EXPECT_FALSE(s.IsNull());
  }
  ZString left("  x  ");
  left.TrimLeft();
  EXPECT_STREQ(left.Data(), "x  ");
  ZString right("  x  ");
  right.TrimRight();
  EXPECT_STREQ(right.Data(), "  x");

  ZString lower("MiXeD \xC3\x84 Z");
  // Only ASCII letters change. The bytes C3 84 are a capital letter in UTF-8 and must come through
  // untouched.
  lower.MakeLower();
  EXPECT_STREQ(lower.Data(), "mixed \xC3\x84 z");
}

TEST(ZString, ClearReleaseAttach) {
  ZString s("abc");
  // A sole holder drops its text and becomes null, unlike the private buffer above, which stays
  // and turns into "".
  s.Clear();
  EXPECT_TRUE(s.IsNull());
  ZString e("");
  e.Clear();  // length 0: nothing
  EXPECT_FALSE(e.IsNull());

  ZString owner("kept");
  // Attach takes over a reference without raising the count, so one is added first. Without it
  // adopted.Release would give up the reference that owner still relies on.
  owner.AddRef();
  char* raw = const_cast<char*>(owner.Data());
  ZString adopted;
  adopted.Attach(raw);
  EXPECT_EQ(Refs(owner), 2);
  adopted.Release();
  EXPECT_EQ(Refs(owner), 1);
  ZString n;
  n.Attach(nullptr);
  EXPECT_TRUE(n.IsNull());
  ZString a("a"), b("b");
  a.Swap(b);
  EXPECT_STREQ(a.Data(), "b");
  ZString moved(std::move(a));
  EXPECT_TRUE(a.IsNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(moved.Data(), "b");
  EXPECT_EQ(zulvar::ZStrLen(nullptr), 0);
}

TEST(ZWString, ModelMatchesNarrowType) {
  ZWString n(static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(n.IsNull());
  ZWString e(u"");
  EXPECT_FALSE(e.IsNull());
  EXPECT_EQ(e.Length(), 0);
  // The empty narrow and wide texts are the same bytes.
  EXPECT_EQ(reinterpret_cast<const void*>(ZString().Header()), reinterpret_cast<const void*>(ZWString().Header()));

  ZWString s;
  s = u"";
  EXPECT_FALSE(s.IsNull());
  s.AppendWStr(u"abc");
  s.AppendWStr(nullptr);
  // Appending from its own buffer doubles "abc", as with the narrow type.
  s.AppendImpl(s.Data(), s.Length());
  EXPECT_EQ(s.Compare(u"abcabc"), 0);
  EXPECT_EQ(s.Compare(u"abd"), -1);
  EXPECT_EQ(s.Compare(nullptr), 1);
  EXPECT_EQ(s.Length(), 6);
  EXPECT_EQ(s.Right(2).Compare(u"bc"), 0);
  EXPECT_EQ(s.Right(100).Compare(u"abcabc"), 0);
  EXPECT_TRUE(s.Right(0).IsNull());
  // Offset 4 of "abcabc" leaves "bc", again read from the buffer being replaced.
  s = s.Data() + 4;
  EXPECT_EQ(s.Compare(u"bc"), 0);

  ZWString big(u"x");
  // At the limit already, so even one more unit must be refused. The true length of 1 is put back
  // afterwards.
  big.Header()->length = ZWString::kMaxLength;
  big.AppendWStr(u"y");
  EXPECT_EQ(big.Length(), ZWString::kMaxLength);
  big.Header()->length = 1;

  ZWString b;
  char16_t* p = b.GetBuffer(4);
  ASSERT_NE(p, nullptr);
  p[0] = u'h';
  p[1] = u'i';
  p[2] = 0;
  b.ReleaseBuffer();
  EXPECT_EQ(b.Length(), 2);
  ZWString moved(std::move(b));
  EXPECT_TRUE(b.IsNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.Compare(u"hi"), 0);
  char16_t* q = moved.SetLength(5);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(moved.Length(), 5);
}

// ZWString's buffer control and ownership from each state a buffer can be
// in. The wide type has no copy, so a second holder of a buffer is what a
// container keeps: a raw reference (the count raised, as its take does)
// adopted with Attach, handed out with ResetToEmpty.
namespace {

// The values index both WideOp::want and startNames, so their order must match the rows of the
// table.
enum WideStart { kNullText, kUniqueText, kSharedText, kPrivateText };
enum WideBuffer { kSame, kNew, kNone, kSpare };  // where the string points after the call

// The expected state after one operation from one starting state.
struct WideWant {
  bool result;
  WideBuffer buffer;
  const char16_t* text;  // null: content undefined, only the length is checked
  int length;
  int refs;  // the count of the string's buffer (unchecked for kNone)
};

struct WideOp {
  const char* name;
  // The old buffer's reference is not released by the call (handed
  // elsewhere): its count stays and the test gives it back.
  bool keepsOld;
  // spare: a raw reference (count 1) to a buffer holding "xyz" that nobody
  // holds; before: the string's buffer before the call.
  bool (*run)(ZWString& s, char16_t* spare, const char16_t* before);
  WideWant want[4];  // by WideStart
};

// Copies by length, so a zero unit inside the text would show up in a comparison.
std::u16string Units(const ZWString& s) { return std::u16string(s.Data(), static_cast<size_t>(s.Length())); }

}  // namespace

TEST(ZWString, BufferControlAndOwnershipFromEveryState) {
  // A private buffer already counts as writable, so MakeUnique and a fitting PrepareWrite keep it
  // at -1. Outgrowing it moves to a new buffer with count 1. Allocate replaces the pointer without
  // releasing the old reference, so its caller has to deal with that first.
  const WideOp ops[] = {
      {"MakeUnique", false, [](ZWString& s, char16_t*, const char16_t*) { return s.MakeUnique(); },
       {{true, kNew, u"", 0, 1}, {true, kSame, u"abc", 3, 1}, {true, kNew, u"abc", 3, 1},
        {true, kSame, u"abc", 3, -1}}},
      {"PrepareWrite within the capacity", false,
       [](ZWString& s, char16_t*, const char16_t*) { return s.PrepareWrite(2); },
       {{true, kNew, nullptr, 2, 1}, {true, kSame, nullptr, 2, 1}, {true, kNew, nullptr, 2, 1},
        {true, kSame, nullptr, 2, -1}}},
      {"PrepareWrite past the capacity", false,
       [](ZWString& s, char16_t*, const char16_t*) { return s.PrepareWrite(8); },
       {{true, kNew, nullptr, 8, 1}, {true, kNew, nullptr, 8, 1}, {true, kNew, nullptr, 8, 1},
        {true, kNew, nullptr, 8, 1}}},
      {"Allocate", true, [](ZWString& s, char16_t*, const char16_t*) { return s.Allocate(4); },
       {{true, kNew, nullptr, 4, 1}, {true, kNew, nullptr, 4, 1}, {true, kNew, nullptr, 4, 1},
        {true, kNew, nullptr, 4, 1}}},
      {"Allocate past the limit", false,
       [](ZWString& s, char16_t*, const char16_t*) { return s.Allocate(ZWString::kMaxLength + 1); },
       {{false, kNone, u"", 0, 0}, {false, kSame, u"abc", 3, 1}, {false, kSame, u"abc", 3, 2},
        {false, kSame, u"abc", 3, -1}}},
      {"Attach", false,
       [](ZWString& s, char16_t* spare, const char16_t*) {
         s.Attach(spare);
         return true;
       },
       {{true, kSpare, u"xyz", 3, 1}, {true, kSpare, u"xyz", 3, 1}, {true, kSpare, u"xyz", 3, 1},
        {true, kSpare, u"xyz", 3, 1}}},
      {"Attach null", false,
       [](ZWString& s, char16_t*, const char16_t*) {
         s.Attach(nullptr);
         return true;
       },
       {{true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}}},
      {"Release", false,
       [](ZWString& s, char16_t*, const char16_t*) {
         s.Release();
         return true;
       },
       {{true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}}},
      {"ResetToEmpty", true,
       [](ZWString& s, char16_t*, const char16_t*) {
         s.ResetToEmpty();
         return true;
       },
       {{true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}, {true, kNone, u"", 0, 0}}},
      // The pointers change places, no count changes; the other side then
      // hands the old reference out.
      {"Swap", true,
       [](ZWString& s, char16_t* spare, const char16_t* before) {
         ZWString other;
         other.Attach(spare);
         s.Swap(other);
         // Must be read before the reset below, which makes other forget the old buffer. The reset
         // also stops other's destructor from releasing a reference the test still has to check.
         bool swapped = other.Data() == before;
         other.ResetToEmpty();
         return swapped;
       },
       {{true, kSpare, u"xyz", 3, 1}, {true, kSpare, u"xyz", 3, 1}, {true, kSpare, u"xyz", 3, 1},
        {true, kSpare, u"xyz", 3, 1}}},
      {"move assignment", false,
       [](ZWString& s, char16_t* spare, const char16_t*) {
         ZWString other;
         other.Attach(spare);
         s = std::move(other);
         return other.IsNull();  // NOLINT(bugprone-use-after-move)
       },
       {{true, kSpare, u"xyz", 3, 1}, {true, kSpare, u"xyz", 3, 1}, {true, kSpare, u"xyz", 3, 1},
        {true, kSpare, u"xyz", 3, 1}}},
      {"move assignment to itself", false,
       [](ZWString& s, char16_t*, const char16_t*) {
         ZWString& same = s;
         s = std::move(same);
         return true;
       },
       {{true, kNone, u"", 0, 0}, {true, kSame, u"abc", 3, 1}, {true, kSame, u"abc", 3, 2},
        {true, kSame, u"abc", 3, -1}}},
  };
  const char* const startNames[] = {"null", "unique", "shared", "private"};
  for (const WideOp& op : ops) {
    for (int start = kNullText; start <= kPrivateText; start++) {
      SCOPED_TRACE(std::string(op.name) + " on a " + startNames[start] + " string");
      const WideWant& want = op.want[start];
      ZWString s;
      ZWString holder;  // the second holder of a shared buffer
      if (start != kNullText) s = u"abc";
      if (start == kSharedText) {
        // The count is raised by hand because Attach adds none. Both strings then hold one of the
        // 2 references, and both destructors balance.
        s.Header()->refs = 2;
        holder.Attach(const_cast<char16_t*>(s.Data()));
      }
      if (start == kPrivateText) s.Header()->refs = -1;
      char16_t* before = const_cast<char16_t*>(s.Data());
      ZWString made(u"xyz");
      char16_t* spare = const_cast<char16_t*>(made.Data());
      // ResetToEmpty drops the pointer and leaves the count at 1, so made's destructor does not
      // free the buffer.
      made.ResetToEmpty();  // the reference is now spare's alone
      EXPECT_TRUE(made.IsNull());

      EXPECT_EQ(op.run(s, spare, before), want.result);

      switch (want.buffer) {
        case kSame: EXPECT_EQ(s.Data(), before); break;
        case kNew: EXPECT_TRUE(s.Data() != before && s.Data() != spare && !s.IsNull()); break;
        case kNone: EXPECT_TRUE(s.IsNull()); break;
        case kSpare: EXPECT_EQ(s.Data(), spare); break;
      }
      EXPECT_EQ(s.Length(), want.length);
      // Holds for each outcome, even where the content is undefined: the text always ends with a
      // zero at its length.
      EXPECT_EQ(s.Data()[s.Length()], 0);
      if (want.text) {
        EXPECT_EQ(Units(s), want.text);
      }
      if (want.buffer != kNone) {
        EXPECT_EQ(s.Header()->refs, want.refs);
      }
      // The operation did not take the spare buffer, so a temporary adopts it and its destructor
      // gives the reference back.
      if (want.buffer != kSpare) {
        ZWString unused;
        unused.Attach(spare);
      }
      // The old buffer: still the other holder's where it was shared, and
      // still counted where the call handed its reference out.
      const bool left = want.buffer != kSame && start != kNullText;
      if (start == kSharedText) {
        EXPECT_EQ(Units(holder), u"abc");
        // A released reference takes the count from 2 to 1, as with Release. It stays 2 when the
        // string kept the buffer or the call handed the reference out, as with Allocate.
        EXPECT_EQ(holder.Header()->refs, left && !op.keepsOld ? 1 : 2);
      }
      if (left && op.keepsOld) {
        ZWString handedBack;
        // Adopts the reference that was handed out, both to check the text is intact and to
        // release it at the end of the block.
        handedBack.Attach(before);
        EXPECT_EQ(Units(handedBack), u"abc");
        if (start != kSharedText) {
          EXPECT_EQ(handedBack.Header()->refs, start == kPrivateText ? -1 : 1);
        }
      }
    }
  }
}
