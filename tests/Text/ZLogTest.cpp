// The logger: exact line bytes, level routing, colours only on a terminal,
// rotation names, and the asynchronous writer.
#include "ZClasses/System/ZLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/System/ZThread.h"
#include "support/ZTestSupport.h"

namespace {

using zulvar::ZLog;

// Expected lines carry the id of the thread that calls Print, so a test must call this on the
// thread that logs.
std::string Tid() { return std::to_string(zulvar::CurrentThreadId()); }

// Everything readable from a non-blocking descriptor right now.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // An empty pipe gives -1 and a closed one gives 0, and both end the loop. On a blocking
    // descriptor the read after the last byte would hang instead.
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// The console sinks point at two pipes for the test; settings are restored.
class ZLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reading ends never block; writing ends do, as a console would.
    ASSERT_EQ(pipe2(out_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err_, O_CLOEXEC), 0);
    fcntl(out_[0], F_SETFL, O_NONBLOCK);
    fcntl(err_[0], F_SETFL, O_NONBLOCK);
    ZLog::SetConsoleHandles(out_[1], err_[1]);
  }
  // The logger's settings are static and would leak into the next test. The writer stops before
  // the file closes, and the handles are reset before the pipes close, so the logger holds no
  // descriptor number that the system may hand out again.
  void TearDown() override {
    ZLog::StopAsync();
    ZLog::CloseFile();
    ZLog::SetConsoleHandles(-1, -1);
    ZLog::SetSinkMask(ZLog::kSinkConsole);
    ZLog::SetColor(true);
    ZLog::SetMinLevel(ZLog::kInfo);
    ZLog::SetFileLimit(ZLog::kDefaultFileLimit, ZLog::kDefaultFileCount);
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) close(fd);
  }
  // With -1 here, TearDown after a failed SetUp just gets an error from close instead of closing
  // an unrelated descriptor.
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
};

// "[HH:MM:SS.mmm]" then the rest, which must be exactly rest.
void ExpectLine(const std::string& line, const std::string& rest) {
  // "[12:34:56.789]" is 1 + 12 + 1 = 14 characters. The size check must stop the helper first,
  // because substr(14) throws on a shorter line.
  ASSERT_GE(line.size(), 14u) << line;
  EXPECT_TRUE(std::regex_match(line.substr(0, 14), std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\])")))
      << line;
  EXPECT_EQ(line.substr(14), rest);
}

std::string Format(int level, const char* tag, const char* file, int line, const char* msg) {
  char buf[ZLog::kMaxLine];
  const int n = ZLog::FormatLine(buf, sizeof buf, level, tag, file, line, msg);
  // The returned length excludes the terminator and must equal strlen, so a miscounted field shows
  // up here before the text is compared.
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
  return std::string(buf, static_cast<size_t>(n));
}

TEST_F(ZLogTest, LineFormat) {
  const std::string t = "[T:" + Tid() + "]";
  ExpectLine(Format(2, "ZTest", "main", 142, "ready"), t + "[I][ZTest] ready (main:142)\n");
  // A null tag, like the empty one below, drops its brackets altogether. The file is cut after its
  // last slash or backslash, so "dir/" further down leaves an empty name.
  ExpectLine(Format(4, nullptr, "C:\\src\\app\\main.cpp", 7, "x"), t + "[E] x (main.cpp:7)\n");
  ExpectLine(Format(3, "", "/home/u/src/a/b.cpp", 1, "y"), t + "[W] y (b.cpp:1)\n");
  ExpectLine(Format(0, "T", nullptr, -5, ""), t + "[T][T]  (:-5)\n");
  // A level outside the known range prints '?'. INT_MIN has no positive counterpart in an int, so
  // a formatter that simply negated the number would overflow.
  ExpectLine(Format(9, "Q", "f", INT_MIN, "m"), t + "[?][Q] m (f:-2147483648)\n");
  ExpectLine(Format(1, "ZPrintf", "dir/", 0, "m"), t + "[D][ZPrintf] m (:0)\n");
  // A small buffer cuts the line and still terminates it.
  char small[10];
  // The result counts what was stored, 10 - 1 = 9, not the length the full line would have needed
  // as snprintf reports it.
  EXPECT_EQ(ZLog::FormatLine(small, sizeof small, 2, "ZTest", "main", 1, "ready"), 9);
  EXPECT_EQ(std::strlen(small), 9u);
}

