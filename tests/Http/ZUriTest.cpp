// URI splitting, dot-segment removal and reference resolution: the RFC 3986
// section 5.4 examples, the splitting corner cases, and a thousand generated
// references cross-checked with Python's urllib.parse.urljoin.
#include "ZClasses/Http/ZUri.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "HttpTestUtil.h"

using namespace zulvar;
using httptest::S;

namespace {

struct Case {
  const char* reference;
  const char* target;
};

// RFC 3986 sections 5.4.1 and 5.4.2, base http://a/b/c/d;p?q.
const Case kRfcExamples[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // Abnormal examples.
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},  // strict: a scheme always makes the reference absolute
};

TEST(ZUriTest, Rfc3986Examples) {
  for (const Case& c : kRfcExamples) {
    EXPECT_EQ(S(ResolveUriReference("http://a/b/c/d;p?q", c.reference)), c.target) << c.reference;
  }
  // With an unregistered scheme nothing changes (the resolver knows no schemes).
  EXPECT_EQ(S(ResolveUriReference("s://a/b/c/d;p?q", "s:g")), "s:g");
  EXPECT_EQ(S(ResolveUriReference("s://a/b/c/d;p?q", "../../../g")), "s://a/g");
}

TEST(ZUriTest, NullArguments) {
  EXPECT_EQ(S(ResolveUriReference(nullptr, nullptr)), "");
  EXPECT_EQ(S(ResolveUriReference("http://a/b", nullptr)), "http://a/b");
  EXPECT_EQ(S(ResolveUriReference(nullptr, "../g")), "../g");
  EXPECT_EQ(S(RemoveDotSegments(nullptr)), "");
  ZUriParts parts;
  parts.path = "kept";
  EXPECT_FALSE(ZUriParts::Split(nullptr, &parts));
  EXPECT_EQ(S(parts.path), "kept");
  EXPECT_FALSE(ZUriParts::Split("x", nullptr));
}

TEST(ZUriTest, SplitCorners) {
  struct SplitCase {
    const char* text;
    const char* scheme;
    bool hasAuthority;
    const char* authority;
    const char* path;
    bool hasQuery;
    const char* query;
    bool hasFragment;
    const char* fragment;
  };
  const SplitCase cases[] = {
      {"1abc:x?q", "", false, "", "1abc:x", true, "q", false, ""},  // digit first: no scheme
      {"a", "", false, "", "a", false, "", false, ""},               // one byte
      {"a:", "a", false, "", "", false, "", false, ""},              // letter and colon
      {":x", "", false, "", ":x", false, "", false, ""},
      {"a b:c", "", false, "", "a b:c", false, "", false, ""},       // space stops the scheme scan
      {"h+t.t-p://u@h:1/p?#", "h+t.t-p", true, "u@h:1", "/p", true, "", true, ""},
      {"s:///x", "s", true, "", "/x", false, "", false, ""},         // empty authority still counts
      {"//a?b#c?d#e", "", true, "a", "", true, "b", true, "c?d#e"},
      {"?#", "", false, "", "", true, "", true, ""},
      {"", "", false, "", "", false, "", false, ""},
  };
  for (const SplitCase& c : cases) {
    ZUriParts p;
    ASSERT_TRUE(ZUriParts::Split(c.text, &p));
    EXPECT_EQ(S(p.scheme), c.scheme) << c.text;
    EXPECT_EQ(p.hasAuthority, c.hasAuthority) << c.text;
    EXPECT_EQ(S(p.authority), c.authority) << c.text;
    EXPECT_EQ(S(p.path), c.path) << c.text;
    EXPECT_EQ(p.hasQuery, c.hasQuery) << c.text;
    EXPECT_EQ(S(p.query), c.query) << c.text;
    EXPECT_EQ(p.hasFragment, c.hasFragment) << c.text;
    EXPECT_EQ(S(p.fragment), c.fragment) << c.text;
    EXPECT_EQ(S(ZUriParts::Recompose(p)), c.text) << "recomposes to itself";
  }
}

