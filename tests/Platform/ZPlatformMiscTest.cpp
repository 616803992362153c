// Clocks, calendar, random bytes, environment cache, locale, signals and
// stack traces.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <ctime>
#include <cerrno>

#include <gtest/gtest.h>

#include "ZClasses/Platform/ZPlatformCert.h"
#include "ZClasses/Platform/ZPlatformEnv.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/Platform/ZPlatformSignal.h"
#include "ZClasses/Platform/ZPlatformThread.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace z = zulvar;

// The rows sit on calendar edges: 2000 keeps its 29 February because it divides by 400, 2004 is an
// ordinary leap year, and two adjacent seconds in 2100 step from 28 February straight to 1 March.
TEST(PlatformTime, UnixToCivilTable) {
  struct Case {
    uint64_t secs;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},
      {4107542399ULL, 2100, 2, 28, 23, 59, 59},
      {4107542400ULL, 2100, 3, 1, 0, 0, 0},  // 2100 is not a leap year
      {1700000000, 2023, 11, 14, 22, 13, 20},
      {946684799, 1999, 12, 31, 23, 59, 59},
      {1078012800, 2004, 2, 29, 0, 0, 0},
      {253402300799ULL, 9999, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    z::ZCivilTime t;
    // A non-zero fill makes a field that UnixToCivil leaves unwritten show up as a wrong value; a
    // zeroed struct would hide it in rows where the hour, minute or second is 0.
    std::memset(&t, 0x55, sizeof t);
    z::UnixToCivil(c.secs, &t);
    EXPECT_EQ(t.year, c.year) << c.secs;
    EXPECT_EQ(t.month, c.month) << c.secs;
    EXPECT_EQ(t.day, c.day) << c.secs;
    EXPECT_EQ(t.hour, c.hour) << c.secs;
    EXPECT_EQ(t.minute, c.minute) << c.secs;
    EXPECT_EQ(t.second, c.second) << c.secs;
  }
  // The fifth field is the second, the sixth the minute.
  z::ZCivilTime t;
  // Ten minutes before 23:59:59 is 23:49:59, so second and minute differ and a swap of the two
  // fields in the raw int32 view cannot go unnoticed.
  z::UnixToCivil(4107542399ULL - 10 * 60, &t);
  const int32_t* raw = reinterpret_cast<const int32_t*>(&t);
  EXPECT_EQ(raw[4], 59);
  EXPECT_EQ(raw[5], 49);
  z::UnixToCivil(0, nullptr);  // nothing happens
}

TEST(PlatformTime, UnixToCivilAgreesWithTheCLibrary) {
  // Each step is 37 days plus 3601 seconds, so the time of day moves on by an hour and a second
  // while the date walks through the months. About 2500 samples reach into the year 2223.
  for (uint64_t s = 0; s < 8000000000ULL; s += 86400ULL * 37 + 3601) {
    time_t tt = static_cast<time_t>(s);
    struct tm g;
    gmtime_r(&tt, &g);
    z::ZCivilTime t;
    z::UnixToCivil(s, &t);
    // struct tm counts years from 1900 and months from 0, hence the two offsets; the other fields
    // compare directly.
    ASSERT_EQ(t.year, g.tm_year + 1900) << s;
    ASSERT_EQ(t.month, g.tm_mon + 1) << s;
    ASSERT_EQ(t.day, g.tm_mday) << s;
    ASSERT_EQ(t.hour, g.tm_hour) << s;
    ASSERT_EQ(t.minute, g.tm_min) << s;
    ASSERT_EQ(t.second, g.tm_sec) << s;
  }
}

TEST(PlatformTime, ClocksAndLocalClockText) {
  uint64_t a = z::MonotonicMs();
  z::SleepMs(15);
  uint64_t b = z::MonotonicMs();
  // The lower bound allows one millisecond of rounding, and the upper one leaves room for a busy
  // machine.
  EXPECT_GE(b - a, 14u);
  EXPECT_LT(b - a, 2000u);
  // The system's own sleep: one request, 0 (or less) yields and returns.
  z::SleepMsRaw(0);
  z::SleepMsRaw(-5);
  a = z::MonotonicMs();
  z::SleepMsRaw(15);
  b = z::MonotonicMs();
  EXPECT_GE(b - a, 14u);
  int64_t now = z::SystemUnixSeconds();
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)), 2.0);
  // File time counts 100 ns units from 1601. Subtracting the distance to 1970 and dividing by
  // 10000000 gives Unix seconds; the further division by 10 compares the two clocks in steps of
  // ten seconds.
  EXPECT_EQ((z::NowFileTime() - 116444736000000000ULL) / 10000000ULL / 10, static_cast<uint64_t>(now) / 10);

  // The text takes 12 characters, two digits each for three fields and three after the dot, so 13
  // bytes are the least that also hold the terminator.
  char buf[13];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(z::FormatLocalClock(buf, 12), 0);
  EXPECT_EQ(buf[0], 'x');  // nothing written
  EXPECT_EQ(z::FormatLocalClock(nullptr, 13), 0);
  ASSERT_EQ(z::FormatLocalClock(buf, 13), 12);
  EXPECT_EQ(std::strlen(buf), 12u);
  EXPECT_EQ(buf[2], ':');
  EXPECT_EQ(buf[5], ':');
  EXPECT_EQ(buf[8], '.');
  for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) EXPECT_TRUE(buf[i] >= '0' && buf[i] <= '9') << buf;
}

