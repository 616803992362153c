/*
 * Walks the arguments once into an options value, so a repeated option overwrites the earlier one.
 */
#include "TKDB/App/CommandLine.h"

#include <cstring>

CommandLineOptions ParseCommandLine(int argc, char** argv) {
  CommandLineOptions o;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!a) continue;
    if (std::strcmp(a, "--devtools") == 0) {
      o.devTools = true;
    } else if (std::strcmp(a, "--shot") == 0) {
      if (i + 1 < argc && argv[i + 1]) {
        // The increment consumes the file name, so "--shot --devtools" captures to a file called
        // "--devtools" and leaves developer tools off.
        o.shotPath = argv[++i];
      } else {
        o.shotPath = "tkdb.png";
      }
    } else if (std::strcmp(a, "--selftest") == 0) {
      o.selfTest = true;
      if (i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-') o.selfTestPath = argv[i + 1];
      else o.selfTestPath = "tkdb_selftest.txt";
      break;  // nothing after the self-test is read
    }
  }
  return o;
}
