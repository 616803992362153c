// The copy-on-write rule ZString and ZByteArray share: the same holders give
// the same outcome for both, private buffers (negative count) included.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

using zulvar::ZByteArray;
using zulvar::ZString;

namespace {

ZString Make(const ZString*, const char* s) { return ZString(s); }
ZByteArray Make(const ZByteArray*, const char* s) { return ZByteArray(s, static_cast<int>(std::string(s).size())); }
std::string Text(const ZString& s) { return std::string(s.Data(), static_cast<size_t>(s.Length())); }
std::string Text(const ZByteArray& a) {
  return std::string(reinterpret_cast<const char*>(a.Data()), static_cast<size_t>(a.Size()));
}

template <typename T>
class SharedBuffer : public ::testing::Test {
 protected:
  static T New(const char* s) { return Make(static_cast<const T*>(nullptr), s); }
  // A holder whose buffer is private, as a formatted text may be left.
  static T Private(const char* s) {
    T t = New(s);
    t.Header()->refs = -1;
    return t;
  }
  // Gives a private buffer back to the counted world so it is freed.
  static void Unprivate(T& t) { t.Header()->refs = 1; }
};

using Holders = ::testing::Types<ZString, ZByteArray>;
TYPED_TEST_SUITE(SharedBuffer, Holders);

TYPED_TEST(SharedBuffer, CopiesShareCountedBuffersAndCopyPrivateOnes) {
  TypeParam counted = TestFixture::New("hello");
  TypeParam share(counted);
  EXPECT_EQ(share.Data(), counted.Data());
  EXPECT_EQ(counted.Header()->refs, 2);

  TypeParam priv = TestFixture::Private("secret");
  TypeParam copy(priv);
  EXPECT_NE(copy.Data(), priv.Data());
  EXPECT_EQ(Text(copy), "secret");
  EXPECT_EQ(copy.Header()->refs, 1);
  EXPECT_EQ(priv.Header()->refs, -1);
  TestFixture::Unprivate(priv);
}

TYPED_TEST(SharedBuffer, AssignmentIntoAPrivateHolderCopiesTheBytes) {
  TypeParam source = TestFixture::New("abc");
  // Room enough: the private buffer stays, private, with the new bytes.
  TypeParam roomy = TestFixture::Private("a longer text");
  const void* before = roomy.Data();
  roomy = source;
  EXPECT_EQ(roomy.Data(), before);
  EXPECT_EQ(Text(roomy), "abc");
  EXPECT_EQ(roomy.Header()->refs, -1);
  EXPECT_EQ(source.Header()->refs, 1);
  TestFixture::Unprivate(roomy);

  // No room: a new counted buffer of its own.
  TypeParam small = TestFixture::Private("x");
  small = source;
  EXPECT_NE(static_cast<const void*>(small.Data()), static_cast<const void*>(source.Data()));
  EXPECT_EQ(Text(small), "abc");
  EXPECT_EQ(small.Header()->refs, 1);
  EXPECT_EQ(source.Header()->refs, 1);
}

TYPED_TEST(SharedBuffer, AssigningAPrivateSourceLeavesOtherHoldersAlone) {
  TypeParam target = TestFixture::New("shared text");
  TypeParam other(target);
  TypeParam priv = TestFixture::Private("mine");
  target = priv;
  EXPECT_NE(target.Data(), priv.Data());
  EXPECT_NE(target.Data(), other.Data());
  EXPECT_EQ(Text(target), "mine");
  EXPECT_EQ(Text(other), "shared text");
  EXPECT_EQ(other.Header()->refs, 1);
  TestFixture::Unprivate(priv);

  // A holder of a shared buffer that makes it unique gets a copy.
  TypeParam a = TestFixture::New("abc");
  TypeParam b(a);
  ASSERT_TRUE(b.MakeUnique());
  EXPECT_NE(a.Data(), b.Data());
  EXPECT_EQ(Text(b), "abc");
  EXPECT_EQ(a.Header()->refs, 1);
}

}  // namespace
