// Environment variables and the user's locale.
#pragma once

namespace zulvar {

// The value of an environment variable, or null when it is unset (or the name
// is null or empty). The text returned stays valid for the life of the
// process: values are copied into a cache that only grows, and a value that
// changed gets a new copy while older pointers stay valid. Reading the same
// unchanged variable twice returns the same pointer.
const char* getenv(const char* name);

// The user's locale name for the interface, such as "zh-CN", from LC_ALL,
// LC_MESSAGES or LANG (the first that is set and not empty), without the
// codeset and modifier; cut to size - 1 characters. When no locale is set, or
// it is "C" or "POSIX", writes "en" and returns false. A null buffer or
// size <= 2 gives false and writes nothing.
bool UserLocaleName(char* buf, int size);

}  // namespace zulvar