TEST(PlatformRandom, FillsAndRefusesBadArguments) {
  unsigned char a[300] = {};
  unsigned char b[300] = {};
  EXPECT_TRUE(z::RandomBytes(a, sizeof a));
  EXPECT_TRUE(z::RandomBytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  int zeros = 0;
  for (unsigned char c : a) zeros += c == 0;
  // In 300 random bytes about one zero is expected (300 / 256), so 20 or more would point to a
  // stretch that was never filled.
  EXPECT_LT(zeros, 20);
  EXPECT_FALSE(z::RandomBytes(nullptr, 4));
  EXPECT_FALSE(z::RandomBytes(a, 0));
  EXPECT_FALSE(z::RandomBytes(a, -1));
}

// A pointer handed out earlier must keep its text after the variable changes. An unchanged value
// gives the same pointer again, while a new value gets a separate copy.
TEST(PlatformEnv, CachedPointersStayValid) {
  ::setenv("ZULVAR_TEST_VAR", "one", 1);
  const char* a = z::getenv("ZULVAR_TEST_VAR");
  const char* b = z::getenv("ZULVAR_TEST_VAR");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "one");
  ::setenv("ZULVAR_TEST_VAR", "two", 1);
  const char* c = z::getenv("ZULVAR_TEST_VAR");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, a);
  EXPECT_STREQ(c, "two");
  EXPECT_STREQ(a, "one");  // the old copy is still there
  ::setenv("ZULVAR_TEST_VAR", "", 1);
  // A variable set to nothing is distinct from an unset one: the first gives an empty string, the
  // second nullptr.
  const char* e = z::getenv("ZULVAR_TEST_VAR");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  ::unsetenv("ZULVAR_TEST_VAR");
  EXPECT_EQ(z::getenv("ZULVAR_TEST_VAR"), nullptr);
  EXPECT_EQ(z::getenv(""), nullptr);
  EXPECT_EQ(z::getenv(nullptr), nullptr);
  // A lookup must leave errno as it was, so a caller can read the environment between a failed
  // call and its error check.
  errno = 1234;
  z::getenv("PATH");
  EXPECT_EQ(errno, 1234);
}

TEST(PlatformEnv, UserLocaleName) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  } saved[] = {{"LC_ALL", "", false}, {"LC_MESSAGES", "", false}, {"LANG", "", false}};
  for (Saved& s : saved) {
    // The value is copied into a std::string because later setenv and unsetenv calls may
    // invalidate the pointer from getenv.
    const char* v = ::getenv(s.name);
    s.set = v != nullptr;
    if (v) s.value = v;
    ::unsetenv(s.name);
  }
  char buf[16];
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    const char* want;
    bool ok;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN", true},
      {nullptr, nullptr, "en_US.UTF-8@euro", "en-US", true},
      {nullptr, "de_DE", "zh_CN.UTF-8", "de-DE", true},
      {"fr_FR.UTF-8", "de_DE", "zh_CN.UTF-8", "fr-FR", true},
      {"", nullptr, "ja_JP", "ja-JP", true},  // an empty variable is skipped
      {nullptr, nullptr, "C", "en", false},
      {nullptr, nullptr, "C.UTF-8", "en", false},
      {nullptr, nullptr, "POSIX", "en", false},
      {nullptr, nullptr, nullptr, "en", false},
  };
  for (const Case& c : cases) {
    // A null entry removes the variable, so no value from the previous row leaks into this one.
    auto put = [](const char* n, const char* v) {
      if (v) ::setenv(n, v, 1);
      else ::unsetenv(n);
    };
    put("LC_ALL", c.all);
    put("LC_MESSAGES", c.messages);
    put("LANG", c.lang);
    std::memset(buf, 0, sizeof buf);
    // LC_ALL wins over LC_MESSAGES, which wins over LANG. When none names a real locale the result
    // is false, yet the buffer still receives the fallback "en".
    EXPECT_EQ(z::UserLocaleName(buf, sizeof buf), c.ok) << c.want;
    EXPECT_STREQ(buf, c.want);
  }
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  // With zh_CN, two bytes cannot hold "zh" and its terminator, so the buffer stays untouched.
  // Three bytes hold the language but not "zh-CN", which needs six, and the shortened name counts
  // as success.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_FALSE(z::UserLocaleName(buf, 2));
  EXPECT_EQ(buf[0], 'x');
  EXPECT_TRUE(z::UserLocaleName(buf, 3));
  EXPECT_STREQ(buf, "zh");
  // The checks above are all EXPECTs, which do not leave the test on failure, so the environment
  // is put back either way.
  for (Saved& s : saved) {
    if (s.set) ::setenv(s.name, s.value.c_str(), 1);
    else ::unsetenv(s.name);
  }
}

