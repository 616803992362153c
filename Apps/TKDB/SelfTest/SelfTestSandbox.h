// The self-test's throw-away data folder. While it is active it is the
// data-folder override of the whole process, so the store, the secrets, the
// secret key and the demo databases all live under it and the user's own
// store is never read or touched.
#pragma once

#include "ZClasses/Core/ZString.h"

// The temporary folder joined with name + "_selftest_" + the process id,
// created 0700 and checked to be a real directory of ours (a link planted at
// the path is removed, never followed). Returns the active sandbox again
// when one exists; "" on failure. A null or empty name counts as "app".
zulvar::ZString MakeSelfTestSandbox(const char* name);

// The active sandbox, or "".
zulvar::ZString GetSelfTestSandboxDir();

// True when no sandbox is active; otherwise forgets it, clears the
// override, deletes the tree and returns whether the folder is gone.
bool RemoveSelfTestSandbox();

// Deletes a folder and everything in it without following any link: a link
// is removed itself, whatever it points to. Failures are skipped. A path
// that is itself a link or a file is removed alone.
void DeleteTree(const char* path);
