// Placeholder until the engine behind this subcommand lands.
#include <cstdio>

int ZDevBridge(int, char**) {
  std::fputs("zdev: this subcommand is not built yet\n", stderr);
  return 2;
}
