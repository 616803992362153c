// The crash handlers and the report writer. Everything here may run inside a
// signal handler on the faulting thread (on its alternate stack): static
// buffers only, no allocation, no locks, no buffered output, no time-zone
// lookup. The report claim lets one thread in per installation.
#include <cstring>

#include "TKDB/Crash/TKCrashState.h"
#include "ZClasses/Platform/Crash/ZCrashMaps.h"
#include "ZClasses/Platform/Crash/ZCrashOutput.h"
#include "ZClasses/Platform/Crash/ZCrashSymbols.h"
#include "ZClasses/Platform/Crash/ZMinidump.h"
#include "ZClasses/Platform/ZPlatformSignal.h"

using namespace zulvar;

// Gives the filter that OnUnhandledException calls after its own report; a null result ends the
// chain there.
zulvar::ZFaultFilter TKCrashPreviousFilter();

namespace {

// Bounds the whole report, header to closing line. The buffer is emptied once per report, not per
// chunk, so long breadcrumbs leave less room for the stack traces that follow.
constexpr uint32_t kReportCapacity = 16384;
constexpr uint32_t kNameCapacity = 512;
// Sizes both g_frames and the local array of the signal path, so the two must stay equal. Frame
// numbers are printed with two digits, which suits indexes 0 to 47.
constexpr int kMaxFrames = 48;
// Fewer frames than this from the frame-pointer walk: use the unwinder.
constexpr int kMinWalkFrames = 4;
constexpr int kModuleNameCapacity = 128;
constexpr int kSymbolCapacity = 256;
// A thread that lost the claim waits this long for the winner to finish
// before it lets its own signal end the process.
constexpr uint32_t kLoserWaitMs = 10000;
// With a wait of 10000 ms and a step of 1 ms, a losing thread checks reportDone up to 10000 times.
constexpr uint32_t kLoserPollMs = 1;

constexpr uint32_t kCodeBreakpoint = 0x80000003;
constexpr uint32_t kCodeAccessViolation = 0xC0000005;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
constexpr uint32_t kCodeHeapCorruption = 0xC0000374;

const char kSignalReason[] = "Fatal signal (SIGABRT/SIGSEGV/SIGFPE/SIGILL)";

struct ExceptionName {
  uint32_t code;
  const char* name;
};
// Searched from the top by ExceptionNameOf; a code that is not listed gets kOtherExceptionName,
// and its number is still printed in the report.
const ExceptionName kExceptionNames[] = {
    {kCodeBreakpoint, "EXCEPTION_BREAKPOINT"},
    {kCodeAccessViolation, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {kCodeStackOverflow, "EXCEPTION_STACK_OVERFLOW"},
    {kCodeHeapCorruption, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
};
const char kOtherExceptionName[] = "WINDOWS_SEH_EXCEPTION";

// The report: appends stop once length + 1 would reach the capacity, so
// the text holds at most kReportCapacity - 1 bytes and stays terminated.
char g_report[kReportCapacity];
// Counts the bytes before the terminator. WriteChunk takes offsets into the same count, so it must
// only grow while a report is being written.
uint32_t g_reportLength = 0;

char g_logName[kNameCapacity];
uint32_t g_logNameLength = 0;
char g_dumpName[kNameCapacity];
uint32_t g_dumpNameLength = 0;

uint64_t g_frames[kMaxFrames];
char g_moduleName[kModuleNameCapacity];
char g_symbol[kSymbolCapacity];
// A static copy, so that no record has to be placed on the handler's stack. AppendBreadcrumbs
// fills the fields it prints and leaves the rest stale.
TKCrashBreadcrumb g_crumbCopy;

const char* ExceptionNameOf(uint32_t code) {
  for (const ExceptionName& e : kExceptionNames)
    if (e.code == code) return e.name;
  return kOtherExceptionName;
}

// Null adds nothing, and text that does not fit is cut off silently, so callers need no length
// checks of their own.
void ReportAppend(const char* text) {
  if (!text) return;
  while (*text && g_reportLength + 1 < kReportCapacity) g_report[g_reportLength++] = *text++;
  g_report[g_reportLength] = 0;
}

void ReportAppendChar(char c) {
  if (g_reportLength + 1 < kReportCapacity) g_report[g_reportLength++] = c;
  g_report[g_reportLength] = 0;
}

// "0x" and upper-case digits, zero-padded to minDigits.
void ReportAppendHex(uint64_t value, int minDigits) {
  // Sixteen digits hold any 64-bit value at four bits each. The digits come out lowest first and
  // are printed backwards: 0x1F4 with minDigits 8 collects 4, F, 1, then prints five zeros and
  // 1F4, giving 0x000001F4. The do loop makes zero yield one digit.
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  ReportAppend("0x");
  for (int i = n; i < minDigits; i++) ReportAppendChar('0');
  while (n > 0) ReportAppendChar(digits[--n]);
}

// Writes the digits without a terminator and returns their count, 1 for zero. The largest 64-bit
// value has 20 digits, so out needs at least 20 bytes. For 407 tmp holds 7, 0, 4 and the copy
// turns them round.
int DecimalDigits(uint64_t value, char* out) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

void ReportAppendDecimal(uint64_t value) {
  char d[20];
  int n = DecimalDigits(value, d);
  for (int i = 0; i < n; i++) ReportAppendChar(d[i]);
}

// Keeps only the last two digits: 7 becomes 07 and 123 would become 23.
void ReportAppendTwoDigits(uint32_t value) {
  ReportAppendChar(static_cast<char>('0' + (value / 10) % 10));
  ReportAppendChar(static_cast<char>('0' + value % 10));
}

void ReportAppendSeparator() {
  for (int i = 0; i < 80; i++) ReportAppendChar('=');
  ReportAppendChar('\n');
}

// Works like ReportAppend on a caller's buffer of kNameCapacity bytes, cutting at 511, but text
// must not be null here.
void NameAppend(char* name, uint32_t* length, const char* text) {
  while (*text && *length + 1 < kNameCapacity) name[(*length)++] = *text++;
  name[*length] = 0;
}

void NameAppendDecimal(char* name, uint32_t* length, uint64_t value) {
  // One byte more than the 20 digits, for the terminator NameAppend needs.
  char d[21];
  int n = DecimalDigits(value, d);
  d[n] = 0;
  NameAppend(name, length, d);
}

void NameAppendTwoDigits(char* name, uint32_t* length, uint32_t value) {
  char d[3] = {static_cast<char>('0' + (value / 10) % 10), static_cast<char>('0' + value % 10), 0};
  NameAppend(name, length, d);
}

// Outputs of one report: at most the latest file, the per-crash file and
// standard error.
struct Outputs {
  // Only the first count entries are set. An output that failed to open is never added, so the
  // loops over them need no check for a bad descriptor.
  int fds[3];
  int count;
};

// Sends the bytes from offset from to the end of the report to each output and flushes each one,
// so a later failure in the crash path cannot take back what was written. When the buffer is
// already full, a later chunk is empty and nothing is sent.
void WriteChunk(const Outputs& out, uint32_t from) {
  if (g_reportLength <= from) return;
  for (int i = 0; i < out.count; i++) {
    CrashWrite(out.fds[i], g_report + from, g_reportLength - from);
    CrashFlush(out.fds[i]);
  }
}

void AppendModuleAndOffset(uint64_t address) {
  uint64_t offset = 0;
  // Address 0 skips the lookup, so the name is cleared by hand; otherwise the module of the
  // previous frame would be printed. The result is then "+0x0".
  if (address == 0) {
    g_moduleName[0] = 0;
  } else {
    CrashModuleOfAddress(address, g_moduleName, kModuleNameCapacity, &offset);
  }
  ReportAppend(g_moduleName);
  ReportAppendChar('+');
  ReportAppendHex(offset, 1);
}

bool ClaimReport() {
  int32_t expected = 0;
  // The strong form cannot fail spuriously. A weak exchange could turn away the only thread, and
  // it would then wait for a report nobody writes.
  return g_tkcrash.reportTaken.compare_exchange_strong(expected, 1);
}

// Another thread is writing the report: give it time to finish instead of
// letting this thread's signal end the process in the middle of it.
void WaitForReport() {
  // Returns either way: on time-out the caller goes on as if the report were finished.
  for (uint32_t waited = 0; waited < kLoserWaitMs; waited += kLoserPollMs) {
    if (g_tkcrash.reportDone.load() != 0) return;
    CrashSleepMs(kLoserPollMs);
  }
}

}  // namespace

void AppendBreadcrumbs() {
  ReportAppend("Breadcrumbs (recent actions before crash):\n");
  // The counter is raised before a breadcrumb's fields are written, and also for dropped ones, so
  // it bounds the numbers to look for but does not prove that each record exists.
  int32_t c = g_tkcrash.breadcrumbCounter.load(std::memory_order_acquire);
  if (c <= 0) {
    ReportAppend("  <none>\n");
    return;
  }
  // With a count of 40, first is 8 and k runs from 8 to 39, which are breadcrumbs 9 to 40 in slots
  // 8 to 31 and then 0 to 7.
  int32_t first = c > TKCrash::kBreadcrumbSlots ? c - TKCrash::kBreadcrumbSlots : 0;
  for (int32_t k = first; k < c; k++) {
    const TKCrashBreadcrumb& slot = g_tkcrash.ring[k & (TKCrash::kBreadcrumbSlots - 1)];
    // The acquire load pairs with the release store at the end of AddBreadcrumb: once the number
    // is seen, the fields written before it are visible too.
    int32_t seq = slot.sequence.load(std::memory_order_acquire);
    // Empty, being written, or already reused by a newer breadcrumb.
    if (seq != k + 1) continue;
    g_crumbCopy.threadId = slot.threadId;
    g_crumbCopy.elapsed = slot.elapsed;
    std::memcpy(g_crumbCopy.category, slot.category, sizeof g_crumbCopy.category);
    std::memcpy(g_crumbCopy.name, slot.name, sizeof g_crumbCopy.name);
    std::memcpy(g_crumbCopy.detail, slot.detail, sizeof g_crumbCopy.detail);
    // Keeps the field copies above from being ordered after the second look at the sequence, which
    // would make that check worthless.
    std::atomic_thread_fence(std::memory_order_acquire);
    // A writer took the slot while we copied: the copy may be torn.
    if (slot.sequence.load(std::memory_order_relaxed) != seq) continue;
    // Terminated by force, so the appends below cannot run past a field whatever the copy holds.
    g_crumbCopy.category[sizeof g_crumbCopy.category - 1] = 0;
    g_crumbCopy.name[sizeof g_crumbCopy.name - 1] = 0;
    g_crumbCopy.detail[sizeof g_crumbCopy.detail - 1] = 0;
    ReportAppend("  [#");
    ReportAppendDecimal(static_cast<uint64_t>(seq));
    ReportAppend(" +");
    ReportAppendDecimal(static_cast<uint64_t>(g_crumbCopy.elapsed));
    ReportAppend("ms tid=");
    ReportAppendDecimal(g_crumbCopy.threadId);
    ReportAppend("] [");
    ReportAppend(g_crumbCopy.category);
    ReportAppend("] ");
    ReportAppend(g_crumbCopy.name);
    if (g_crumbCopy.detail[0]) {
      ReportAppend(": ");
      ReportAppend(g_crumbCopy.detail);
    }
    ReportAppendChar('\n');
  }
}

// A null record is ignored without using up the claim. Winner and loser both go on to the previous
// filter, the loser only after the wait.
void TKCrash::OnUnhandledException(const ZFaultRecord* fault) {
  if (!fault) return;
  if (ClaimReport()) {
    WriteReport(fault, nullptr, false);
    // Set only after WriteReport has returned and its files are closed, because it frees the
    // waiting threads to end the process.
    g_tkcrash.reportDone.store(1);
  } else {
    WaitForReport();
  }
  ZFaultFilter previous = TKCrashPreviousFilter();
  if (previous) previous(fault);
}

// A signal brings no register record, so the report is written with a null fault and a fixed
// reason.
void TKCrash::OnSignal(int sig) {
  if (ClaimReport()) {
    WriteReport(nullptr, kSignalReason, false);
    g_tkcrash.reportDone.store(1);
  } else {
    WaitForReport();
  }
  // The handler is removed before the signal is raised again, so the second delivery gets the
  // default action instead of coming back here.
  signal(sig, nullptr);
  raise(sig);
}

// Fills the static buffers without taking the claim itself; the two handlers take it first. Two
// calls at the same time would mix their text.
void TKCrash::WriteReport(const ZFaultRecord* fault, const char* reason, bool diagnostic) {
  ZCivilTime now;
  CrashLocalTime(&now);
  const uint32_t pid = CrashProcessId();
  const uint32_t tid = fault ? fault->threadId : CrashThreadId();
  // Module names, readability and the stack walk all consult the map.
  CrashTakeMapsSnapshot();

  // Empty names mean "do not write": they stay empty for a diagnostic report or without a crash
  // folder, and the opens further down test for that.
  g_logNameLength = g_dumpNameLength = 0;
  g_logName[0] = g_dumpName[0] = 0;
  if (!diagnostic && g_tkcrash.crashFolder[0]) {
    CrashMakeDir(g_tkcrash.crashFolder);
    NameAppend(g_logName, &g_logNameLength, g_tkcrash.crashFolder);
    NameAppend(g_logName, &g_logNameLength, "/crash-");
    NameAppendDecimal(g_logName, &g_logNameLength, static_cast<uint64_t>(now.year));
    NameAppendTwoDigits(g_logName, &g_logNameLength, static_cast<uint32_t>(now.month));
    NameAppendTwoDigits(g_logName, &g_logNameLength, static_cast<uint32_t>(now.day));
    NameAppend(g_logName, &g_logNameLength, "-");
    NameAppendTwoDigits(g_logName, &g_logNameLength, static_cast<uint32_t>(now.hour));
    NameAppendTwoDigits(g_logName, &g_logNameLength, static_cast<uint32_t>(now.minute));
    NameAppendTwoDigits(g_logName, &g_logNameLength, static_cast<uint32_t>(now.second));
    NameAppend(g_logName, &g_logNameLength, "-");
    NameAppendDecimal(g_logName, &g_logNameLength, pid);
    // The length plus one also copies the terminator. Log and dump share everything up to the
    // extension, so the two files of one crash can be matched.
    std::memcpy(g_dumpName, g_logName, g_logNameLength + 1);
    g_dumpNameLength = g_logNameLength;
    NameAppend(g_logName, &g_logNameLength, ".log");
    NameAppend(g_dumpName, &g_dumpNameLength, ".dmp");
  }

  Outputs out;
  out.count = 0;
  const char* latest = diagnostic ? g_tkcrash.diagnosticReportPath : g_tkcrash.latestReportPath;
  // An empty path, left by a failed Install step, counts as a failed open, and the report goes on
  // with the remaining outputs.
  int fd = latest[0] ? CrashOpenOutput(latest) : -1;
  if (fd >= 0) out.fds[out.count++] = fd;
  if (!diagnostic && g_logName[0]) {
    fd = CrashOpenOutput(g_logName);
    if (fd >= 0) out.fds[out.count++] = fd;
  }
  if (!diagnostic && fault) out.fds[out.count++] = CrashStdErr();

  g_reportLength = 0;
  g_report[0] = 0;
  ReportAppendSeparator();
  ReportAppend("Tarvik Crash Diagnostic Report (TKCrash)\n");
  ReportAppendSeparator();
  ReportAppend("App        : ");
  ReportAppend(TKCrash::AppName());
  ReportAppend("\nTimestamp  : ");
  ReportAppendDecimal(static_cast<uint64_t>(now.year));
  ReportAppendChar('-');
  ReportAppendTwoDigits(static_cast<uint32_t>(now.month));
  ReportAppendChar('-');
  ReportAppendTwoDigits(static_cast<uint32_t>(now.day));
  ReportAppendChar(' ');
  ReportAppendTwoDigits(static_cast<uint32_t>(now.hour));
  ReportAppendChar(':');
  ReportAppendTwoDigits(static_cast<uint32_t>(now.minute));
  ReportAppendChar(':');
  ReportAppendTwoDigits(static_cast<uint32_t>(now.second));
  ReportAppend("\nProcess ID : ");
  ReportAppendDecimal(pid);
  ReportAppend(" (Thread ID: ");
  ReportAppendDecimal(tid);
  ReportAppend(")\n");
  if (reason && *reason) {
    ReportAppend("Reason     : ");
    ReportAppend(reason);
    ReportAppendChar('\n');
  }
  const uint32_t code = fault ? fault->exceptionCode : 0;
  if (fault) {
    ReportAppend("Exception  : ");
    ReportAppendHex(code, 8);
    ReportAppend(" (");
    ReportAppend(ExceptionNameOf(code));
    ReportAppend(")\nFault Addr : ");
    // This is the instruction that faulted. The memory it touched is printed on the access line
    // below.
    ReportAppendHex(fault->regs.rip, 16);
    ReportAppend(" (");
    AppendModuleAndOffset(fault->regs.rip);
    ReportAppend(")\n");
    // A negative access value leaves the line out, as the kind of access is then not given.
    if (code == kCodeAccessViolation && fault->access >= 0) {
      ReportAppend("Access Viol: ");
      ReportAppend(fault->access == kFaultRead ? "READ from " : fault->access == kFaultWrite ? "WRITE to " : "EXECUTE at ");
      ReportAppendHex(fault->address, 16);
      ReportAppendChar('\n');
    }
    const ZFaultRegisters& r = fault->regs;
    ReportAppend("Registers  :\n  RIP=");
    ReportAppendHex(r.rip, 16);
    ReportAppend(" RSP=");
    ReportAppendHex(r.rsp, 16);
    ReportAppend(" RBP=");
    ReportAppendHex(r.rbp, 16);
    ReportAppend("\n  RAX=");
    ReportAppendHex(r.rax, 16);
    ReportAppend(" RBX=");
    ReportAppendHex(r.rbx, 16);
    ReportAppend(" RCX=");
    ReportAppendHex(r.rcx, 16);
    ReportAppend(" RDX=");
    ReportAppendHex(r.rdx, 16);
    ReportAppend("\n  RSI=");
    ReportAppendHex(r.rsi, 16);
    ReportAppend(" RDI=");
    ReportAppendHex(r.rdi, 16);
    ReportAppend(" R8 =");
    ReportAppendHex(r.r8, 16);
    ReportAppend(" R9 =");
    ReportAppendHex(r.r9, 16);
    ReportAppendChar('\n');
  }
  ReportAppendChar('\n');
  AppendBreadcrumbs();
  ReportAppendChar('\n');
  // Header, registers and breadcrumbs reach the outputs before the stack is walked, so they
  // survive if the walk on a damaged stack fails.
  WriteChunk(out, 0);

  uint32_t chunk = g_reportLength;
  int frames = 0;
  if (fault) {
    frames = CrashWalkStack(fault, g_frames, kMaxFrames, kMinWalkFrames);
  } else {
    // The signal path has no fault context: the trace is taken here, on the
    // handler's own stack.
    void* captured[kMaxFrames];
    frames = CaptureStackTrace(captured, kMaxFrames);
    for (int i = 0; i < frames; i++) g_frames[i] = reinterpret_cast<uint64_t>(captured[i]);
  }
  ReportAppend("Stack Trace (Module + RVA):\n");
  for (int i = 0; i < frames; i++) {
    ReportAppend("  #");
    ReportAppendTwoDigits(static_cast<uint32_t>(i));
    ReportAppendChar(' ');
    ReportAppendHex(g_frames[i], 16);
    ReportAppend(" (");
    AppendModuleAndOffset(g_frames[i]);
    ReportAppend(")\n");
  }
  // The raw trace goes out before symbols are looked up. Module and offset are enough to resolve
  // the frames later.
  WriteChunk(out, chunk);

  chunk = g_reportLength;
  // For heap corruption and stack overflow, or without loaded symbols, only the closing separator
  // follows the raw trace. The signal path has code 0, so there only symbolsReady decides.
  const bool skipSymbols = (fault && (code == kCodeHeapCorruption || code == kCodeStackOverflow)) ||
                           !g_tkcrash.symbolsReady;
  if (!skipSymbols) {
    ReportAppend("\nSymbolic Stack Trace:\n");
    for (int i = 0; i < frames; i++) {
      ReportAppend("  #");
      ReportAppendTwoDigits(static_cast<uint32_t>(i));
      ReportAppendChar(' ');
      uint64_t displacement = 0;
      if (CrashSymbolize(g_frames[i], g_symbol, kSymbolCapacity, &displacement)) {
        ReportAppend(g_symbol);
        ReportAppendChar('+');
        ReportAppendHex(displacement, 1);
      } else {
        // A frame without a symbol keeps its line with the bare address, so the numbering matches
        // the raw trace.
        ReportAppendHex(g_frames[i], 16);
      }
      ReportAppendChar('\n');
    }
  }
  ReportAppendSeparator();
  WriteChunk(out, chunk);

  for (int i = 0; i < out.count; i++) CrashClose(out.fds[i]);

  // The dump comes last, when the text report is written and closed, so trouble here costs only
  // the dump. It needs a fault record, and the two codes that skip symbols skip it too.
  if (fault && !diagnostic && code != kCodeHeapCorruption && code != kCodeStackOverflow && g_dumpName[0]) {
    int dump = CrashOpenOutput(g_dumpName);
    if (dump >= 0) {
      CrashWriteMinidump(dump, fault);
      CrashFlush(dump);
      CrashClose(dump);
    }
  }
}
