#include "ZClasses/Platform/ZPlatformFiber.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if defined(ZULVAR_FIBER_UCONTEXT) || !defined(__x86_64__)
#define ZULVAR_FIBER_USE_UCONTEXT 1
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZULVAR_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZULVAR_FIBER_ASAN 1
#endif
#endif
#ifdef ZULVAR_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define ZULVAR_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZULVAR_FIBER_TSAN 1
#endif
#endif
#ifdef ZULVAR_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace zulvar {

struct ZOsFiber {
  void* sp = nullptr;           // saved stack pointer while switched away
  void* mapBase = nullptr;      // the mapping, guard page first; null for a thread
  size_t mapSize = 0;
  const void* stackBottom = nullptr;  // lowest usable byte, for the sanitizer
  size_t stackSize = 0;
  ZOsFiberEntry entry = nullptr;
  void* arg = nullptr;
#ifdef ZULVAR_FIBER_USE_UCONTEXT
  ucontext_t uc;
#endif
#ifdef ZULVAR_FIBER_TSAN
  // ThreadSanitizer's state of this stack: made with a created fiber; for a
  // thread's record, whatever ran when it last switched away.
  void* tsan = nullptr;
#endif
};

namespace {

size_t PageSize() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

#ifdef ZULVAR_FIBER_ASAN
// The fiber that switched to the running one: when it is a thread record its
// stack bounds are unknown until the sanitizer tells them at the landing.
thread_local ZOsFiber* t_switchedFrom = nullptr;

void AsanLanded(void* fake) {
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake, &bottom, &size);
  if (t_switchedFrom && !t_switchedFrom->mapBase) {
    t_switchedFrom->stackBottom = bottom;
    t_switchedFrom->stackSize = size;
  }
}
#endif

// Runs on the fresh stack at the first switch to a created fiber.
void FiberStart(ZOsFiber* self) {
#ifdef ZULVAR_FIBER_ASAN
  AsanLanded(nullptr);
#endif
  self->entry(self->arg);
  // The entry switches away for good; coming back here is a caller's fault.
  abort();
}

}  // namespace

#ifndef ZULVAR_FIBER_USE_UCONTEXT
// zulvar_fiber_switch(void** save, void* next): pushes the callee-saved
// registers and the MXCSR and x87 control words on the current stack, saves
// the stack pointer in *save, loads next and pops the same from there. A new
// fiber's stack is laid out so that this pop lands in zulvar_fiber_start with
// the record in r12 and the C start routine in r13.
extern "C" void zulvar_fiber_switch(void** save, void* next);
extern "C" void zulvar_fiber_start();
asm(R"(
  .text
  .globl zulvar_fiber_switch
  .type zulvar_fiber_switch, @function
  .p2align 4
zulvar_fiber_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size zulvar_fiber_switch, .-zulvar_fiber_switch

  .globl zulvar_fiber_start
  .type zulvar_fiber_start, @function
  .p2align 4
zulvar_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size zulvar_fiber_start, .-zulvar_fiber_start
  .section .note.GNU-stack,"",@progbits
  .text
)");
#else
namespace {
// makecontext passes int arguments only: the record travels in two halves.
void UcontextStart(unsigned hi, unsigned lo) {
  uintptr_t p = (static_cast<uintptr_t>(hi) << 32) | lo;
  FiberStart(reinterpret_cast<ZOsFiber*>(p));
}
}  // namespace
#endif

ZOsFiber* OsFiberCreate(uint32_t stackBytes, ZOsFiberEntry entry, void* arg) {
  if (!entry) return nullptr;
  size_t page = PageSize();
  size_t stack = stackBytes < kMinFiberStack ? kMinFiberStack : stackBytes;
  stack = (stack + page - 1) & ~(page - 1);
  auto* f = new (std::nothrow) ZOsFiber();
  if (!f) return nullptr;
  size_t mapSize = stack + page;
  void* base = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) {
    delete f;
    return nullptr;
  }
  // Stacks grow down: the guard page at the lowest address catches overflow.
  if (mprotect(base, page, PROT_NONE) != 0) {
    munmap(base, mapSize);
    delete f;
    return nullptr;
  }
  f->mapBase = base;
  f->mapSize = mapSize;
  f->stackBottom = static_cast<char*>(base) + page;
  f->stackSize = stack;
  f->entry = entry;
  f->arg = arg;
  char* top = static_cast<char*>(base) + mapSize;
