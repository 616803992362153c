// Output and clock services for a crash reporter, safe inside a signal
// handler: plain descriptors, no buffering, no allocation, no locks.
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

// Creates (or truncates) a file for writing, readable by its owner only
// (0600, also when the file already existed); -1 on failure.
int CrashOpenOutput(const char* path);
// Writes all n bytes, retrying short writes and interruptions; false on error.
bool CrashWrite(int fd, const void* data, uint32_t n);
void CrashFlush(int fd);
void CrashClose(int fd);
// The standard-error descriptor.
int CrashStdErr();
// Creates one folder level with mode 0700; the result is not reported.
void CrashMakeDir(const char* path);
// Creates the folder when missing and makes sure only its owner can enter it
// (0700 also when it existed). Not for signal handlers. False when the path is
// not a folder afterwards.
bool CrashPrepareDir(const char* path);

uint32_t CrashProcessId();
// The kernel's id of the calling thread.
uint32_t CrashThreadId();
void CrashSleepMs(uint32_t ms);

// Reads the local time zone's offset from UTC now, for CrashLocalTime. Not for
// signal handlers: call it at set-up.
void CrashCacheUtcOffset();
// The local calendar time from the wall clock and the cached offset.
void CrashLocalTime(ZCivilTime* out);

// The file name in /proc/self/exe, cut to fit; the length (0 when unknown).
int CrashExecutablePath(char* out, int capacity);

}  // namespace zulvar
