// Exit hooks: callbacks run once at process exit, last registered first.
// Nodes come from the process heap, not from ZAlloc, so registration works
// before the allocators exist and while they are being torn down.
#pragma once

namespace zulvar {

using ZExitHook = void (*)();

// 0 on success; -1 for a null hook, when the node cannot be allocated, or once
// the exit run has finished. A hook registered while the run is in progress
// is accepted and runs before the older ones.
int RegisterExitHook(ZExitHook hook);
// Runs the list once; later calls do nothing. Safe from any thread.
void RunExitHooks();
// Run state: 0 not run, 1 running, 2 done.
int ExitHooksState();

}  // namespace zulvar
