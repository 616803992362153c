// Services of the thread registry and the logger that the allocator set-up
// (ZAllocInit) and teardown (ZAllocShutdown) drive, and that the runtime
// start (ZRuntimeInit) calls. Their owners define them next to the registry
// and the logger; the runtime core refers to them weakly, so a program that
// links neither still builds and runs (the calls are then skipped).
#pragma once

namespace zulvar {

void ZRuntimeThreadRegistryInit();       // ZThreadRegistry::Init
void ZRuntimeThreadRegistryClear();      // ZThreadRegistry::Clear
void ZRuntimeThreadRegistryShutdown();   // ZThreadRegistry::Shutdown
bool ZRuntimeRegisterMainThread();       // ZThreadRegistry::RegisterMainThread
void ZRuntimeLogInit();                  // the logger's process-wide state
void ZRuntimeLogStopAsync();             // ZLog::StopAsync
void ZRuntimeLogCloseFile();             // ZLog::CloseFile
void ZRuntimeLogShutdown();              // ZLog::Shutdown

}  // namespace zulvar
