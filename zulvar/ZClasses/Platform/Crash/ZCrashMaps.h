// The process's memory map as /proc/self/maps shows it, read into static
// storage at the moment of a crash, and what a crash reporter learns from it:
// whether memory may be read, which module holds an address, the stack by
// frame pointers, and the GNU build id of a loaded module. Safe inside a
// signal handler; one snapshot at a time (the reporter lets one thread in).
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZPlatformSignal.h"

namespace zulvar {

struct ZCrashMapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;     // file offset of start
  uint32_t pathAt;     // offset of the path in the snapshot text; 0 when none
  uint16_t pathLength;
  bool readable;
  bool executable;
};

// Reads /proc/self/maps again; false when it could not be read (the lookups
// below then know nothing and every address counts as unreadable).
bool CrashTakeMapsSnapshot();
// The raw text of the snapshot and its length.
const char* CrashMapsText(uint32_t* length);
int CrashMappingCount();
const ZCrashMapping* CrashMappingAt(int i);
// The path of a mapping (not NUL-terminated); null when it has none.
const char* CrashMappingPath(const ZCrashMapping* m);

// True when every byte of [address, address + length) lies in readable
// mappings of the snapshot.
bool CrashIsReadable(uint64_t address, uint64_t length);

// A module is the run of mappings of one file, based at its mapping at file
// offset 0. Fills the file's base name (cut to capacity - 1, line breaks as
// spaces) and the offset from the base: "<unknown>" and 0 when no file is
// mapped there. Returns the index of the module's first mapping, or -1.
int CrashModuleOfAddress(uint64_t address, char* name, int capacity, uint64_t* offset);

// Return addresses of the faulting thread, innermost first: the fault's
// instruction pointer, then a walk of the frame-pointer chain in which every
// step is checked against the snapshot. When that finds fewer than minFrames,
// the unwinder's trace of the calling thread is taken instead. Returns the
// number stored (at most max).
int CrashWalkStack(const ZFaultRecord* fault, uint64_t* frames, int max, int minFrames);

// The GNU build id of the ELF image mapped at base (read from its note
// segment in memory); its length, 0 when none or unreadable.
int CrashBuildIdAt(uint64_t base, uint8_t* out, int capacity);

}  // namespace zulvar