#ifndef ZULVAR_FIBER_USE_UCONTEXT
  // The frame zulvar_fiber_switch pops: control words, r15, r14, r13 (start
  // routine), r12 (record), rbx, rbp, return address. After the ret the
  // stack pointer is 16-byte aligned, as the call in zulvar_fiber_start needs.
  auto* frame = reinterpret_cast<uint64_t*>(top - 80);
  frame[0] = 0x037F00001F80ull;  // MXCSR 0x1F80 (defaults), x87 control 0x037F
  frame[1] = 0;                   // r15
  frame[2] = 0;                   // r14
  frame[3] = reinterpret_cast<uint64_t>(&FiberStart);
  frame[4] = reinterpret_cast<uint64_t>(f);
  frame[5] = 0;  // rbx
  frame[6] = 0;  // rbp: the end of the frame chain
  frame[7] = reinterpret_cast<uint64_t>(&zulvar_fiber_start);
  f->sp = frame;
#else
  if (getcontext(&f->uc) != 0) {
    munmap(base, mapSize);
    delete f;
    return nullptr;
  }
  f->uc.uc_stack.ss_sp = const_cast<void*>(f->stackBottom);
  f->uc.uc_stack.ss_size = stack;
  f->uc.uc_link = nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->uc, reinterpret_cast<void (*)()>(&UcontextStart), 2,
              static_cast<unsigned>(p >> 32), static_cast<unsigned>(p));
#endif
#ifdef ZULVAR_FIBER_TSAN
  f->tsan = __tsan_create_fiber(0);
#endif
  return f;
}

ZOsFiber* OsFiberForThread() { return new (std::nothrow) ZOsFiber(); }

namespace {
// fake receives the sanitizer's save slot of the stack left; a null one
// tells it that stack is done for.
inline void SwitchStacks(ZOsFiber* from, ZOsFiber* to, void** fake) {
#ifdef ZULVAR_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake, to->stackBottom, to->stackSize);
  t_switchedFrom = from;
#else
  (void)fake;
#endif
#ifdef ZULVAR_FIBER_TSAN
  // Told immediately before the switch, so ThreadSanitizer keeps one shadow
  // state per stack and sees the switches as happens-before edges.
  from->tsan = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to->tsan, 0);
#endif
#ifndef ZULVAR_FIBER_USE_UCONTEXT
  zulvar_fiber_switch(&from->sp, to->sp);
#else
  swapcontext(&from->uc, &to->uc);
#endif
}
}  // namespace

void OsFiberSwitch(ZOsFiber* from, ZOsFiber* to) {
  if (!from || !to || from == to) return;
  void* fake = nullptr;
  SwitchStacks(from, to, &fake);
#ifdef ZULVAR_FIBER_ASAN
  AsanLanded(fake);
#endif
}

void OsFiberExitTo(ZOsFiber* from, ZOsFiber* to) {
  SwitchStacks(from, to, nullptr);
  abort();
}

void OsFiberDestroy(ZOsFiber* fiber) {
  if (!fiber) return;
#ifdef ZULVAR_FIBER_TSAN
  if (fiber->mapBase && fiber->tsan) __tsan_destroy_fiber(fiber->tsan);
#endif
  if (fiber->mapBase) munmap(fiber->mapBase, fiber->mapSize);
  delete fiber;
}

uint32_t OsFiberStackSize(const ZOsFiber* fiber) {
  return fiber && fiber->mapBase ? static_cast<uint32_t>(fiber->stackSize) : 0;
}

}  // namespace zulvar

namespace zulvar {
const void* OsFiberStackBottom(const ZOsFiber* fiber) {
  return fiber && fiber->mapBase ? fiber->stackBottom : nullptr;
}
}  // namespace zulvar
