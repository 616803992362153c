// Placeholder until the self-test lands: it reports that nothing was checked.
#include "TKDB/SelfTest/SelfTest.h"

#include <cstdio>

int RunSelfTest(const char*) {
  std::fputs("{\"ok\":false,\"error\":\"self-test not built yet\"}\n", stdout);
  return 1;
}
