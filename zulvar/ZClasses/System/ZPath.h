// Joining and splitting paths. Both '/' and '\' count as separators; joining
// always adds '/'.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// dir + '/' + name, except: an empty name gives dir; an absolute name (its
// first byte is '/' or '\', or a drive form: letter, ':', separator) gives
// name; an empty dir gives name; no '/' is added when dir already ends in a
// separator.
ZString PathJoin(const ZString& dir, const ZString& name);
// The text after the last separator; the whole path when it holds none.
ZString PathBaseName(const ZString& path);
// The text up to and including the last separator; empty when it holds none.
ZString PathDirName(const ZString& path);

}  // namespace zulvar
