// Process start-up and the runtime's process-level services.
//
// Start-up on this platform: the C runtime's main(argc, argv), which lives in
// the executable's own source, calls ProcessEntry with the application's main
// function. ProcessEntry keeps descriptors 0-2 open, initialises the
// allocators, runs the static initialisers, copies the kernel's argv into the
// argument block, calls the application's main, runs the exit hooks (last
// registered first; the allocators' hook was registered first and runs last)
// and ends the process with main's result through _exit, so no C++ static
// destructor runs after the allocators are gone. Exit code 8 when the
// argument block cannot be allocated (main is then not called and no hook runs).
#pragma once

#include <cstdint>

namespace zulvar {

using ZAppMain = int (*)(int argc, char** argv);

constexpr int kExitCodeNoArgumentBlock = 8;

[[noreturn]] void ProcessEntry(int argc, char** argv, ZAppMain appMain);

// Calls every non-null slot of the static-initialiser table, slots 1 to 33.
void RunStaticInitializers();

// Copies argc texts into one process-heap block: argc + 1 pointers (the last
// null) followed by the NUL-terminated texts. Null on allocation failure or
// bad input. Free it with FreeArgumentBlock.
char** BuildArgumentBlock(int argc, char* const* argv);
void FreeArgumentBlock(char** block);

// Ends the process at once with the code; no hooks run.
[[noreturn]] void ExitProcessNow(int code);

// ZAllocInit, then registers the main thread with the thread registry.
bool ZRuntimeInit();
// An empty runtime hook the application calls after ZRuntimeInit and again
// during its teardown.
bool ReturnTrue();

uint32_t CurrentProcessId();

}  // namespace zulvar
