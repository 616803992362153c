#include "TKDB/SelfTest/SelfTestSandbox.h"

#include <new>

#include "ZClasses/Platform/ZPlatformPrivateDir.h"
#include "ZClasses/Platform/ZPlatformProcess.h"
#include "ZClasses/System/ZDirWalker.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZPath.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZString;

namespace {

constexpr int kSandboxPathLimit = 1024;

// The active sandbox ("" when none). Made and removed by the self-test's own
// thread before and after its work.
char g_sandbox[kSandboxPathLimit];

enum EntryKind { kEntryFile, kEntryDir, kEntryLink };

struct Entry {
  ZString path;
  EntryKind kind;
  Entry* next;
};

bool RecordEntry(const zulvar::ZDirEntry* e, void* user) {
  Entry** head = static_cast<Entry**>(user);
  Entry* n = new (std::nothrow) Entry();
  if (!n) return false;
  n->path = e->fullPath;
  n->kind = e->isLink ? kEntryLink : e->isDirectory ? kEntryDir : kEntryFile;
  n->next = *head;
  *head = n;
  return true;
}

void DeleteTreeAt(const char* path, int depth) {
  zulvar::ZPrivatePathKind kind = zulvar::PlatformPrivatePathKind(path);
  if (kind == zulvar::kPrivatePathMissing || kind == zulvar::kPrivatePathError) return;
  if (kind == zulvar::kPrivatePathLink || kind == zulvar::kPrivatePathOther) {
    zulvar::DeletePath(path);
    return;
  }
  // A real directory: list its own entries first, then delete them.
  Entry* head = nullptr;
  zulvar::ZDirWalker walker;
  walker.SetMaxDepth(1);
  walker.followLinks = 0;
  bool listed = walker.Walk(path, RecordEntry, &head);
  while (head) {
    Entry* e = head;
    head = e->next;
    if (listed) {
      if (e->kind == kEntryDir) {
        DeleteTreeAt(e->path.Data(), depth + 1);
      } else if (!zulvar::DeletePath(e->path.Data()) && e->kind == kEntryLink) {
        zulvar::RemoveDirPath(e->path.Data());
      }
    }
    delete e;
  }
  if (listed) zulvar::RemoveDirPath(path);
}

void SetActive(const ZString& path) {
  int n = path.Length() < kSandboxPathLimit - 1 ? path.Length() : kSandboxPathLimit - 1;
  for (int i = 0; i < n; i++) g_sandbox[i] = path.Data()[i];
  g_sandbox[n] = 0;
}

}  // namespace

void DeleteTree(const char* path) {
  if (!path || !*path) return;
  DeleteTreeAt(path, 0);
}

ZString MakeSelfTestSandbox(const char* name) {
  if (g_sandbox[0]) return ZString(g_sandbox);
  if (!name || !*name) name = "app";
  char leaf[kSandboxPathLimit];
  int n = zulvar::snprintf(leaf, sizeof leaf, "%s_selftest_%u", name,
                           static_cast<unsigned>(zulvar::PlatformCurrentProcessId()));
  if (n < 0 || n >= static_cast<int>(sizeof leaf)) return ZString("");
  ZString path = zulvar::PathJoin(zulvar::TempDir(), ZString(leaf));
  if (path.IsEmpty() || path.Length() >= kSandboxPathLimit) return ZString("");

  // A leftover of an earlier run with the same process id goes first. A
  // folder that is not ours (or is open to others) is left alone and the
  // sandbox refused: nothing of the user's may end up in it.
  switch (zulvar::PlatformPrivatePathKind(path.Data())) {
    case zulvar::kPrivatePathMissing:
      break;
    case zulvar::kPrivatePathLink:
    case zulvar::kPrivatePathOther:
      if (!zulvar::DeletePath(path.Data())) return ZString("");
      break;
    case zulvar::kPrivatePathOwnDir:
      DeleteTree(path.Data());
      break;
    default:
      return ZString("");
  }
  zulvar::EnsureDirectory(path.Data());
  // Whatever EnsureDirectory found or made, only a private directory of our
  // own is used; a link planted in between is never followed.
  if (zulvar::PlatformPrivatePathKind(path.Data()) != zulvar::kPrivatePathOwnDir) return ZString("");
  if (!zulvar::SetDataDirOverride(path.Data())) {
    zulvar::RemoveDirPath(path.Data());
    return ZString("");
  }
  SetActive(path);
  return path;
}

ZString GetSelfTestSandboxDir() { return ZString(g_sandbox); }

bool RemoveSelfTestSandbox() {
  if (!g_sandbox[0]) return true;
  ZString path(g_sandbox);
  g_sandbox[0] = 0;
  zulvar::SetDataDirOverride(nullptr);
  DeleteTree(path.Data());
  return zulvar::PlatformPrivatePathKind(path.Data()) == zulvar::kPrivatePathMissing;
}
