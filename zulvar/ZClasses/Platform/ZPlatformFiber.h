// Fibers of the Linux layer: separate stacks and the switch between them.
//
// A fiber's stack is mmap'ed with an inaccessible guard page below it, so a
// fiber that runs past its stack faults at once instead of writing over
// whatever the heap put next to it. On x86-64 the switch is a few
// instructions of our own (callee-saved registers, the SSE and x87 control
// words, the stack pointer); built with ZULVAR_FIBER_UCONTEXT (or on another
// processor) it is swapcontext. Under AddressSanitizer every switch is
// announced to it, so it follows the stack in use and its reports stay right.
//
// A fiber belongs to the thread that made it; switches happen only between
// fibers of one thread.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZOsFiber;

// Stacks are never smaller than this.
constexpr uint32_t kMinFiberStack = 32768;

// The start routine of a fiber. It must never return: when its work is done
// it switches away for the last time with OsFiberExitTo.
using ZOsFiberEntry = void (*)(void* arg);

// A fiber whose stack holds at least max(stackBytes, kMinFiberStack) bytes
// (rounded up to whole pages); it starts in entry(arg) at the first switch to
// it. Null when the memory cannot be had.
ZOsFiber* OsFiberCreate(uint32_t stackBytes, ZOsFiberEntry entry, void* arg);
// A record that stands for the calling thread's own stack, to switch away
// from and back to. Null when out of memory.
ZOsFiber* OsFiberForThread();
// Saves the running state into from and continues to; returns when somebody
// switches back to from.
void OsFiberSwitch(ZOsFiber* from, ZOsFiber* to);
// The last switch away from a fiber whose work is done; from is never
// switched to again.
[[noreturn]] void OsFiberExitTo(ZOsFiber* from, ZOsFiber* to);
// Frees the record and, for a created fiber, its stack. The fiber must not be
// running.
void OsFiberDestroy(ZOsFiber* fiber);
// The usable stack of a created fiber in bytes; 0 for a thread's record.
uint32_t OsFiberStackSize(const ZOsFiber* fiber);
// The lowest usable byte of a created fiber's stack (the guard page ends
// there); null for a thread's record.
const void* OsFiberStackBottom(const ZOsFiber* fiber);

}  // namespace zulvar
