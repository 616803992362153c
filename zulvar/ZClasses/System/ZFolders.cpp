/*
 * Works out the folders for settings, data and temporary files, and the location of the
 * executable. Both data folders return the process-wide override if one is set; otherwise an
 * environment variable or the home folder decides, and the directory is created on the way. The
 * override is a plain static buffer without a lock, so it has to be set before other threads ask
 * for folders.
 */
#include "ZClasses/System/ZFolders.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformEnv.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/System/ZFile.h"

namespace zulvar {

namespace {

// Longest override, in bytes (the buffer keeps its NUL as well).
constexpr int kOverrideMax = 1023;
// Always NUL-terminated; an empty first byte means no override.
char g_override[kOverrideMax + 1];

constexpr int kPathMax = 4096;

ZString WithTrailingSlash(ZString s) {
  // An empty string stays empty instead of turning into the root folder.
  if (s.Length() > 0) {
    char last = s.Data()[s.Length() - 1];
    if (last != '/' && last != '\\') s.AppendChar('/');
  }
  return s;
}

// The XDG base folder named by var when it holds an absolute path, else the
// home folder joined with fallback; created when missing.
ZString XdgFolder(const char* var, const char* fallback) {
  ZString dir;
  const char* v = getenv(var);
  // A relative value is ignored: XDG_CONFIG_HOME set to "cfg" still gives the home folder's
  // ".config/".
  if (v && v[0] == '/') {
    dir = v;
  } else {
    char home[kPathMax];
    if (HomeFolder(home, sizeof home) <= 0) return ZString();
    dir = home;
    dir.AppendChar('/');
    dir.AppendCStr(fallback);
  }
  dir = WithTrailingSlash(dir);
  EnsureDirectoryTree(dir.Data());
  return dir;
}

}  // namespace

ZString AppDataDir() {
  if (g_override[0]) return ZString(g_override);
  return XdgFolder("XDG_CONFIG_HOME", ".config");
}

ZString LocalAppDataDir() {
  if (g_override[0]) return ZString(g_override);
  return XdgFolder("XDG_DATA_HOME", ".local/share");
}

bool SetDataDirOverride(const char* folder) {
  if (!folder || !*folder) {
    g_override[0] = '\0';
    return true;
  }
  size_t n = static_cast<size_t>(ZStrLen(folder));
  // Refuse before copying, so the previous override survives.
  if (n > static_cast<size_t>(kOverrideMax)) return false;
  std::memcpy(g_override, folder, n + 1);
  return true;
}

ZString ExePath() {
  char buf[kPathMax];
  int n = ExecutablePath(buf, sizeof buf);
  if (n <= 0) return ZString();
  return ZString(buf, n);
}

ZWString ExePathW() {
  ZString path = ExePath();
  ZWString wide;
  if (!path.IsEmpty()) path.ToUtf16(&wide);
  return wide;
}

ZString ExeDir() {
  ZString path = ExePath();
  int at = path.ReverseFind('/');
  if (at < 0) return ZString();
  // Keeps the slash: "/opt/x/app" has its last one at index 6, and 7 characters give "/opt/x/".
  return ZString(path.Data(), at + 1);
}

ZString TempDir() {
  const char* v = getenv("TMPDIR");
  if (v && v[0] == '/') return WithTrailingSlash(ZString(v));
  return ZString("/tmp/");
}

}  // namespace zulvar
