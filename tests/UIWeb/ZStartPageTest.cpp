// The start page: its file URL and the one navigation after the view is ready.
#include <gtest/gtest.h>

#include <string>

#include "BridgeHarness.h"
#include "ZulvarUI/UIWeb/ZStartPage.h"

using namespace zulvar;
using ztest::BridgeHarness;

// Paths go in as raw bytes, and the 42 comes back as the "?v=" suffix. The two bytes of "\xC3\xA9"
// each get their own escape, %C3%A9. A '#' or '?' in a file name must become %23 or %3F, or it
// would start a fragment or query. Backslashes turn into slashes, and a drive path gains a third
// slash after "file:" while its colon stays.
TEST(StartPage, UrlEscapesEveryByteOutsideTheSafeSet) {
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {
      {"/opt/tk db/web/index.html", "file:///opt/tk%20db/web/index.html?v=42"},
      {"/home/\xC3\xA9/w#1?.html", "file:///home/%C3%A9/w%231%3F.html?v=42"},
      {"C:\\app\\web\\index.html", "file:///C:/app/web/index.html?v=42"},
      {"/a-b_c.d~e/f", "file:///a-b_c.d~e/f?v=42"},
  };
  for (const Case& c : cases) EXPECT_STREQ(StartPageUrl(ZString(c.path), 42).Data(), c.url) << c.path;
}

TEST(StartPage, NavigatesOnceAfterTheViewIsReady) {
  BridgeHarness h;
  bool done = false;
  const ZString path("/srv/web/index.html");
  EXPECT_FALSE(NavigateStartPageOnce(&h.shell(), false, &done, path, nullptr));
  EXPECT_FALSE(done);
  EXPECT_FALSE(NavigateStartPageOnce(nullptr, true, &done, path, nullptr));
  EXPECT_FALSE(NavigateStartPageOnce(&h.shell(), true, nullptr, path, nullptr));
  // Leaving for a remote page drops the trust first, so the IsTrusted check further down shows
  // that the start navigation itself restores it.
  h.shell().Navigate("https://example.com/");
  ASSERT_FALSE(h.shell().IsTrusted());
  EXPECT_TRUE(NavigateStartPageOnce(&h.shell(), true, &done, path, nullptr));
  EXPECT_TRUE(done);
  const std::string url = h.engine()->CurrentUrl().Data();
  EXPECT_EQ(url.rfind("file:///srv/web/index.html?v=", 0), 0u) << url;
  EXPECT_GT(url.size(), std::string("file:///srv/web/index.html?v=").size());
  EXPECT_TRUE(h.shell().IsTrusted());
  // The flag is already set, so even a different path is refused and the URL stays as it was.
  EXPECT_FALSE(NavigateStartPageOnce(&h.shell(), true, &done, ZString("/other.html"), nullptr));
  EXPECT_EQ(std::string(h.engine()->CurrentUrl().Data()), url);
}

TEST(StartPage, WithoutAPathShowsTheFallback) {
  BridgeHarness h;
  bool done = false;
  h.shell().Navigate("https://example.com/");
  EXPECT_TRUE(NavigateStartPageOnce(&h.shell(), true, &done, ZString(""), nullptr));
  EXPECT_TRUE(done);
  EXPECT_STREQ(h.engine()->CurrentUrl().Data(), "about:blank");
  EXPECT_TRUE(h.shell().IsTrusted());
}