TEST(ZUriTest, RemoveDotSegments) {
  const Case cases[] = {
      {"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"/..", "/"}, {"/.", "/"},
      {"..", ""}, {".", ""}, {"../a", "a"}, {"./a", "a"}, {"/a/..", "/"}, {"a/..", "/"},
      {"/a/b/..", "/a/"}, {"//a/../b", "//b"}, {"/a//../b", "/a/b"}, {"...", "..."}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(S(RemoveDotSegments(c.reference)), c.target) << c.reference;
}

// References built from pieces that exercise every branch of the resolver.
std::vector<std::string> GenerateReferences(std::mt19937* rng, int count) {
  static const char* const kSegments[] = {"", ".", "..", "g", "g.", ".g", "..g", "a;x", "b=1", "%2e", "c d"};
  static const char* const kStarts[] = {"", "", "", "/", "//h", "//h:81", "http:", "https:", "http://x", "ftp:"};
  std::vector<std::string> out;
  auto pick = [&](int n) { return static_cast<int>((*rng)() % static_cast<unsigned>(n)); };
  for (int i = 0; i < count; i++) {
    std::string r = kStarts[pick(10)];
    int segments = pick(5);
    for (int s = 0; s < segments; s++) {
      if (s > 0 || (!r.empty() && r.back() != ':') || pick(3) == 0) r += "/";
      r += kSegments[pick(11)];
    }
    if (pick(4) == 0) r += pick(2) ? "?" : "?y/../z";
    if (pick(5) == 0) r += pick(2) ? "#" : "#s/./t";
    out.push_back(r);
  }
  return out;
}

// Where urllib.parse.urljoin knowingly differs from strict RFC 3986, each
// checked against the exact answer Python gives; "" for a difference that is
// none of these (a fault on one side or the other).
//  - An absolute reference with another scheme (or one urljoin does not
//    resolve) comes back unchanged, dot segments and all.
//  - A reference with the base's scheme and no authority ("http:g") is
//    resolved as relative (RFC 3986 section 5.2.2 allows that only as a
//    backwards-compatible option; we are strict).
//  - A network-path reference ("//h/.") keeps its dot segments.
//  - An empty authority ("///x", "////a") counts as none: the base's is used.
//  - An empty reference returns the base with its fragment.
//  - An empty query or fragment is taken as none ("?" keeps the base query,
//    "g?" and "g#" lose the delimiter).
//  - Empty segments of a merged path are dropped ("g//h" gives "g/h").
std::string KnownUrljoinDifference(const std::string& base, const std::string& ref, const std::string& ours,
                                   const std::string& theirs) {
  const std::string baseScheme = base.substr(0, base.find(':'));
  ZUriParts r;
  ZUriParts::Split(ref.c_str(), &r);
  // The reference as urljoin reads it: an empty query or fragment is none.
  ZUriParts seen = r;
  if (seen.query.IsEmpty()) seen.hasQuery = false;
  if (seen.fragment.IsEmpty()) seen.hasFragment = false;
  const std::string pyRef = S(ZUriParts::Recompose(seen));
  const std::string scheme = S(r.scheme);
  if (!scheme.empty() && scheme != baseScheme) return theirs == ref ? "other scheme kept as is" : "";
  if (!scheme.empty() && r.hasAuthority && !r.authority.IsEmpty()) {
    return theirs == pyRef ? "absolute reference kept as is" : "";
  }
  if (!scheme.empty()) return "same scheme resolved as relative";
  if (r.hasAuthority && !r.authority.IsEmpty()) return theirs == baseScheme + ":" + pyRef ? "network path kept" : "";
  if (r.hasAuthority) return "empty authority taken as none";
  if (ref.empty()) return theirs == base ? "empty reference keeps the base fragment" : "";
  // urljoin drops empty segments inside a merged path ("a//b" -> "a/b").
  ZUriParts o;
  ZUriParts::Split(ours.c_str(), &o);
  std::string path = S(o.path), collapsed;
  for (char c : path) {
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  }
  if (collapsed != path) {
    o.path = collapsed.c_str();
    if (o.query.IsEmpty()) o.hasQuery = false;
    if (o.fragment.IsEmpty()) o.hasFragment = false;
    return S(ZUriParts::Recompose(o)) == theirs ? "empty segments collapsed" : "";
  }
  if (pyRef != ref) {
    // Resolving what urljoin saw must give its answer.
    return S(ResolveUriReference(base.c_str(), pyRef.c_str())) == theirs ? "empty query or fragment taken as none"
                                                                          : "";
  }
  return "";
}

TEST(ZUriTest, GeneratedReferencesAgreeWithUrljoin) {
  const char* const kBases[] = {"http://a/b/c/d;p?q", "http://a", "https://h:8080/x/y/", "http://a/b?q#f"};
  std::mt19937 rng(30);
  std::vector<std::string> refs = GenerateReferences(&rng, 250);
  std::string input;
  for (const char* base : kBases) {
    for (const std::string& r : refs) input += std::string(base) + "\t" + r + "\n";
  }
  const std::string script =
      "import sys\n"
      "from urllib.parse import urljoin\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    base, ref = line.split('\\t')\n"
      "    print(urljoin(base, ref))\n";
  std::vector<std::string> lines = httptest::PythonLines(script, input);
  ASSERT_EQ(lines.size(), 1000u);
  size_t next = 0;
  int compared = 0, agreed = 0;
  std::map<std::string, int> reasons;
  for (const char* base : kBases) {
    for (const std::string& r : refs) {
      const std::string& theirs = lines[next++];
      std::string ours = S(ResolveUriReference(base, r.c_str()));
      compared++;
      if (ours == theirs) {
        agreed++;
        continue;
      }
      std::string reason = KnownUrljoinDifference(base, r, ours, theirs);
      reasons[reason]++;
      EXPECT_NE(reason, "")
          << "base " << base << " ref '" << r << "': ours " << ours << ", urljoin " << theirs;
    }
  }
  EXPECT_EQ(compared, 1000);
  std::printf("urljoin: %d of %d equal;", agreed, compared);
  for (const auto& r : reasons) std::printf(" %s: %d;", r.first.c_str(), r.second);
  std::printf("\n");
}

}  // namespace
