// Process entry of TKDB. The C runtime's main only hands over to the
// framework's process entry, which sets up the allocators, exit hooks and the
// processor-feature probe, copies the arguments, calls TKDBMain, runs the exit
// hooks and ends the process with TKDBMain's result.
#include <cstdio>

#include "ZClasses/Core/ZProcess.h"

namespace {

// The application's main: for now it only reports that the runtime started;
// the workbench window and the command-line modes come later.
int TKDBMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("TKDB: runtime foundation started; the workbench window comes later.\n", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { zulvar::ProcessEntry(argc, argv, TKDBMain); }
