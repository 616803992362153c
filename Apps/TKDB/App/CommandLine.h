// The program's options. Arguments from argv[1] on are compared exactly and
// case-sensitively, left to right; anything else is ignored.
//   --devtools          developer tools in the web view
//   --shot [FILE]       capture the page to FILE (default "tkdb.png") and quit;
//                       the next argument is taken whatever it looks like
//   --selftest [FILE]   run the self-test at once, summary to FILE (default
//                       "tkdb_selftest.txt" unless the next argument is a file
//                       name not beginning with '-'); later arguments are not read
#pragma once

#include "ZClasses/Core/ZString.h"

struct CommandLineOptions {
  bool devTools = false;
  bool selfTest = false;
  zulvar::ZString shotPath;      // empty: no capture
  zulvar::ZString selfTestPath;  // set when selfTest
};

CommandLineOptions ParseCommandLine(int argc, char** argv);