TEST_F(ZLogTest, LevelsAndStreams) {
  const std::string t = "[T:" + Tid() + "]";
  // Level 1 is below the info minimum that TearDown restores. The next two calls use levels just
  // outside 0 to 5, which are dropped as well.
  ZLog::Print(1, "ZPrintf", "web.cpp", 3, "dropped %d", 1);
  ZLog::Print(-1, "X", "f", 1, "never");
  ZLog::Print(6, "X", "f", 1, "never");
  EXPECT_EQ(Drain(out_[0]), "");
  EXPECT_EQ(Drain(err_[0]), "");

  ZLog::Print(2, "ZTest", "src/main.cpp", 142, "ready %s=%d", "n", 5);
  std::string out = Drain(out_[0]);
  ExpectLine(out, t + "[I][ZTest] ready n=5 (main.cpp:142)\n");  // no colour on a pipe
  EXPECT_EQ(Drain(err_[0]), "");

  ZLog::Print(3, "ZScheduler", "s.cpp", 9, "slow");
  ExpectLine(Drain(out_[0]), t + "[W][ZScheduler] slow (s.cpp:9)\n");
  ZLog::Print(4, "ZTest", "e.cpp", 1, "bad");
  ZLog::Print(5, "ZTest", "e.cpp", 2, "worse");
  std::string err = Drain(err_[0]);
  // Both lines have 14 time characters and the same thread field, and "worse" is two characters
  // longer than "bad", hence the + 2.
  ASSERT_EQ(err.size(), 2 * (14 + t.size() + std::string("[E][ZTest] bad (e.cpp:1)\n").size()) + 2);
  // The pattern ends in "\n[", which shows that the second line starts directly after the first
  // one's newline.
  EXPECT_NE(err.find(t + "[E][ZTest] bad (e.cpp:1)\n["), std::string::npos);
  EXPECT_NE(err.find(t + "[F][ZTest] worse (e.cpp:2)\n"), std::string::npos);
  EXPECT_EQ(Drain(out_[0]), "");

  // An invalid format drops the message; the minimum level moves.
  ZLog::Print(2, "ZTest", "f", 1, nullptr);
  EXPECT_EQ(Drain(out_[0]), "");
  ZLog::SetMinLevel(0);
  ZLog::Print(0, "", "f", 1, "trace");
  ExpectLine(Drain(out_[0]), t + "[T] trace (f:1)\n");
}

TEST_F(ZLogTest, LongMessagesAreCut) {
  std::string big(5000, 'm');
  ZLog::Print(2, "ZTest", "main.cpp", 1, "%s", big.c_str());
  const std::string out = Drain(out_[0]);
  // The 5000-character message uses up the line, so the location and the newline are lost and the
  // last byte is still message text.
  ASSERT_EQ(out.size(), 2047u);
  EXPECT_EQ(out.find("(main.cpp"), std::string::npos);
  EXPECT_EQ(out.back(), 'm');
  // Just below the stack buffer and just above it render the same way.
  for (int n : {1000, 1023, 1024, 1500}) {
    std::string msg(static_cast<size_t>(n), 'a');
    ZLog::Print(2, nullptr, "f", 1, "%s", msg.c_str());
    // Without a tag the message follows the level bracket directly. 1023 characters plus a NUL
    // fill 1024 bytes exactly and 1024 characters need one more, while even 1500 stays under the
    // 2047-byte cut seen above.
    EXPECT_NE(Drain(out_[0]).find("] " + msg + " (f:1)\n"), std::string::npos) << n;
  }
}

