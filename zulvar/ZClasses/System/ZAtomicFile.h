// Replacing a state file so that a crash at any moment leaves either the old
// file or the new one, never a mixture.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Writes data to a new temporary file in the target's folder (the path
// followed by ".tmp-" and 16 random hex digits, created 0600, never through a
// link), flushes it to the disk, renames it over the path and flushes the
// folder. On any failure the temporary file is removed, the old file is left
// as it was, and the result is false. n may be 0 (an empty file).
bool ReplaceFileAtomic(const char* path, const void* data, int64_t n);
inline bool ReplaceFileAtomic(const ZString& path, const ZByteArray& data) {
  return ReplaceFileAtomic(path.Data(), data.Data(), data.Size());
}

}  // namespace zulvar
