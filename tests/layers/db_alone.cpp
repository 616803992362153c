// A program of the database clients without the key-value store: linked with
// every object of zulvar_db and only the libraries it declares (networking,
// crypto, the runtime), it builds only while no client reaches into the
// store's library. Running it checks the varint the Kafka client writes, now
// the runtime's.
#include <cstdio>

#include "ZClasses/Core/ZVarint.h"

int main() {
  uint8_t buf[10];
  const int32_t n = zulvar::WriteVarint(300, buf, 10);
  if (n != 2 || buf[0] != 0xAC || buf[1] != 0x02) {
    std::fprintf(stderr, "db alone: varint 300 written as %d bytes\n", n);
    return 1;
  }
  return 0;
}