TEST_F(ZLogTest, ColoursOnlyOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals in this environment";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The slave side can be opened once grantpt and unlockpt have run. O_NOCTTY keeps it from
  // becoming the controlling terminal of the test process.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);  // no "\n" -> "\r\n": the test sees the bytes as written
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);

  // Both streams go to the one terminal, so errors and ordinary lines are read back from the same
  // master.
  ZLog::SetConsoleHandles(slave, slave);
  const std::string t = "[T:" + Tid() + "]";
  const struct {
    int level;
    const char* colour;
  } cases[] = {{0, "\x1b[90m"}, {1, "\x1b[36m"}, {2, ""}, {3, "\x1b[93m"}, {4, "\x1b[91m"},
               {5, "\x1b[91;100m"}};
  ZLog::SetMinLevel(0);
  for (const auto& c : cases) {
    ZLog::Print(c.level, "ZTest", "m.cpp", 4, "hi");
    const std::string got = Drain(master);
    const std::string line = "[" + std::string(ZLog::LevelLetter(c.level)) + "][ZTest] hi (m.cpp:4)";
    if (*c.colour) {
      ASSERT_EQ(got.substr(0, std::strlen(c.colour)), c.colour) << c.level;
      // The reset code comes before the newline, so the colour ends on the line that started it.
      ExpectLine(got.substr(std::strlen(c.colour)), t + line + "\x1b[0m\n");
    } else {
      ExpectLine(got, t + line + "\n");
    }
  }
  ZLog::SetColor(false);
  ZLog::Print(3, "ZTest", "m.cpp", 4, "plain");
  ExpectLine(Drain(master), t + "[W][ZTest] plain (m.cpp:4)\n");
  // The handles go back to the pipes before the slave is closed; otherwise the logger would still
  // point at a closed descriptor.
  ZLog::SetConsoleHandles(out_[1], err_[1]);
  close(slave);
  close(master);
}

// A final newline adds no empty entry, and an unterminated last line is kept: "a\n\nb" gives "a",
// "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    v.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return v;
}

// Skips the three characters of "] n", so "[ZTest] n17 (r.cpp:1)" gives 17, with atoi stopping at
// the blank. A line without the marker gives -1.
int MessageNumber(const std::string& line) {
  const size_t at = line.find("] n");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 3);
}

TEST_F(ZLogTest, FileRotation) {
  const std::string dir = ztest::MakeTempDir("zlog");
  const std::string path = dir + "/app.log";
  ASSERT_TRUE(ztest::WriteFile(path, "old\n"));
  ASSERT_TRUE(ZLog::OpenFile(path.c_str()));
  ZLog::SetSinkMask(ZLog::kSinkFile);
  // With a five-digit thread id the line for n10 takes 14 + 9 + 3 + 7 + 4 + 10 + 1 = 48 bytes.
  // Forty such lines are about 1900 bytes, more than three files of this size hold, so the oldest
  // must be discarded.
  ZLog::SetFileLimit(300, 3);
  const int kLines = 40;
  for (int i = 0; i < kLines; ++i) ZLog::Print(2, "ZTest", "r.cpp", 1, "n%d", i);
  EXPECT_EQ(Drain(out_[0]), "");  // console sink off
  ZLog::CloseFile();
  // The mask still selects the file sink, which now has no file. The last check of the test makes
  // sure that this line did not reach app.log.
  ZLog::Print(2, "ZTest", "r.cpp", 1, "after close");

  // Three files at most: app.log, app.log.1, app.log.2; never app.log.3.
  EXPECT_FALSE(ztest::ReadFile(path + ".1").empty());
  EXPECT_FALSE(ztest::ReadFile(path + ".2").empty());
  EXPECT_NE(access((path + ".3").c_str(), F_OK), 0);
  EXPECT_NE(access((path + ".0").c_str(), F_OK), 0);
  // Oldest to newest the kept lines are consecutive and end with the last.
  std::vector<int> numbers;
  for (const std::string& name : {path + ".2", path + ".1", path}) {
    const std::string text = ztest::ReadFile(name);
    // The 80 extra bytes allow for one line that carries a file past its limit.
    EXPECT_LE(text.size(), 300u + 80u) << name;
    for (const std::string& l : Lines(text)) numbers.push_back(MessageNumber(l));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines - 1);
  // The sequence runs across the file boundaries too, so a line lost or repeated during a rotation
  // breaks it.
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  EXPECT_EQ(ztest::ReadFile(path).find("after close"), std::string::npos);
  ztest::RemoveTree(dir);
}

