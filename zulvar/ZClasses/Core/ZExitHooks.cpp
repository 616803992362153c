/*
 * Keeps a linked stack of callbacks under one spin word; the exit run pops and calls them one at a
 * time until the stack is empty.
 */
#include "ZClasses/Core/ZExitHooks.h"

#include <cstdint>

#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformProcess.h"

namespace zulvar {
namespace {

struct HookNode {
  ZExitHook hook;
  HookNode* next;
};

HookNode* g_head = nullptr;
int32_t g_spin = 0;
int32_t g_state = 0;  // 0 not run, 1 running, 2 done; written under g_spin

void TakeSpin() {
  int32_t expected = 0;
  while (!__atomic_compare_exchange_n(&g_spin, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // A failed exchange overwrites expected with the value it saw, so it must be 0 again before
    // the next try.
    expected = 0;
    PlatformYield();
  }
}

void ReleaseSpin() { __atomic_exchange_n(&g_spin, 0, __ATOMIC_RELEASE); }

}  // namespace

int RegisterExitHook(ZExitHook hook) {
  if (!hook) return -1;
  HookNode* node = static_cast<HookNode*>(ProcessHeapAlloc(sizeof(HookNode)));
  if (!node) return -1;
  node->hook = hook;
  TakeSpin();
  if (g_state == 2) {
    ReleaseSpin();
    ProcessHeapFree(node);
    return -1;
  }
  node->next = g_head;
  g_head = node;
  ReleaseSpin();
  return 0;
}

void RunExitHooks() {
  TakeSpin();
  // A second caller returns at once, even while the first is still running hooks.
  if (g_state != 0) {
    ReleaseSpin();
    return;
  }
  g_state = 1;
  ReleaseSpin();
  for (;;) {
    TakeSpin();
    HookNode* node = g_head;
    // Holding the spin word from this empty check until state 2 is set leaves no gap in which a
    // hook could be accepted but not run.
    if (!node) break;  // spin word still held
    g_head = node->next;
    ReleaseSpin();
    ZExitHook hook = node->hook;
    ProcessHeapFree(node);
    hook();  // without the spin word: a hook may register further hooks
  }
  g_state = 2;
  ReleaseSpin();
}

int ExitHooksState() {
  TakeSpin();
  int s = g_state;
  ReleaseSpin();
  return s;
}

}  // namespace zulvar
