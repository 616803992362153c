// Content-Encoding decoding against bodies encoded by Python's zlib, gzip,
// brotli and zstandard.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Http/HttpClientHarness.h"
#include "Http/HttpTestUtil.h"

using namespace zulvar;
using httptest::Unhex;

namespace {

// The length comes from size(), not from a terminator, so zero bytes inside an encoded body
// survive. Text() reads the length back the same way, which lets the tests compare whole bodies
// byte for byte.
ZByteArray Bytes(const std::string& s) { return ZByteArray(s.data(), static_cast<int>(s.size())); }
std::string Text(const ZByteArray& b) { return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(b.Size())); }

// name -> encoded bytes of one seeded random text ("plain").
std::map<std::string, std::string> Encodings() {
  const char* script = R"PY(
import random, zlib, gzip, brotli, zstandard
rng = random.Random(51)
words = ["alpha", "beta", "gamma", "delta", "zulvar", "\n", "0123456789"]
plain = "".join(rng.choice(words) for _ in range(4000)).encode()
def raw(b):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(b) + c.flush()
out = {
  "plain": plain,
  "gzip": gzip.compress(plain, mtime=0),
  "zlib": zlib.compress(plain),
  "raw": raw(plain),
  "br": brotli.compress(plain),
  "zstd": zstandard.ZstdCompressor().compress(plain),
  "gzip,br": brotli.compress(gzip.compress(plain, mtime=0)),
}
for k, v in out.items():
    print(k, v.hex())
)PY";
  std::map<std::string, std::string> out;
  for (const std::string& line : httptest::PythonLines(script, "")) {
    // Each output line is "name hex". Neither part holds a space, "gzip,br" included, so the first
    // space is the split point.
    size_t sp = line.find(' ');
    out[line.substr(0, sp)] = Unhex(line.substr(sp + 1));
  }
  return out;
}

TEST(ContentDecoding, TableAgainstPython) {
  HTTP_REQUIRE_PYTHON_MODULE("brotli");
  HTTP_REQUIRE_PYTHON_MODULE("zstandard");
  auto e = Encodings();
  // Operator[] below adds an empty entry for a name that is not there, so the seven names are
  // counted before they are used.
  ASSERT_EQ(e.size(), 7u);
  const std::string plain = e["plain"];
  struct Case {
    // Listed in the order they were applied, so decoding runs from the last name: for "GZip, br"
    // the brotli layer comes off first and leaves the gzip body.
    const char* codings;
    std::string input;
    // 0 means no limit. The limit is inclusive: plain.size() passes, one byte less fails.
    int64_t max;
    bool ok;
    // On failure this is what is left after the codings that could be undone, not an empty body.
    std::string output;
  } cases[] = {
      {"gzip", e["gzip"], 0, true, plain},
      {"x-gzip", e["gzip"], 0, true, plain},
      {"GZip, br", e["gzip,br"], 0, true, plain},
      {"deflate", e["zlib"], 0, true, plain},
      {"deflate", e["raw"], 0, true, plain},  // through the second attempt
      {"br", e["br"], 0, true, plain},
      {"zstd", e["zstd"], 0, true, plain},
      {"identity", plain, 0, true, plain},
      {" , identity ,, ", plain, 0, true, plain},
      {"gzip, compress", e["gzip"], 0, false, e["gzip"]},  // unknown last: nothing undone
      {"compress, gzip", e["gzip"], 0, false, plain},      // unknown first: gzip undone
      {"gzip", e["gzip"], static_cast<int64_t>(plain.size()) - 1, false, e["gzip"]},
      {"gzip", e["gzip"], static_cast<int64_t>(plain.size()), true, plain},
      {"br", e["gzip"], 0, false, e["gzip"]},
      {"", plain, 0, false, plain},
  };
  for (const Case& k : cases) {
    bool ok = true;
    ZByteArray out = DecodeContentEncoding(ZString(k.codings), Bytes(k.input), k.max, &ok);
    EXPECT_EQ(ok, k.ok) << k.codings;
    EXPECT_TRUE(Text(out) == k.output) << k.codings;
  }
  // Seventeen identities push gzip past the sixteen names that count.
  std::string many;
  for (int i = 0; i < 17; i++) many += "identity, ";
  many += "gzip";
  // Starts false here, so the success has to be written by the call.
  bool ok = false;
  ZByteArray out = DecodeContentEncoding(ZString(many.c_str()), Bytes(e["gzip"]), 0, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Text(out) == e["gzip"]);
}

TEST(ContentDecoding, ResponseBodyHook) {
  HTTP_REQUIRE_PYTHON_MODULE("brotli");
  auto e = Encodings();
  ZHttpClient c(nullptr);
  ZHttpResponse r;
  r.contentEncoding = "gzip";
  r.body = Bytes(e["gzip"]);
  c.DecodeResponseBody(&r);  // decodeContent off: untouched
  EXPECT_EQ(httptest::Str(r.contentEncoding), "gzip");
  c.options.decodeContent = 1;
  // The text has 4000 words of one byte or more, so 10 bytes is far too few.
  c.options.maxBodyBytes = 10;
  c.DecodeResponseBody(&r);  // over the limit: kept as received
  EXPECT_EQ(httptest::Str(r.contentEncoding), "gzip");
  EXPECT_TRUE(Text(r.body) == e["gzip"]);
  c.options.maxBodyBytes = 0;
  c.DecodeResponseBody(&r);
  // A decoded body no longer carries a coding, so the field is emptied along with it.
  EXPECT_EQ(r.contentEncoding.Length(), 0);
  EXPECT_TRUE(Text(r.body) == e["plain"]);
}

}  // namespace