// Threads that log at once: run under ThreadSanitizer too.
class ZLogConcurrency : public ZLogTest {};

// Lines from many threads arrive whole: the sink lock serialises writes.
TEST_F(ZLogConcurrency, LinesNeverInterleave) {
  std::string got;
  std::atomic<bool> done{false};
  // The writing end blocks when the pipe is full, and the padding alone is (50 + 350 + 650 + 950)
  // * 400 = 800000 bytes. Without a concurrent reader the loggers would stall and the joins below
  // would not return.
  std::thread reader([&] {
    while (!done.load()) {
      got += Drain(out_[0]);
      std::this_thread::yield();
    }
    // Takes what arrived between the last read and the flag. The flag is set after the writers are
    // joined, so nothing can follow this drain.
    got += Drain(out_[0]);
  });
  const int kThreads = 4, kPerThread = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string pad(static_cast<size_t>(50 + 300 * t), static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        // With 400 messages per thread, t * 1000 + i gives the threads separate number ranges,
        // such as 2000 to 2399 for thread 2.
        ZLog::Print(2, "ZTest", "c.cpp", t, "n%d %s", t * 1000 + i, pad.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  reader.join();
  std::set<int> seen;
  const std::regex shape(R"(\[\d\d:\d\d:\d\d\.\d{3}\]\[T:\d+\]\[I\]\[ZTest\] n(\d+) ([a-d])+ \(c\.cpp:\d\))");
  for (const std::string& l : Lines(got)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 120);
    seen.insert(std::stoi(m[1].str()));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(ZLogConcurrency, AsyncWriterLosesNothing) {
  const std::string dir = ztest::MakeTempDir("zlogasync");
  const std::string path = dir + "/async.log";
  ASSERT_TRUE(ZLog::OpenFile(path.c_str()));
  ZLog::SetSinkMask(ZLog::kSinkFile);
  ASSERT_TRUE(ZLog::StartAsync(8));
  // A second start is refused while the writer is running.
  EXPECT_FALSE(ZLog::StartAsync(8));
  const int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) ZLog::Print(2, "ZTest", "a.cpp", t, "n%d", t * 1000 + i);
    });
  }
  for (auto& th : threads) th.join();
  // This line bypasses the ring and may land ahead of queued ones, so the test checks its presence
  // and not its position.
  ZLog::Print(4, "ZTest", "a.cpp", 9, "error line");  // written at once
  ZLog::CloseFile();  // waits for the ring to drain first
  int64_t queued = 0, written = 0;
  // The totals are read after the drain; while lines are still queued the two counts could differ.
  ZLog::AsyncTotals(&queued, &written);
  EXPECT_EQ(queued, written);
  ZLog::StopAsync();
  std::set<int> seen;
  for (const std::string& l : Lines(ztest::ReadFile(path))) {
    // MessageNumber would give -1 for this line and raise the count of distinct numbers to 901.
    if (l.find("error line") != std::string::npos) continue;
    EXPECT_TRUE(seen.insert(MessageNumber(l)).second) << l;
  }
  EXPECT_EQ(seen.size(), 3u * kPerThread);
  EXPECT_NE(ztest::ReadFile(path).find("error line"), std::string::npos);
  ztest::RemoveTree(dir);
}

}  // namespace
