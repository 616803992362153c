// Eight threads record breadcrumbs at once; every record the report prints
// must come whole from one call.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TKCrashTestUtil.h"
#include "ZulvarUI/UIWeb/ZBreadcrumb.h"

using crashtest::BreadcrumbLines;
using crashtest::ReporterFixture;

TEST(TKCrashBreadcrumbConcurrency, EightWritersNeverTearARecord) {
  ReporterFixture fx;
  constexpr int kThreads = 8;
  constexpr int kEach = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      char category[16], name[32], detail[64];
      for (int i = 0; i < kEach; i++) {
        std::snprintf(category, sizeof category, "w%d", t);
        std::snprintf(name, sizeof name, "n%d-%d", t, i);
        // The detail repeats the writer and number so a mix of two records
        // shows up.
        std::snprintf(detail, sizeof detail, "d%d-%d-%d-%d", t, i, t, i);
        zulvar::Breadcrumb(category, name, detail);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<std::string> lines = BreadcrumbLines(fx.DiagnosticReport());
  ASSERT_FALSE(lines.empty());
  ASSERT_LE(lines.size(), 32u);
  long lastNumber = 0;
  for (const std::string& l : lines) {
    long number = 0, elapsed = 0;
    unsigned tid = 0;
    int t1 = -1, t2 = -1, i2 = -1, t3 = -1, i3 = -1, t4 = -1, i4 = -1;
    int got = std::sscanf(l.c_str(), "  [#%ld +%ldms tid=%u] [w%d] n%d-%d: d%d-%d-%d-%d", &number, &elapsed, &tid,
                          &t1, &t2, &i2, &t3, &i3, &t4, &i4);
    ASSERT_EQ(10, got) << l;
    EXPECT_GT(number, lastNumber) << l;
    lastNumber = number;
    EXPECT_TRUE(t1 == t2 && t2 == t3 && t3 == t4) << l;
    EXPECT_TRUE(i2 == i3 && i3 == i4) << l;
  }
  // Numbers run up to the total (the counter counts every call).
  EXPECT_LE(lastNumber, 1 + kThreads * kEach);
}
