// A minidump of a crashed thread in the documented MDMP file format, written
// from what Linux shows: system information, the faulting thread with its
// registers and stack, the exception (as Linux minidump readers expect it:
// the signal number as the code and the kernel's reason as the flags), the
// loaded ELF modules with their GNU build ids, memory around the instruction
// pointer, the process id and the /proc/self/maps text. Safe inside a signal
// handler after CrashPrepareMinidump ran; it uses the maps snapshot of
// ZCrashMaps, which the caller takes first.
#pragma once

#include "ZClasses/Platform/ZPlatformSignal.h"

namespace zulvar {

// Set-up outside any handler: the kernel version and processor count for
// the system-information stream.
void CrashPrepareMinidump();

// Writes the minidump to an open descriptor; false when a write failed.
bool CrashWriteMinidump(int fd, const ZFaultRecord* fault);

}  // namespace zulvar
