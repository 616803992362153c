// Process entry of TKDB. The runtime's process entry takes over here as the
// foundation lands; for now the program only starts and ends cleanly.
#include <cstdio>

int main() {
  std::puts("TKDB: runtime foundation only; the workbench window comes later.");
  return 0;
}
