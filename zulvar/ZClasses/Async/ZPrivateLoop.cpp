/*
 * Spawns one coroutine on a loop and scheduler that live in this stack frame, then blocks until
 * the loop is stopped, which the wrapper does once the work returns.
 */
#include "ZClasses/Async/ZPrivateLoop.h"

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"

namespace zulvar {

namespace {

struct PrivateRun {
  ZPrivateLoopWork work;
  void* arg;
  ZEventLoop* loop;
};

uint64_t RunWork(void* p) {
  auto* run = static_cast<PrivateRun*>(p);
  run->work(run->loop, run->arg);
  run->loop->Stop();
  return 0;
}

}  // namespace

bool ZRunOnPrivateLoop(ZPrivateLoopWork work, void* arg, uint32_t stackBytes) {
  if (!work) return false;
  ZEventLoop loop;
  // The scheduler goes before the loop it runs on.
  ZScheduler scheduler(&loop);
  PrivateRun run{work, arg, &loop};
  if (!scheduler.Spawn(RunWork, &run, stackBytes)) return false;
  // Spawn only queued the start; the work first runs inside this call.
  loop.Run();
  return true;
}

}  // namespace zulvar
