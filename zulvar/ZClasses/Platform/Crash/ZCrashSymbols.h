// Function names of the executable for crash reports, from its ELF symbol
// table (.symtab, else .dynsym). Loaded once at set-up into memory of its own;
// lookups read only that memory and are safe inside a signal handler. Names
// are the linker's (C++ names stay mangled: demangling allocates).
#pragma once

#include <cstdint>

namespace zulvar {

// Reads the table of /proc/self/exe; true when function symbols are ready.
// Loads at most once per process; later calls return the first outcome.
bool CrashLoadSymbols();
bool CrashSymbolsReady();

// The function holding address: its name (cut to capacity - 1) and the
// displacement from its start. False when the executable has no function
// there.
bool CrashSymbolize(uint64_t address, char* name, int capacity, uint64_t* displacement);

}  // namespace zulvar