namespace {
int g_lastSignal = 0;
void RecordSignal(int sig) { g_lastSignal = sig; }
// Uses write because stdio is not async-signal-safe. It returns normally, which lets the death
// tests see what happens after a handler comes back; they match these markers on stderr.
void WriteMarkerAndReturn(int sig) {
  const char msg[] = "handler ran\n";
  ssize_t r = write(2, msg, sizeof msg - 1);
  (void)r;
  void* frames[16];
  if (z::CaptureStackTrace(frames, 16) > 0) {
    const char ok[] = "trace taken\n";
    r = write(2, ok, sizeof ok - 1);
  }
}
}  // namespace

TEST(PlatformSignal, TableAndRaise) {
  // Numbers outside the table, 16 and -1, store nothing and return nullptr. For 15 the return
  // value is the handler that was stored before, so clearing it yields RecordSignal.
  EXPECT_EQ(z::signal(16, RecordSignal), nullptr);
  EXPECT_EQ(z::signal(-1, RecordSignal), nullptr);
  EXPECT_EQ(z::signal(15, RecordSignal), nullptr);
  EXPECT_EQ(z::signal(15, nullptr), &RecordSignal);
  z::signal(15, RecordSignal);
  // The stored handler runs before raise returns, and the process survives a signal whose default
  // action would end it.
  z::raise(15);
  EXPECT_EQ(g_lastSignal, 15);
  z::signal(15, nullptr);
}

TEST(PlatformSignalDeathTest, FaultRunsTheHandlerThenTheDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
  // The layer chains to the action it replaced, here AddressSanitizer's,
  // which would end the process with its own exit code.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The threadsafe style runs the test program afresh for the child, so the sanitizer reads these
  // options at its start. They are appended so that they override earlier settings of the same
  // names.
  setenv("ASAN_OPTIONS", (asan + ":handle_segv=0:handle_abort=0").c_str(), 1);
#endif
  EXPECT_EXIT(
      {
        z::signal(z::kSignalSegv, WriteMarkerAndReturn);
        // A page we may not touch: a real access fault, not undefined
        // behaviour a sanitizer would stop first.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "handler ran\ntrace taken");
  // abort must still end the process with SIGABRT even though the handler returns.
  EXPECT_EXIT(
      {
        z::signal(z::kSignalAbrt, WriteMarkerAndReturn);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "handler ran");
  // Without a stored handler, raise delivers the real signal.
  EXPECT_EXIT(z::raise(SIGTRAP), ::testing::KilledBySignal(SIGTRAP), "");
}

namespace {
// Deep recursion that only a handler on the alternate stack can report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int Recurse(volatile int* depth) {
  // The volatile buffer takes at least 1 KB of stack per call, so the overflow comes quickly.
  volatile char pad[1024];
  pad[0] = static_cast<char>(*depth);
  *depth = *depth + 1;
  // Reading pad after the call keeps the frame in use, so the recursion cannot be turned into a
  // loop that never exhausts the stack.
  return Recurse(depth) + pad[0];
}
#pragma GCC diagnostic pop
}  // namespace

// Once the stack is exhausted there is no room on it for a handler's frame, so the marker appears
// only if the handler runs on a stack of its own.
TEST(PlatformSignalDeathTest, StackOverflowStillReachesTheHandler) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reports stack overflows itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        z::signal(z::kSignalSegv, WriteMarkerAndReturn);
        volatile int depth = 0;
        Recurse(&depth);
      },
      ::testing::KilledBySignal(SIGSEGV), "handler ran");
}

TEST(PlatformSignal, StackTraceAndSymbols) {
  EXPECT_EQ(z::CaptureStackTrace(nullptr, 4), 0);
  void* frames[64];
  EXPECT_EQ(z::CaptureStackTrace(frames, 0), 0);
  int n = z::CaptureStackTrace(frames, 64);
  // More than two frames are needed for the next check to show that a trace is cut at the given
  // capacity.
  ASSERT_GT(n, 2);
  EXPECT_EQ(z::CaptureStackTrace(frames, 2), 2);
  char buf[256];
  EXPECT_GT(z::DescribeCodeAddress(frames[0], buf, sizeof buf), 0);
  EXPECT_EQ(z::DescribeCodeAddress(frames[0], nullptr, 10), 0);
}

TEST(PlatformCert, NoPlatformCheckIsNeverASuccess) {
  const uint8_t der[] = {0x30, 0x00};
  const uint8_t* certs[] = {der};
  int lens[] = {2};
  // The "no check" result is negative, which keeps it apart from the 0 returned for a null or
  // empty chain. A caller must not treat any non-zero result as success.
  EXPECT_EQ(z::VerifyServerCertChain(certs, lens, 1, "example.com"), z::kNoPlatformCertCheck);
  EXPECT_LT(z::kNoPlatformCertCheck, 0);
  EXPECT_EQ(z::VerifyServerCertChain(nullptr, lens, 1, "x"), 0);
  EXPECT_EQ(z::VerifyServerCertChain(certs, lens, 0, "x"), 0);
}
