// The files whose page use this process checked, and how each stood then.
//
// Before its first change a state reads the whole file once to check that
// every page is in exactly one tree or on the freelist (ZSqlPageUse.h). The
// application opens a state per request, so on a large file that read would
// be paid by every change. A passed check is remembered here with the file's
// change stamp (identity, size, modification and status-change times,
// ZPlatformFile.h) and its header's change counter; a state that read the
// file with that same stamp, and finds it unchanged when it is about to
// change it, takes the verdict instead of reading the file again. Any write
// to the file by any program moves its status-change time, which no program
// can set back, so an equal stamp means the bytes checked are the bytes
// there. Only rollback-journal files are remembered: a WAL file's current
// contents include its log, which the stamp does not cover.
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZPlatformFile.h"

namespace zulvar {

// Notes that the file with this stamp and header change counter passed
// the checks (replacing what was noted of the same file). A few dozen files
// are kept; the least recently noted goes first.
void SqlNoteCheckedFile(const ZFileChangeStamp& stamp, uint32_t counter);
// The file with this stamp and counter passed the checks as it stands.
bool SqlFileWasChecked(const ZFileChangeStamp& stamp, uint32_t counter);
// Forgets every file (tests).
void SqlForgetCheckedFiles();

}  // namespace zulvar
