// SCRAM-SHA-256 steps against the published exchange of RFC 7677, and the
// base64 wrappers.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/Auth/ZScram.h"

using namespace zulvar;

namespace {

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }
std::string B(const ZByteArray& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

// The nonce here begins with the client's own, rOprNGfwEbeRWgbNEkqO, and the server's part follows
// it.
const char kServerFirst[] = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// "biws" is the base64 of "n,,", the header that says no channel binding is used.
const char kClientFinal[] =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const char kServerFinal[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

}  // namespace

TEST(ScramTest, Rfc7677VectorReproducesClientFinalAndServerSignature) {
  ZString bare = ScramClientFirstBare("user", "rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(S(bare), "n=user,r=rOprNGfwEbeRWgbNEkqO");
  ZString nonce;
  ZByteArray salt;
  uint32_t iterations = 0;
  ASSERT_TRUE(ScramParseServerFirst(kServerFirst, &nonce, &salt, &iterations));
  EXPECT_EQ(iterations, 4096u);
  ZString password("pencil");
  ZString signature;
  // Both earlier messages go in exactly as exchanged, because the proof and the server's signature
  // are computed over their text. The empty header argument gives c=biws, the same as "n,,".
  ZString final = ScramClientFinal(&password, bare, kServerFirst, nonce, salt, iterations, "", &signature);
  EXPECT_EQ(S(final), kClientFinal);
  EXPECT_EQ("v=" + S(signature), kServerFinal);
  // The password argument is consumed.
  EXPECT_TRUE(password.IsEmpty());

  // Each call gets its own password, since ScramClientFinal empties the one it is handed.
  ZString again("pencil");
  // An extension after the signature, here ",x=1", does not make the check fail.
  EXPECT_TRUE(ScramVerifyServerFinal(std::string(kServerFinal).append(",x=1").c_str(), &again, bare, kServerFirst,
                                     nonce, salt, iterations, "n,,"));
  std::string wrong = kServerFinal;
  // Changes the last character before the "=" and picks one that surely differs. The text stays
  // valid base64 of the same length, so only the signature comparison can refuse it.
  wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == 'A' ? 'B' : 'A';
  ZString third("pencil");
  EXPECT_FALSE(ScramVerifyServerFinal(wrong.c_str(), &third, bare, kServerFirst, nonce, salt, iterations, "n,,"));
  ZString fourth("pencil");
  EXPECT_FALSE(ScramVerifyServerFinal("e=invalid-proof", &fourth, bare, kServerFirst, nonce, salt, iterations, ""));
}

TEST(ScramTest, ServerFirstParsing) {
  // 4096 is the lowest count accepted: 4095 is refused, and so is 1000001 at the other end.
  // 99999999999999 does not fit 32 bits and must be refused, not wrapped into the range.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"r=abc,s=QUJD,i=4096", true},  {"r=abc,s=QUJD,i=4095", false}, {"r=abc,s=QUJD,i=1000001", false},
      {"r=abc,s=!!!!,i=4096", false}, {"m=x,r=abc,s=QUJD,i=4096", true}, {"r=abc,,s=QUJD,i=4096", false},
      {"r=abc,s=QUJD", false},        {"r=abc,sQUJD,i=4096", false},    {"", false},
      {"r=abc,s=QUJD,i=99999999999999", false},
  };
  for (const Case& c : cases) {
    ZString nonce;
    ZByteArray salt;
    uint32_t iterations = 0;
    EXPECT_EQ(ScramParseServerFirst(c.text, &nonce, &salt, &iterations), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(S(nonce), "abc");
      EXPECT_EQ(B(salt), "ABC");
      EXPECT_EQ(iterations, 4096u);
    }
  }
}

TEST(ScramTest, SaslNameEscapesCommaAndEquals) {
  // The equals sign starts an escape, so it has to be escaped itself. Replacing commas first and
  // equals signs in a second pass would turn "=2C" into "=3D2C".
  EXPECT_EQ(S(ScramClientFirstBare("a,b=c", "N")), "n=a=2Cb=3Dc,r=N");
}

TEST(ScramTest, ClientFinalRefusesBadIterationsAndEmptySalt) {
  ZString pw("x");
  // The iteration limit holds here too, not just in the parser. The password is emptied on refusal
  // as well, so a caller cannot retry with the same string.
  EXPECT_TRUE(ScramClientFinal(&pw, "n=,r=a", "r=ab,s=QUJD,i=1", "ab", ZByteArray("ABC", 3), 1, "", nullptr).IsEmpty());
  EXPECT_TRUE(pw.IsEmpty());
  ZString pw2("x");
  EXPECT_TRUE(ScramBuildClientFinal(&pw2, "n=,r=a", "r=ab", "ab", ZByteArray(), 4096, "").IsEmpty());
}

TEST(ScramTest, Base64Wrappers) {
  ZString out;
  EXPECT_EQ(S(Base64EncodeBytes(&out, reinterpret_cast<const uint8_t*>("abc"), 3)), "YWJj");
  EXPECT_EQ(S(out), "YWJj");
  // A zero length or a null pointer gives an empty text, not an error.
  EXPECT_TRUE(Base64EncodeBytes(&out, reinterpret_cast<const uint8_t*>("abc"), 0).IsEmpty());
  EXPECT_TRUE(Base64EncodeBytes(&out, nullptr, 3).IsEmpty());
  EXPECT_EQ(B(Base64DecodeString("YWJj")), "abc");
  EXPECT_EQ(B(Base64DecodeString("YW Jj\r\n")), "abc");
  // These fail for a length that is not a multiple of four, padding in the middle, data after
  // padding and a character of the URL alphabet. Empty input also gives size 0, so the size alone
  // does not tell a failure from empty data.
  for (const char* bad : {"YWJ", "Y=Jj", "YQ==YQ==", "YW-j", ""}) {
    EXPECT_EQ(Base64DecodeString(bad).Size(), 0) << bad;
  }
}
