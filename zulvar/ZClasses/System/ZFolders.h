// The folders the system keeps its data in, and the data-folder override used
// by the self-test sandbox. Every folder is returned with a trailing '/' (the
// override as it was given).
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZWString.h"

namespace zulvar {

// The override when set, else the user's configuration folder
// ($XDG_CONFIG_HOME when it is an absolute path, else ~/.config); the folder
// is created (0700) when missing. Empty when no home folder is known.
ZString AppDataDir();
// The override when set, else the user's data folder ($XDG_DATA_HOME when
// absolute, else ~/.local/share); created (0700) when missing.
ZString LocalAppDataDir();
// A null or empty folder clears the override (true); more than 1023 bytes is
// refused (false, override unchanged); otherwise the text becomes the
// override. Not synchronised: set it before any work starts.
bool SetDataDirOverride(const char* folder);

// Full path of the running executable; empty when it cannot be read.
ZString ExePath();
// The same in UTF-16, for callers that hand it on as such.
ZWString ExePathW();
// The executable's folder; empty when unknown.
ZString ExeDir();
// $TMPDIR when set and absolute, else /tmp.
ZString TempDir();

}  // namespace zulvar
