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
#include <sys/syscall.h>
#include <ucontext.h>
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
std::atomic<ZFaultFilter> g_filter{nullptr};
std::atomic<bool> g_installed{false};

const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
// The actions in place before ours, taken once when the layer installs its
// handler; since that happens once per process, ours is never among them.
struct sigaction g_previous[kFaultSignalCount];

// Page-fault error code bits the kernel leaves in the saved context.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;
// A fault this close to the stack pointer is the stack running into its
// guard page, not a stray pointer.
constexpr uint64_t kStackOverflowReach = 64 * 1024;

uint32_t ExceptionCodeOf(const ZFaultRecord& rec);

void FillFaultRecord(int sig, const siginfo_t* info, const void* uc, ZFaultRecord* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->signal = sig;
  rec->access = -1;
  rec->threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  rec->context = uc;
  if (info) {
    rec->code = info->si_code;
    // Codes above 0 come from the kernel (a processor fault); 0 and below
    // mean kill, raise, abort or a queued signal from some process.
    rec->fromKernel = info->si_code > 0;
    rec->address = reinterpret_cast<uint64_t>(info->si_addr);
  }
  if (!uc) return;
  const greg_t* g = static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs;
  ZFaultRegisters& r = rec->regs;
  r.rip = g[REG_RIP];
  r.rsp = g[REG_RSP];
  r.rbp = g[REG_RBP];
  r.rax = g[REG_RAX];
  r.rbx = g[REG_RBX];
  r.rcx = g[REG_RCX];
  r.rdx = g[REG_RDX];
  r.rsi = g[REG_RSI];
  r.rdi = g[REG_RDI];
  r.r8 = g[REG_R8];
  r.r9 = g[REG_R9];
  r.r10 = g[REG_R10];
  r.r11 = g[REG_R11];
  r.r12 = g[REG_R12];
  r.r13 = g[REG_R13];
  r.r14 = g[REG_R14];
  r.r15 = g[REG_R15];
  r.eflags = g[REG_EFL];
  // CSGSFS packs cs, gs, fs and the saved ss in 16-bit parts.
  uint64_t seg = static_cast<uint64_t>(g[REG_CSGSFS]);
  r.cs = static_cast<uint16_t>(seg);
  r.gs = static_cast<uint16_t>(seg >> 16);
  r.fs = static_cast<uint16_t>(seg >> 32);
  r.ss = static_cast<uint16_t>(seg >> 48);
  // SI_KERNEL marks a general-protection fault: no page fault, no address,
  // and the error code is not a page-fault code.
  if (rec->fromKernel && rec->code != SI_KERNEL && (sig == SIGSEGV || sig == SIGBUS)) {
    uint64_t err = static_cast<uint64_t>(g[REG_ERR]);
    rec->access = (err & kPageFaultFetch) ? kFaultExecute : (err & kPageFaultWrite) ? kFaultWrite : kFaultRead;
    if (sig == SIGSEGV && rec->address + kStackOverflowReach >= r.rsp && rec->address < r.rsp + kStackOverflowReach &&
        rec->address != 0)
      rec->stackOverflow = true;
  }
  rec->exceptionCode = ExceptionCodeOf(*rec);
}

// Exception codes a fault stands for, as the crash report names them.
constexpr uint32_t kCodeAccessViolation = 0xC0000005;
constexpr uint32_t kCodeInPageError = 0xC0000006;
constexpr uint32_t kCodeIllegalInstruction = 0xC000001D;
constexpr uint32_t kCodeArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kCodeFltDenormal = 0xC000008D;
constexpr uint32_t kCodeFltDivideByZero = 0xC000008E;
constexpr uint32_t kCodeFltInexact = 0xC000008F;
constexpr uint32_t kCodeFltInvalid = 0xC0000090;
constexpr uint32_t kCodeFltOverflow = 0xC0000091;
constexpr uint32_t kCodeFltUnderflow = 0xC0000093;
constexpr uint32_t kCodeIntDivideByZero = 0xC0000094;
constexpr uint32_t kCodeIntOverflow = 0xC0000095;
constexpr uint32_t kCodePrivInstruction = 0xC0000096;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;

uint32_t ExceptionCodeOf(const ZFaultRecord& rec) {
  if (!rec.fromKernel) return 0;
  switch (rec.signal) {
    case SIGSEGV:
      return rec.stackOverflow ? kCodeStackOverflow : kCodeAccessViolation;
    case SIGBUS:
      return kCodeInPageError;
    case SIGILL:
      return (rec.code == ILL_PRVOPC || rec.code == ILL_PRVREG) ? kCodePrivInstruction : kCodeIllegalInstruction;
    case SIGFPE:
      switch (rec.code) {
        case FPE_INTDIV: return kCodeIntDivideByZero;
        case FPE_INTOVF: return kCodeIntOverflow;
        case FPE_FLTDIV: return kCodeFltDivideByZero;
        case FPE_FLTOVF: return kCodeFltOverflow;
        case FPE_FLTUND: return kCodeFltUnderflow;
        case FPE_FLTRES: return kCodeFltInexact;
        case FPE_FLTINV: return kCodeFltInvalid;
        case FPE_FLTSUB: return kCodeArrayBoundsExceeded;
        default: return kCodeFltDenormal;
      }
    default:
      return 0;
  }
}

void ChainPrevious(int sig, siginfo_t* info, void* uc) {
  for (int i = 0; i < kFaultSignalCount; i++) {
    if (kFaultSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction) prev.sa_sigaction(sig, info, uc);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
      prev.sa_handler(sig);
    }
    return;
  }
}

void FaultHandler(int sig, siginfo_t* info, void* uc) {
  ZFaultRecord rec;
  FillFaultRecord(sig, info, uc, &rec);
  ZFaultFilter filter = g_filter.load();
  if (filter && rec.fromKernel) filter(&rec);
  ZSignalHandler h = nullptr;
  if (sig >= 0 && sig < kSlots) h = g_handlers[sig].load();
  // A bus error is an access fault like SIGSEGV; its handler serves both when
  // no handler of its own is stored.
  if (!h && sig == SIGBUS) h = g_handlers[SIGSEGV].load();
  if (h) h(sig);
  ChainPrevious(sig, info, uc);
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
  for (int i = 0; i < kFaultSignalCount; i++) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = FaultHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    std::memset(&g_previous[i], 0, sizeof g_previous[i]);
    sigaction(kFaultSignals[i], &sa, &g_previous[i]);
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

namespace {
void EnsureFaultHandlers() {
  bool expected = false;
  if (g_installed.compare_exchange_strong(expected, true)) InstallFaultHandlers();
}
}  // namespace

ZSignalHandler signal(int sig, ZSignalHandler handler) {
  if (sig < 0 || sig >= kSlots) return nullptr;
  ZSignalHandler prev = g_handlers[sig].exchange(handler);
  EnsureFaultHandlers();
  return prev;
}

void EnsureSignalStack() { platform::InstallThreadAltStack(); }

ZFaultFilter SetFaultFilter(ZFaultFilter filter) {
  ZFaultFilter prev = g_filter.exchange(filter);
  EnsureFaultHandlers();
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
