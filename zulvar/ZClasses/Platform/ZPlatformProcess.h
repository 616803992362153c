// Process-level services of the entry and the exit hooks.
#pragma once

#include <cstdint>

namespace zulvar {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// file or socket the program opens later ever receives one of them.
void PlatformKeepStdDescriptorsOpen();

// Flushes the C library's output buffers and ends the process with the code;
// no atexit handlers and no static destructors run.
[[noreturn]] void PlatformExitProcess(int code);

// Ends the process at once with SIGABRT (a crash report where one is
// installed); nothing is flushed.
[[noreturn]] void PlatformAbortProcess();

uint32_t PlatformCurrentProcessId();

// Gives up the rest of the time slice (the spin waits of the runtime).
void PlatformYield();

}  // namespace zulvar
