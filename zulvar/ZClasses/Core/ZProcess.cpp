#include "ZClasses/Core/ZProcess.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Core/ZExitHooks.h"
#include "ZClasses/Core/ZRuntimeHooks.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformProcess.h"

namespace zulvar {
__attribute__((weak)) bool ZRuntimeRegisterMainThread();
}  // namespace zulvar

namespace zulvar {
namespace {

using StaticInitializer = void (*)();

// Laid down at build time. Slot 0 is empty; the others are the subsystems'
// static initialisers (process-wide locks and tables are created lazily by
// their owners, so only the processor probe needs a slot today).
constexpr int kStaticInitializerSlots = 34;
const StaticInitializer kStaticInitializers[kStaticInitializerSlots] = {
    nullptr,
    ProbeCpuFeatures,
};

}  // namespace

void RunStaticInitializers() {
  for (int i = 1; i < kStaticInitializerSlots; ++i) {
    if (kStaticInitializers[i]) kStaticInitializers[i]();
  }
}

char** BuildArgumentBlock(int argc, char* const* argv) {
  if (argc < 0 || (argc > 0 && !argv)) return nullptr;
  uint64_t textBytes = 0;
  for (int i = 0; i < argc; ++i) textBytes += (argv[i] ? std::strlen(argv[i]) : 0) + 1;
  uint64_t total = textBytes + sizeof(char*) * (static_cast<uint64_t>(argc) + 1);
  char** block = static_cast<char**>(ProcessHeapAlloc(static_cast<size_t>(total)));
  if (!block) return nullptr;
  char* text = reinterpret_cast<char*>(block + argc + 1);
  for (int i = 0; i < argc; ++i) {
    size_t n = argv[i] ? std::strlen(argv[i]) : 0;
    if (n) std::memcpy(text, argv[i], n);
    text[n] = 0;
    block[i] = text;
    text += n + 1;
  }
  block[argc] = nullptr;
  return block;
}

void FreeArgumentBlock(char** block) { ProcessHeapFree(block); }

void ProcessEntry(int argc, char** argv, ZAppMain appMain) {
  // Before anything can open a file, so that none ever receives 0, 1 or 2.
  PlatformKeepStdDescriptorsOpen();
  ZAllocInit();  // registers ZAllocShutdown first, so it runs last
  RunStaticInitializers();
  char** args = BuildArgumentBlock(argc, argv);
  if (!args) ExitProcessNow(kExitCodeNoArgumentBlock);
  int result = appMain ? appMain(argc, args) : 0;
  RunExitHooks();
  FreeArgumentBlock(args);
  PlatformExitProcess(result);
}

void ExitProcessNow(int code) { PlatformExitProcess(code); }

bool ZRuntimeInit() {
  ZAllocInit();
  return ZRuntimeRegisterMainThread ? ZRuntimeRegisterMainThread() : true;
}

bool ReturnTrue() { return true; }

uint32_t CurrentProcessId() { return PlatformCurrentProcessId(); }

}  // namespace zulvar
