// Runs crash_probe in each of its modes and checks what the reporter left:
// the signal the process died of, one report in two byte-identical copies,
// the report's lines, the stack against addr2line, the minidump in lldb, and
// the folder and file modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "TKCrashTestUtil.h"

using crashtest::Lines;

namespace {

// One row per probe mode. The mode is both the probe's first argument and the suffix of the test's
// name, so each row needs its own mode made of letters, digits or underscores.
struct ProbeCase {
  const char* mode;
  int signal;
  const char* function;  // the probe function at fault
  const char* exception;  // the Exception line; null for a signal-path report
  const char* access;     // the Access Viol line, when there is one
  // True expects exactly one .dmp file and runs the lldb checks on it; false expects none.
  bool minidump;
  // The name on the report's App line. The settings row has TKDB because in that mode the probe
  // makes no Install call of its own.
  const char* app;
};

// The addresses repeat constants of the probe: a write to 0x10 gives the sixteen-digit
// 0x0000000000000010 here, so change both together. The abort row has no Exception line because
// its report comes by the signal path. The row with two faulting threads expects the same as a
// single write, one report included.
const ProbeCase kCases[] = {
    {"write", SIGSEGV, "CrashProbeWrite", "Exception  : 0xC0000005 (EXCEPTION_ACCESS_VIOLATION)",
     "Access Viol: WRITE to 0x0000000000000010", true, "CrashProbe"},
    {"read", SIGSEGV, "CrashProbeRead", "Exception  : 0xC0000005 (EXCEPTION_ACCESS_VIOLATION)",
     "Access Viol: READ from 0x0000000000000028", true, "CrashProbe"},
    {"execute", SIGSEGV, "CrashProbeExecute", "Exception  : 0xC0000005 (EXCEPTION_ACCESS_VIOLATION)",
     "Access Viol: EXECUTE at 0x0000000000012340", true, "CrashProbe"},
    {"divide", SIGFPE, "CrashProbeDivide", "Exception  : 0xC0000094 (EXCEPTION_INT_DIVIDE_BY_ZERO)", nullptr, true,
     "CrashProbe"},
    {"illegal", SIGILL, "CrashProbeIllegal", "Exception  : 0xC000001D (EXCEPTION_ILLEGAL_INSTRUCTION)", nullptr, true,
     "CrashProbe"},
    {"abort", SIGABRT, "CrashProbeAbort", nullptr, nullptr, false, "CrashProbe"},
    {"overflow", SIGSEGV, "CrashProbeRecurse", "Exception  : 0xC00000FD (EXCEPTION_STACK_OVERFLOW)", nullptr, false,
     "CrashProbe"},
    {"two", SIGSEGV, "CrashProbeWrite", "Exception  : 0xC0000005 (EXCEPTION_ACCESS_VIOLATION)",
     "Access Viol: WRITE to 0x0000000000000010", true, "CrashProbe"},
    {"settings", SIGSEGV, "CrashProbeWrite", "Exception  : 0xC0000005 (EXCEPTION_ACCESS_VIOLATION)",
     "Access Viol: WRITE to 0x0000000000000010", true, "TKDB"},
    {"chain", SIGSEGV, "CrashProbeWrite", "Exception  : 0xC0000005 (EXCEPTION_ACCESS_VIOLATION)",
     "Access Viol: WRITE to 0x0000000000000010", true, "CrashProbe"},
    {"reinstall", SIGSEGV, "CrashProbeWrite", "Exception  : 0xC0000005 (EXCEPTION_ACCESS_VIOLATION)",
     "Access Viol: WRITE to 0x0000000000000010", true, "CrashProbe"},
};

std::string ProbePath() { return ztest::BinaryDir() + "/tests/crash_probe"; }

// Runs the probe with its standard error in errPath and waits for it;
// returns the wait status.
int RunProbe(const char* mode, const std::string& data, const std::string& errPath) {
  // The options below are set after the fork, so they reach the probe and leave the test process's
  // own environment alone.
  pid_t pid = fork();
  if (pid == 0) {
    // A sanitizer's own fault handlers would end the probe before the
    // reporter's chain reaches the default action.
    std::string asan = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
                       "allow_user_segv_handler=1:detect_leaks=0";
    const char* old = std::getenv("ASAN_OPTIONS");
    // Options already in the environment go first. Where a flag appears twice the sanitizer takes
    // the later one, so the handle_* settings above still win.
    if (old && *old) asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("UBSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0", 1);
    // 126 and 127 are ordinary exits, so a failed redirect or exec fails the caller's WIFSIGNALED
    // check instead of passing for a crash.
    if (!freopen(errPath.c_str(), "w", stderr)) _exit(126);
    execl(ProbePath().c_str(), "crash_probe", mode, data.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers that the
    // child copied from the test process.
    _exit(127);
  }
  int status = 0;
  // The value -1 does not count as death by signal either, so the caller stops at its first
  // assertion.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// A folder that cannot be opened gives an empty list, which the test then sees as zero logs. Names
// come in readdir's order, unsorted.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// Returns 0 when stat fails, which equals none of the modes the test expects. The mask drops the
// file type bits, so a plain file reads as 0600.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// "  #NN 0xADDR (module+0xOFF)" lines of the module stack, in order.
struct Frame {
  std::string module;
  std::string offset;
};
// Collects the run of frame lines right after the heading and stops at the first line of another
// shape, so frames of a later section are not mixed in.
std::vector<Frame> StackFrames(const std::string& report) {
  std::vector<Frame> out;
  bool in = false;
  for (const std::string& l : Lines(report)) {
    if (l == "Stack Trace (Module + RVA):") {
      in = true;
      continue;
    }
    if (!in) continue;
    if (l.rfind("  #", 0) != 0) break;
    size_t open = l.find(" (");
    // Searched from the end because a module name may hold a plus itself: "(libstdc++.so.6+0x9f)"
    // gives module libstdc++.so.6 and offset 0x9f. The length below leaves out the closing
    // bracket.
    size_t plus = l.rfind('+');
    if (open == std::string::npos || plus == std::string::npos || plus < open) break;
    out.push_back({l.substr(open + 2, plus - open - 2), l.substr(plus + 1, l.size() - plus - 2)});
  }
  return out;
}

// Returns the ID as readelf prints it, without the newline, or an empty string when the binary
// carries none; the caller asserts that it is not empty.
std::string BuildIdOfProbe() {
  std::string out;
  ztest::RunCommand("readelf -n " + ztest::ShellQuote(ProbePath()) + " | sed -n 's/.*Build ID: //p'", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Brings lldb's dashed UUIDs to the form of readelf's build ID: "1A2B-3C" becomes "1a2b3c".
std::string LowerNoDashes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

class TKCrashProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(TKCrashProbe, LeavesOneCompleteReport) {
  const ProbeCase& c = GetParam();
  std::string root = ztest::MakeTempDir("crash_probe");
  // The probe gets root as its application-data folder and the reporter uses the TKDB folder below
  // it, so the files are looked for there.
  std::string data = root + "/TKDB";
  std::string errPath = root + "/stderr.txt";
  int status = RunProbe(c.mode, root, errPath);
  ASSERT_TRUE(WIFSIGNALED(status)) << c.mode << " status " << status << "\n" << ztest::ReadFile(errPath);
  EXPECT_EQ(c.signal, WTERMSIG(status)) << c.mode;

  // Exactly one report, and a minidump beside it only for processor faults
  // other than a stack overflow.
  std::vector<std::string> files = ListDir(data + "/crashes");
  std::string log, dmp;
  int logs = 0, dumps = 0;
  for (const std::string& f : files) {
    // The length check keeps size() - 4 from wrapping on a short name.
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0) log = f, logs++;
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".dmp") == 0) dmp = f, dumps++;
  }
  // Fatal, unlike the dump count, because the paths below are built from this name.
  ASSERT_EQ(1, logs) << c.mode;
  EXPECT_EQ(c.minidump ? 1 : 0, dumps) << c.mode;
  EXPECT_EQ(0u, log.rfind("crash-", 0));
  EXPECT_EQ(0700u, ModeOf(data + "/crashes"));
  EXPECT_EQ(0600u, ModeOf(data + "/crashes/" + log));
  EXPECT_EQ(0600u, ModeOf(data + "/crash_latest.log"));
  if (c.minidump) {
    EXPECT_EQ(0600u, ModeOf(data + "/crashes/" + dmp));
  }

  std::string report = ztest::ReadFile(data + "/crashes/" + log);
  EXPECT_EQ(report, ztest::ReadFile(data + "/crash_latest.log")) << c.mode;
  const std::string sep(80, '=');
  EXPECT_EQ(0u, report.rfind(sep + "\nTarvik Crash Diagnostic Report (TKCrash)\n" + sep + "\n", 0));
  // 81 is the closing line of 80 equals signs plus its newline. The check comes first so that the
  // subtraction below cannot wrap.
  ASSERT_GT(report.size(), 81u);
  EXPECT_EQ(sep + "\n", report.substr(report.size() - 81)) << "report cut short:\n" << report;
  EXPECT_NE(std::string::npos, report.find(std::string("\nApp        : ") + c.app + "\n")) << report;
  // The probe's second breadcrumb carries a password under a mixed-case key. The whole detail must
  // be replaced by the marker, and the value must appear nowhere in the report.
  EXPECT_NE(std::string::npos, report.find("] [bridge] db.execute: {...<sensitive-fields-redacted>...}\n")) << report;
  EXPECT_EQ(std::string::npos, report.find("hunter2"));
  if (c.exception) {
    EXPECT_NE(std::string::npos, report.find(std::string("\n") + c.exception + "\n")) << report;
    EXPECT_NE(std::string::npos, report.find("\nRegisters  :\n  RIP=0x")) << report;
    EXPECT_EQ(std::string::npos, report.find("Reason     :"));
    // The report also went to standard error.
    EXPECT_NE(std::string::npos, ztest::ReadFile(errPath).find(report)) << c.mode;
  } else {
    EXPECT_NE(std::string::npos, report.find("\nReason     : Fatal signal (SIGABRT/SIGSEGV/SIGFPE/SIGILL)\n"));
    EXPECT_EQ(std::string::npos, report.find("Exception  :"));
    EXPECT_EQ(std::string::npos, report.find("Registers"));
    // A signal-path report goes to the files only, so its title must not show up on standard
    // error.
    EXPECT_EQ(std::string::npos, ztest::ReadFile(errPath).find("Tarvik Crash"));
  }
  if (c.access) {
    EXPECT_NE(std::string::npos, report.find(std::string("\n") + c.access + "\n")) << report;
  } else {
    EXPECT_EQ(std::string::npos, report.find("Access Viol"));
  }
  // The handler that was in place before the reporter's runs after it.
  const bool chained = ztest::ReadFile(errPath).find("earlier handler ran\n") != std::string::npos;
  EXPECT_EQ(std::string(c.mode) == "chain", chained);
  const bool overflow = std::string(c.mode) == "overflow";
  // The overflow report has the module stack but no symbolic one.
  EXPECT_EQ(!overflow, report.find("\nSymbolic Stack Trace:\n") != std::string::npos);

  // addr2line names the probe's function for one of the first frames.
  std::vector<Frame> frames = StackFrames(report);
  ASSERT_FALSE(frames.empty()) << report;
  std::string offsets;
  // The reporter's own frames may come before the faulting one, so the first twelve are tried.
  // Only offsets in crash_probe count, since addr2line is given that binary alone.
  for (size_t i = 0; i < frames.size() && i < 12; i++)
    if (frames[i].module == "crash_probe") offsets += " " + frames[i].offset;
  // Without addresses on its command line addr2line would read them from standard input.
  ASSERT_FALSE(offsets.empty()) << report;
  std::string names;
  ASSERT_EQ(0, ztest::RunCommand("addr2line -f -e " + ztest::ShellQuote(ProbePath()) + offsets, &names));
  // addr2line -f prints each function name on a line of its own, and the newline keeps a longer
  // name with the same beginning from matching.
  EXPECT_NE(std::string::npos, names.find(std::string(c.function) + "\n")) << names << report;

  if (c.minidump && !dmp.empty()) {
    // A machine without lldb skips the minidump checks, unless PeerProgramRequired() makes the
    // missing program a failure.
    if (ztest::RunCommand("command -v lldb >/dev/null") != 0) {
      if (ztest::PeerProgramRequired()) FAIL() << "lldb is missing";
    } else {
      std::string out;
      ztest::RunCommand("timeout 300 lldb --batch -c " + ztest::ShellQuote(data + "/crashes/" + dmp) +
                            " -o bt -o 'image list' 2>/dev/null",
                        &out);
      EXPECT_NE(std::string::npos, out.find("stop reason = signal SIG")) << out;
      // With debug information lldb writes C functions as "::Name()".
      const std::string fn = c.function;
      EXPECT_TRUE(out.find("crash_probe`" + fn) != std::string::npos ||
                  out.find("crash_probe`::" + fn) != std::string::npos)
          << out;
      std::string id = BuildIdOfProbe();
      ASSERT_FALSE(id.empty());
      // The image list must show the probe's build ID, which ties the dump's module record to this
      // very binary.
      EXPECT_NE(std::string::npos, LowerNoDashes(out).find(id)) << out;
    }
  }
  ztest::RemoveTree(root);
}

INSTANTIATE_TEST_SUITE_P(Modes, TKCrashProbe, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.mode); });

}  // namespace
