// crash_probe MODE DATA_FOLDER: installs the crash reporter with DATA_FOLDER
// as the application-data folder, records a few breadcrumbs and then crashes
// the way MODE names. test_crash runs it and reads what the reporter left.
//
// Modes: write (to address 0x10), read (from address 0x28), execute (a call
// to address 0x12340), divide (integer division by zero), illegal (an
// undefined instruction), abort, overflow (stack overflow on a thread),
// two (two threads faulting at once), settings (no Install: the settings
// document installs the reporter for the TKDB folder, then a write to 0x10),
// reinstall (Install twice, then a write to 0x10), chain (a SIGSEGV handler
// of the program's own before Install, which must still run after the
// report, then a write to 0x10).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TKDB/Crash/TKCrash.h"
#include "ZClasses/Core/ZProcess.h"
#include "ZClasses/Json/JsonDoc.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZPath.h"
#include "ZClasses/System/ZThread.h"
#include "ZulvarUI/UIWeb/ZBreadcrumb.h"

using namespace zulvar;

// The faults must reach the processor as written, not a sanitizer's check.
#define PROBE_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

extern "C" {

// The addresses are read from variables so the compiler keeps the accesses.
volatile uintptr_t g_writeAddress = 0x10;
volatile uintptr_t g_readAddress = 0x28;

PROBE_FAULT int CrashProbeWrite() {
  *reinterpret_cast<volatile int*>(g_writeAddress) = 1;
  return 1;
}

PROBE_FAULT int CrashProbeRead() { return *reinterpret_cast<volatile int*>(g_readAddress) + 1; }

typedef int (*ProbeFn)();
PROBE_FAULT int CrashProbeExecute() {
  volatile uintptr_t target = 0x12340;
  ProbeFn fn = reinterpret_cast<ProbeFn>(target);
  return fn() + 2;
}

PROBE_FAULT int CrashProbeDivide() {
  volatile int zero = 0;
  volatile int seven = 7;
  return seven / zero;
}

PROBE_FAULT int CrashProbeIllegal() {
  __builtin_trap();
  return 0;
}

PROBE_FAULT int CrashProbeAbort() {
  // Called through a pointer the compiler cannot see through, so the call is
  // not the function's last instruction and its return address stays inside.
  void (*volatile fn)() = std::abort;
  fn();
  return 1;
}

PROBE_FAULT int CrashProbeRecurse(volatile int* depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(*depth);
  *depth = *depth + 1;
  // Far deeper than any thread's stack: the guard page comes first.
  if (*depth > (1 << 30)) return 0;
  return CrashProbeRecurse(depth) + pad[0];
}

}  // extern "C"

namespace {

int64_t OverflowThread(void*) {
  volatile int depth = 0;
  return CrashProbeRecurse(&depth);
}

std::atomic<int> g_ready{0};

void EarlierHandler(int) {
  const char text[] = "earlier handler ran\n";
  ssize_t r = write(2, text, sizeof text - 1);
  (void)r;
}

void InstallEarlierHandler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = EarlierHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

int64_t FaultTogether(void*) {
  // Both threads fault as soon as both are here; the outcome (one report)
  // does not depend on how close together they are.
  g_ready.fetch_add(1);
  while (g_ready.load() < 2) {
  }
  return CrashProbeWrite();
}

int ProbeMain(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_probe MODE DATA_FOLDER\n");
    return 2;
  }
  const char* mode = argv[1];
  SetDataDirOverride(argv[2]);
  if (std::strcmp(mode, "settings") == 0) {
    JsonDoc doc;
    doc.SetPath(PathJoin(PathJoin(AppDataDir(), ZString("TKDB")), ZString("connections.json")));
    if (!TKCrash::IsInstalled()) return 3;
  } else {
    if (std::strcmp(mode, "chain") == 0) InstallEarlierHandler();
    TKCrash::Install("CrashProbe", "TKDB");
    if (std::strcmp(mode, "reinstall") == 0) TKCrash::Install("CrashProbe", "TKDB");
  }
  Breadcrumb("bridge", "db.connections", nullptr);
  Breadcrumb("bridge", "db.execute", "host=127.0.0.1 PassWord=hunter2");

  if (!std::strcmp(mode, "write") || !std::strcmp(mode, "settings") || !std::strcmp(mode, "reinstall") ||
      !std::strcmp(mode, "chain"))
    return CrashProbeWrite();
  if (!std::strcmp(mode, "read")) return CrashProbeRead();
  if (!std::strcmp(mode, "execute")) return CrashProbeExecute();
  if (!std::strcmp(mode, "divide")) return CrashProbeDivide();
  if (!std::strcmp(mode, "illegal")) return CrashProbeIllegal();
  if (!std::strcmp(mode, "abort")) return CrashProbeAbort();
  if (!std::strcmp(mode, "overflow") || !std::strcmp(mode, "two")) {
    const bool two = mode[0] == 't';
    uint32_t a = 0, b = 0;
    if (!ZThread::Start(two ? FaultTogether : OverflowThread, nullptr, &a)) return 4;
    if (two && !ZThread::Start(FaultTogether, nullptr, &b)) return 4;
    ZThread::Join(static_cast<int>(a), ZThread::kInfinite);
    if (two) ZThread::Join(static_cast<int>(b), ZThread::kInfinite);
    return 5;  // not reached: the fault ends the process
  }
  std::fprintf(stderr, "unknown mode %s\n", mode);
  return 2;
}

}  // namespace

int main(int argc, char** argv) { ProcessEntry(argc, argv, ProbeMain); }
