// A small signal facility for the crash reporter, and stack back-traces.
//
// Handlers are kept in a table of 16 slots indexed by the signal number. The
// first `signal` call installs the layer's own handler for the fault signals
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) on an alternate signal stack; a
// fault calls the stored handler of its signal and then lets the default
// action end the process. Stored handlers run inside a signal handler: they
// may only make async-signal-safe calls.
#pragma once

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

// Fills up to max return addresses of the calling thread's stack, innermost
// first (no frames skipped); returns how many. 0 for a null array or max <= 0.
// Safe to call from a signal handler once it has run outside one.
int CaptureStackTrace(void** frames, int max);

// Writes "module+0xoffset" or "symbol+0xoffset" for a code address into buf
// (NUL-terminated, cut to fit); returns the length, 0 when nothing is known or
// the buffer is null or too small.
int DescribeCodeAddress(void* address, char* buf, int size);

}  // namespace zulvar
