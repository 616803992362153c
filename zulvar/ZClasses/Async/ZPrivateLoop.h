// ZRunOnPrivateLoop: runs one piece of asynchronous work from a caller that
// is not on any loop (a tool's main, a worker thread of the application): a
// fresh ZEventLoop and ZScheduler on the calling thread, the work in one
// coroutine on them, and the call returns once the work returned.
//
//   struct Job { ... } job;
//   bool started = ZRunOnPrivateLoop(
//       [](ZEventLoop* loop, void* arg) { ... ZHttpClient client(loop); ... }, &job, 262144);
//
// Whatever the work leaves on the loop (timers, watches) is dropped with it.
#pragma once

#include <cstdint>

namespace zulvar {

class ZEventLoop;

using ZPrivateLoopWork = void (*)(ZEventLoop* loop, void* arg);

// False (work not run) when the coroutine could not be started; stackBytes
// 0 gives the coroutine's default stack.
bool ZRunOnPrivateLoop(ZPrivateLoopWork work, void* arg, uint32_t stackBytes);

}  // namespace zulvar
