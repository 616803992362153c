/*
 * Splits and joins paths purely as text, without consulting the file system; both split functions
 * cut at the same last separator, so directory part plus base name restores the path.
 */
#include "ZClasses/System/ZPath.h"

namespace zulvar {

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int LastSep(const ZString& path) {
  const char* p = path.Data();
  for (int i = path.Length() - 1; i >= 0; --i)
    if (IsSep(p[i])) return i;
  return -1;
}

}  // namespace

ZString PathJoin(const ZString& dir, const ZString& name) {
  if (name.Length() == 0) return dir;
  const char* n = name.Data();
  if (IsSep(n[0])) return name;
  // "C:/x" replaces dir, but "C:x" is joined to it.
  if (name.Length() >= 3 && IsAsciiLetter(n[0]) && n[1] == ':' && IsSep(n[2])) return name;
  if (dir.Length() == 0) return name;
  ZString out(dir);
  if (!IsSep(dir.Data()[dir.Length() - 1])) out.AppendChar('/');
  out.Append(name);
  return out;
}

ZString PathBaseName(const ZString& path) {
  int at = LastSep(path);
  if (at < 0) return path;
  // For "a/b.txt", at is 1 and 7 - 1 - 1 = 5 bytes remain; a trailing separator leaves none.
  return ZString(path.Data() + at + 1, path.Length() - at - 1);
}

ZString PathDirName(const ZString& path) {
  int at = LastSep(path);
  if (at < 0) return ZString("");
  return ZString(path.Data(), at + 1);
}

}  // namespace zulvar
