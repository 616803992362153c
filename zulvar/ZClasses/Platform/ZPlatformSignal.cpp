// sigaction stand-in for the structured-exception filter, and the unwinder
// for stack traces.
#include "ZClasses/Platform/ZPlatformSignal.h"

#include "ZClasses/Platform/ZPlatformInternal.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

namespace zulvar {

const int kSignalSegv = SIGSEGV;
const int kSignalBus = SIGBUS;
const int kSignalIll = SIGILL;
const int kSignalFpe = SIGFPE;
const int kSignalAbrt = SIGABRT;

namespace {

constexpr int kSlots = 16;
// Large enough for the handler, the unwinder and dladdr.
constexpr size_t kAltStackSize = 64 * 1024;

// The table is written before the handlers can be needed (the crash reporter
// fills it during start-up); atomics keep concurrent readers defined.
std::atomic<ZSignalHandler> g_handlers[kSlots];
std::atomic<bool> g_installed{false};

const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void FaultHandler(int sig, siginfo_t*, void*) {
  ZSignalHandler h = nullptr;
  if (sig >= 0 && sig < kSlots) h = g_handlers[sig].load();
  // A bus error is an access fault like SIGSEGV; its handler serves both when
  // no handler of its own is stored.
  if (!h && sig == SIGBUS) h = g_handlers[SIGSEGV].load();
  if (h) h(sig);
  // Continue with the default action: the process ends with this signal.
  // The signal is blocked while we run, so the re-raise lands on return; a
  // hardware fault would also simply fault again.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

int CaptureFrames(void** frames, int max);

void InstallFaultHandlers() {
  platform::InstallThreadAltStack();
  // The unwinder loads and caches what it needs on its first use; do that now,
  // outside any signal handler, so a trace taken inside one allocates nothing.
  void* warm[4];
  CaptureFrames(warm, 4);
  for (int sig : kFaultSignals) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = FaultHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

struct UnwindState {
  void** frames;
  int max;
  int count;
};

_Unwind_Reason_Code UnwindStep(struct _Unwind_Context* ctx, void* arg) {
  UnwindState* st = static_cast<UnwindState*>(arg);
  if (st->count >= st->max) return _URC_END_OF_STACK;
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  st->frames[st->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

int AppendText(char* buf, int size, int at, const char* text) {
  while (*text && at < size - 1) buf[at++] = *text++;
  buf[at] = '\0';
  return at;
}

int AppendHex(char* buf, int size, int at, uintptr_t v) {
  char digits[2 + 2 * sizeof(uintptr_t) + 1];
  int n = 0;
  char tmp[2 * sizeof(uintptr_t)];
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  int k = 0;
  digits[k++] = '0';
  digits[k++] = 'x';
  while (n > 0) digits[k++] = tmp[--n];
  digits[k] = '\0';
  return AppendText(buf, size, at, digits);
}

int CaptureFrames(void** frames, int max) {
  if (!frames || max <= 0) return 0;
  UnwindState st{frames, max, 0};
  _Unwind_Backtrace(UnwindStep, &st);
  return st.count;
}

}  // namespace

namespace platform {

bool SignalLayerInstalled() { return g_installed.load(std::memory_order_acquire); }

void* InstallThreadAltStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp)
    return nullptr;  // the thread already has one (ours or a sanitizer's)
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kAltStackSize);
    return nullptr;
  }
  return mem;
}

void RemoveThreadAltStack(void* stack) {
  if (!stack) return;
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  munmap(stack, kAltStackSize);
}

}  // namespace platform

ZSignalHandler signal(int sig, ZSignalHandler handler) {
  if (sig < 0 || sig >= kSlots) return nullptr;
  ZSignalHandler prev = g_handlers[sig].exchange(handler);
  bool expected = false;
  if (g_installed.compare_exchange_strong(expected, true)) InstallFaultHandlers();
  return prev;
}

void raise(int sig) {
  if (sig >= 0 && sig < kSlots) {
    ZSignalHandler h = g_handlers[sig].load();
    if (h) {
      h(sig);
      return;
    }
  }
  if (sig > 0) ::raise(sig);
}

int CaptureStackTrace(void** frames, int max) { return CaptureFrames(frames, max); }

int DescribeCodeAddress(void* address, char* buf, int size) {
  if (!buf || size < 2) return 0;
  buf[0] = '\0';
  Dl_info info;
  if (!address || dladdr(address, &info) == 0) return 0;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  int n = 0;
  if (info.dli_sname && info.dli_saddr) {
    n = AppendText(buf, size, n, info.dli_sname);
    n = AppendText(buf, size, n, "+");
    n = AppendHex(buf, size, n, at - reinterpret_cast<uintptr_t>(info.dli_saddr));
  } else if (info.dli_fname) {
    const char* base = info.dli_fname;
    for (const char* p = info.dli_fname; *p; ++p)
      if (*p == '/') base = p + 1;
    n = AppendText(buf, size, n, base);
    n = AppendText(buf, size, n, "+");
    n = AppendHex(buf, size, n, at - reinterpret_cast<uintptr_t>(info.dli_fbase));
  }
  return n;
}

}  // namespace zulvar
