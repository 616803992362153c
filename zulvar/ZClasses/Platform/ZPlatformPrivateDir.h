// What is at a path, seen without following a link: used where a folder is
// about to hold private state or to be deleted whole, so that a link planted
// there by someone else is never followed.
#pragma once

namespace zulvar {

enum ZPrivatePathKind {
  kPrivatePathMissing = 0,
  kPrivatePathOwnDir = 1,    // a real directory owned by this user, no access for group or others
  kPrivatePathOtherDir = 2,  // a real directory that is shared or someone else's
  kPrivatePathLink = 3,      // a symbolic link (never followed)
  kPrivatePathOther = 4,     // a file or anything else
  kPrivatePathError = 5,     // the path could not be examined
};

ZPrivatePathKind PlatformPrivatePathKind(const char* path);

}  // namespace zulvar
