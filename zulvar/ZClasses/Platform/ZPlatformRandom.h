// Cryptographic random bytes from the system.
#pragma once

namespace zulvar {

// Fills n bytes from the kernel's cryptographic generator. False for a null
// buffer, n <= 0 or a generator error; after an error the buffer is zeroed so
// that no caller mistakes stale memory for randomness.
bool RandomBytes(void* buf, int n);

}  // namespace zulvar
