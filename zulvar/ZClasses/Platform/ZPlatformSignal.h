// A small signal facility for the crash reporter, and stack back-traces.
//
// Handlers are kept in a table of 16 slots indexed by the signal number. The
// first `signal` or `SetFaultFilter` call installs the layer's own handler for
// the fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) on an alternate
// signal stack, keeping the actions it replaced. A fault first goes to the
// fault filter when the processor raised it, then to the stored handler of
// its signal, then to the action that was in place before the layer's (a
// sanitizer's or a host's handler), and finally the default action ends the
// process with the same signal. Filters and stored handlers run inside a
// signal handler: they may only make async-signal-safe calls.
#pragma once

#include <cstdint>

namespace zulvar {

typedef void (*ZSignalHandler)(int sig);

// The fault signals by name, with this system's numbers.
extern const int kSignalSegv;
extern const int kSignalBus;
extern const int kSignalIll;
extern const int kSignalFpe;
extern const int kSignalAbrt;

// Stores the handler of sig 0-15 and returns the previous one. Any other sig:
// null and nothing stored.
ZSignalHandler signal(int sig, ZSignalHandler handler);

// sig 0-15 with a stored handler: calls it. Otherwise the real signal is
// raised (its default action usually ends the process); sig 0 does nothing.
void raise(int sig);

// Access kinds of a memory fault, as the first parameter of an access
// violation: read, write, or an instruction fetch.
constexpr int kFaultRead = 0;
constexpr int kFaultWrite = 1;
constexpr int kFaultExecute = 8;

// The processor's registers at the fault.
struct ZFaultRegisters {
  uint64_t rip, rsp, rbp, rax, rbx, rcx, rdx, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t eflags;
  uint16_t cs, fs, gs, ss;
};

// What the kernel reported about a fault signal.
struct ZFaultRecord {
  int signal;
  int code;             // the kernel's reason code for the signal
  bool fromKernel;      // raised by the processor, not sent by a process
  bool stackOverflow;   // a memory fault next to the stack pointer
  int access;           // kFaultRead/Write/Execute; -1 when not an access fault
  uint64_t address;     // the faulting data or code address
  uint32_t threadId;    // the kernel's id of the faulting thread
  // The fault as a structured-exception code of the crash report's table
  // (access violation 0xC0000005, stack overflow 0xC00000FD, integer divide
  // by zero 0xC0000094, illegal instruction 0xC000001D, ...); 0 for a signal
  // a process sent.
  uint32_t exceptionCode;
  ZFaultRegisters regs;
  const void* context;  // the saved machine context (for minidumps)
};

// Called for faults the processor raised, before the stored signal handler.
typedef void (*ZFaultFilter)(const ZFaultRecord* record);

// Sets the filter (null removes it) and returns the previous one.
ZFaultFilter SetFaultFilter(ZFaultFilter filter);

// Gives the calling thread an alternate signal stack when it has none, so a
// stack overflow on it still reaches the handlers; kept for the thread's life.
void EnsureSignalStack();

// Fills up to max return addresses of the calling thread's stack, innermost
// first (no frames skipped); returns how many. 0 for a null array or max <= 0.
// Safe to call from a signal handler once it has run outside one.
int CaptureStackTrace(void** frames, int max);

// Writes "module+0xoffset" or "symbol+0xoffset" for a code address into buf
// (NUL-terminated, cut to fit); returns the length, 0 when nothing is known or
// the buffer is null or too small.
int DescribeCodeAddress(void* address, char* buf, int size);

}  // namespace zulvar
