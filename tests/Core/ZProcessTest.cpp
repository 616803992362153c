// Command-line splitting, exit hooks and the process entry. Exit hooks and
// the entry end the process, so those cases run in a forked child
// (EXPECT_EXIT) that reports through its exit code.
#include "ZClasses/Core/ZProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZCommandLine.h"
#include "ZClasses/Core/ZExitHooks.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformProcess.h"

using namespace zulvar;

namespace {

// Splits in two passes, as a caller must: the first has null outputs and only returns the argument
// count and the bytes needed, the second fills buffers of exactly that size. A total that is too
// small thus becomes an overrun a sanitizer can catch.
std::vector<std::string> Split(const char* line) {
  int64_t total = -1;
  int argc = SplitCommandLine(line, nullptr, nullptr, &total);
  // One extra entry for the closing null pointer. The entries start as a non-null value, so the
  // check below proves that the terminator was really written.
  std::vector<char*> argv(static_cast<size_t>(argc) + 1, reinterpret_cast<char*>(1));
  std::vector<char> buffer(static_cast<size_t>(total));
  int64_t total2 = -1;
  EXPECT_EQ(SplitCommandLine(line, argv.data(), buffer.data(), &total2), argc);
  EXPECT_EQ(total2, total);
  EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
  std::vector<std::string> out;
  int64_t sum = 0;
  for (int i = 0; i < argc; ++i) {
    out.emplace_back(argv[static_cast<size_t>(i)]);
    // The total counts each argument with its terminating zero: "prog a b" needs 5 + 2 + 2 = 9
    // bytes.
    sum += static_cast<int64_t>(out.back().size()) + 1;
  }
  EXPECT_EQ(sum, total) << line;
  return out;
}

using Args = std::vector<std::string>;

}  // namespace

TEST(SplitCommandLine, Rules) {
  // After argv[0], backslashes count only before a quote. Three and a quote give one backslash and
  // a literal quote; two and a quote give one backslash, and the quote opens a quoted part. A
  // doubled quote inside quotes gives one quote, and a leading blank gives an empty argv[0].
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog a", {"", "prog", "a"}},
      {"", {""}},
      {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {"p\\\"x y", {"p\\x y"}},  // argv[0]: backslashes are plain, quotes toggle
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p a\\b", {"p", "a\\b"}},
      {"p a\\\\", {"p", "a\\\\"}},
      {"p \t a\t\tb  ", {"p", "a", "b"}},
      {"p \"\"", {"p", ""}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.args) << c.line;
  // A null line acts like an empty one and still gives one empty argument.
  EXPECT_EQ(Split(nullptr), Args{""});
}

TEST(ArgumentBlock, CopiesArgv) {
  const char* in[] = {"prog", "", "zwei"};
  char** block = BuildArgumentBlock(3, const_cast<char* const*>(in));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block[0], "prog");
  EXPECT_STREQ(block[1], "");
  EXPECT_STREQ(block[2], "zwei");
  EXPECT_EQ(block[3], nullptr);
  // The block holds its own copies of the strings, not pointers into the input.
  EXPECT_NE(block[0], in[0]);
  FreeArgumentBlock(block);
  // A missing argv or a negative count gives null, which the process entry has to handle.
  EXPECT_EQ(BuildArgumentBlock(2, nullptr), nullptr);
  EXPECT_EQ(BuildArgumentBlock(-1, nullptr), nullptr);
}

namespace {

// Each hook appends its digit; the child's exit code encodes the order.
int g_order = 0;
void HookA() { g_order = g_order * 10 + 1; }
void HookB() { g_order = g_order * 10 + 2; }
void HookC() { g_order = g_order * 10 + 3; }
// Registers another hook while the hooks are running, to show where a late arrival falls in the
// order.
void HookRegistersC() {
  g_order = g_order * 10 + 4;
  RegisterExitHook(HookC);
}

}  // namespace

