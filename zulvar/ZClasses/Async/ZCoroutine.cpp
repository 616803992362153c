/*
 * Runs each coroutine over two fiber contexts, one for its own stack and one for the side that
 * resumes it. The first Resume creates both and enters Start, which calls the entry; Yield and
 * later Resume calls switch between the two, and Start's final ExitTo lands behind the switch
 * inside Resume. The thread's t_current tells Yield which coroutine to suspend, and only Resume
 * changes it.
 */
#include "ZClasses/Async/ZCoroutine.h"

#include <new>

#include "ZClasses/Platform/ZPlatformFiber.h"

namespace zulvar {

namespace {
thread_local ZCoroutine* t_current = nullptr;
}  // namespace

ZFiberContext* ZFiberContext::Create(ZFiberEntry entry, void* arg, uint32_t stackBytes) {
  auto* ctx = new (std::nothrow) ZFiberContext();
  if (!ctx) return nullptr;
  ctx->m_fiber = OsFiberCreate(stackBytes, entry, arg);
  if (!ctx->m_fiber) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

ZFiberContext* ZFiberContext::ForThread() {
  auto* ctx = new (std::nothrow) ZFiberContext();
  if (!ctx) return nullptr;
  ctx->m_fiber = OsFiberForThread();
  if (!ctx->m_fiber) {
    delete ctx;
    return nullptr;
  }
  ctx->m_threadFiber = true;
  return ctx;
}

void ZFiberContext::SwitchTo(ZFiberContext* from, ZFiberContext* to) {
  if (!from || !to) return;
  to->m_returnTo = from;
  OsFiberSwitch(from->m_fiber, to->m_fiber);
}

void ZFiberContext::ExitTo(ZFiberContext* from, ZFiberContext* to) {
  to->m_returnTo = from;
  OsFiberExitTo(from->m_fiber, to->m_fiber);
}

void ZFiberContext::Destroy(ZFiberContext* ctx) {
  if (!ctx) return;
  OsFiberDestroy(ctx->m_fiber);
  delete ctx;
}

uint32_t ZFiberContext::StackSize(const ZFiberContext* ctx) {
  return ctx ? OsFiberStackSize(ctx->m_fiber) : 0;
}

const void* ZFiberContext::StackBottom(const ZFiberContext* ctx) {
  return ctx ? OsFiberStackBottom(ctx->m_fiber) : nullptr;
}

// Sets every field, as the members have no defaults and the memory may be raw. A record used
// before must go through Destroy first, or its contexts are lost here.
ZCoroutine* ZCoroutine::Init(ZCoroutine* co, Entry entry, void* arg, uint32_t stackBytes) {
  if (!co) return nullptr;
  co->m_entry = entry;
  co->m_arg = arg;
  co->m_stackBytes = stackBytes ? stackBytes : kDefaultStack;
  co->m_finished = false;
  co->m_started = false;
  co->m_aborted = false;
  co->m_shieldDepth = 0;
  co->m_token = nullptr;
  co->m_cancelCheck = nullptr;
  co->m_scheduler = nullptr;
  co->m_resumer = nullptr;
  co->m_own = nullptr;
  co->m_done = nullptr;
  co->m_doneUser = nullptr;
  return co;
}

// Must not run on the coroutine's own stack, which it frees. The cleared pointers make a second
// call harmless.
void ZCoroutine::Destroy(ZCoroutine* co) {
  if (!co) return;
  ZFiberContext::Destroy(co->m_own);
  ZFiberContext::Destroy(co->m_resumer);
  co->m_own = co->m_resumer = nullptr;
}

void ZCoroutine::Start(void* arg) {
  auto* co = static_cast<ZCoroutine*>(arg);
  // An exception must not unwind into the switch routine's frame, which has
  // no caller to unwind to: it ends the coroutine as aborted instead.
  try {
    if (co->m_entry) co->m_entry(co->m_arg);
  } catch (...) {
    co->m_aborted = true;
  }
  // Set before the switch, because nothing after ExitTo runs and Resume reads the flag to decide
  // on the completion callback.
  co->m_finished = true;
  ZFiberContext::ExitTo(co->m_own, co->m_resumer);
}

void ZCoroutine::Resume(ZCoroutine* co) {
  if (!co || co->m_finished) return;
  // Kept for nesting: when coroutine A resumes B, Current is B until B yields or finishes, then A
  // again.
  ZCoroutine* saved = t_current;
  t_current = co;
  if (!co->m_started) {
    co->m_resumer = ZFiberContext::ForThread();
    if (co->m_resumer) co->m_own = ZFiberContext::Create(&ZCoroutine::Start, co, co->m_stackBytes);
    co->m_started = true;
    if (!co->m_resumer || !co->m_own) {
      co->m_aborted = true;
      co->m_finished = true;
    }
  }
  if (!co->m_finished && co->m_resumer && co->m_own) {
    ZFiberContext::SwitchTo(co->m_resumer, co->m_own);
  }
  // Restored before the callback, which therefore sees the outer coroutine, or none, as Current.
  t_current = saved;
  if (co->m_finished && co->m_done) {
    // Copied and cleared first so it cannot run twice, even if the callback resumes co. The record
    // is not touched after the call, so the callback may free it.
    Done done = co->m_done;
    co->m_done = nullptr;
    done(co, co->m_doneUser);
  }
}

void ZCoroutine::Yield() {
  ZCoroutine* co = t_current;
  if (!co || !co->m_resumer || !co->m_own) return;
  ZFiberContext::SwitchTo(co->m_own, co->m_resumer);
}

ZCoroutine* ZCoroutine::Current() { return t_current; }

}  // namespace zulvar