TEST(ExitHooks, LastRegisteredRunsFirstOnce) {
  // B runs first and gives 2, then A gives 2 * 10 + 1 = 21. Hooks that ran again would append more
  // digits.
  EXPECT_EXIT(
      {
        g_order = 0;
        RegisterExitHook(HookA);
        RegisterExitHook(HookB);
        RunExitHooks();
        RunExitHooks();  // a second run does nothing
        PlatformExitProcess(g_order == 21 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExitHooks, HookRegisteredDuringRunAndAfter) {
  // The order value grows 2, 24, 243, 2431. After the run the state is 2, and further
  // registrations return -1.
  EXPECT_EXIT(
      {
        g_order = 0;
        RegisterExitHook(HookA);
        RegisterExitHook(HookRegistersC);
        RegisterExitHook(HookB);
        RunExitHooks();
        // B, then the hook that registers C, then C before the older A.
        bool ok = g_order == 2431 && ExitHooksState() == 2 && RegisterExitHook(HookA) == -1 &&
                  RegisterExitHook(nullptr) == -1;
        PlatformExitProcess(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(RegisterExitHook(nullptr), -1);
}

namespace {

int g_entryArgc = 0;
void EntryHook() { g_order = g_order * 10 + 5; }

// Returns 90 when the arguments did not arrive intact, the closing null included, and 42
// otherwise, so the exit code tells the parent which it was.
int EntryMain(int argc, char** argv) {
  g_entryArgc = argc;
  RegisterExitHook(EntryHook);
  if (argc != 2 || std::strcmp(argv[1], "--flag") != 0 || argv[2] != nullptr) return 90;
  return 42;
}

int LateAllocMain(int, char**) {
  RegisterExitHook([] {
    // Runs before the allocators' hook: allocation still works normally.
    ZString s("before shutdown");
    g_order = s.Length();
  });
  return 0;
}

}  // namespace

namespace {

// The argument array is a local, which works because ProcessEntry does not return and the frame
// stays alive.
[[noreturn]] void EnterWithFlag() {
  const char* argv[] = {"prog", "--flag", nullptr};
  ProcessEntry(2, const_cast<char**>(argv), EntryMain);
}

[[noreturn]] void EnterLateAlloc() {
  const char* argv[] = {"prog", nullptr};
  ProcessEntry(1, const_cast<char**>(argv), LateAllocMain);
}

[[noreturn]] void ShutDownThenAllocate() {
  ZAllocInit();
  RunExitHooks();  // ZAllocShutdown runs here
  // After shutdown both slots report no allocator, so the allocations below must be served in
  // another way.
  bool emptied = ZAllocSlotAllocator(0) == nullptr && ZAllocSlotAllocator(2) == nullptr;
  void* p = ZAlloc(100);
  if (p) std::memset(p, 1, 100);
  void* q = ZCalloc(2, 8);
  ZString late("late text");  // strings keep working in the exit path
  late.AppendCStr(" appended");
  ZFree(p);  // nothing happens
  // Slot 0 is asked again at the end, to show that the late allocations did not bring its
  // allocator back.
  bool ok = emptied && p && q && late.Compare("late text appended") == 0 && ZAllocSlotAllocator(0) == nullptr;
  PlatformExitProcess(ok ? 0 : 1);
}

// With descriptors 0 and 2 closed at start, the entry reopens them, so the
// first file the program opens gets a descriptor above 2.
int OpensAFileMain(int, char**) {
  // open returns the lowest free descriptor, so a result above 2 means that 0, 1 and 2 were all
  // taken.
  int fd = open("/dev/null", O_RDONLY);
  bool ok = fd > 2 && fcntl(0, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
  return ok ? 0 : 1;
}

[[noreturn]] void EnterWithClosedDescriptors() {
  // Closed only in the child that EXPECT_EXIT forks, so the test runner keeps its own descriptors.
  close(0);
  close(2);
  const char* argv[] = {"prog", nullptr};
  ProcessEntry(1, const_cast<char**>(argv), OpensAFileMain);
}

}  // namespace

TEST(ProcessEntry, KeepsStandardDescriptorsOpen) {
  EXPECT_EXIT(EnterWithClosedDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessEntry, RunsMainHooksAndExitsWithItsResult) {
  EXPECT_EXIT(EnterWithFlag(), ::testing::ExitedWithCode(42), "");
  // With a null argv no argument block can be built, so the process ends with its own code and not
  // with one from EntryMain.
  EXPECT_EXIT(ProcessEntry(1, nullptr, EntryMain), ::testing::ExitedWithCode(kExitCodeNoArgumentBlock), "");
  EXPECT_EXIT(EnterLateAlloc(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessEntry, AllocationAfterShutdownFallsBackToMalloc) {
  EXPECT_EXIT(ShutDownThenAllocate(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessEntry, Helpers) {
  EXPECT_TRUE(ReturnTrue());
  EXPECT_TRUE(ZRuntimeInit());
  EXPECT_NE(CurrentProcessId(), 0u);
}
