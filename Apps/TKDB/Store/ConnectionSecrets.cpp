#include "TKDB/Store/ConnectionSecrets.h"

#include <cstring>

#include "TKDB/Text/AppText.h"
#include "ZClasses/Crypto/ZProtectedSecret.h"
#include "ZClasses/System/ZDirWalker.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZPath.h"

using namespace zulvar;

namespace {

constexpr char kSecretsFolder[] = "secrets";
constexpr char kSecretSuffix[] = ".sec";
constexpr char kTempSuffix[] = ".sec.tmp";

bool EndsWith(const char* name, size_t length, const char* suffix) {
  const size_t k = std::strlen(suffix);
  return length > k && std::memcmp(name + length - k, suffix, k) == 0;
}

struct Leftovers {
  bool (*isStored)(const ZString& id, void* user);
  void* user;
  // Collected first and deleted after the walk, which must not see its
  // folder change under it.
  ZString paths[64];
  int count = 0;
  bool more = false;
};

bool CollectLeftover(const ZDirEntry* e, void* user) {
  Leftovers* l = static_cast<Leftovers*>(user);
  if (e->isDirectory || e->isLink) return true;
  const size_t n = std::strlen(e->name);
  bool remove = EndsWith(e->name, n, kTempSuffix);
  if (!remove && EndsWith(e->name, n, kSecretSuffix)) {
    ZString id;
    id.AppendN(e->name, static_cast<int>(n - (sizeof kSecretSuffix - 1)));
    remove = IsValidRecordId(id) && !l->isStored(id, l->user);
  }
  if (!remove) return true;
  if (l->count == static_cast<int>(sizeof l->paths / sizeof l->paths[0])) {
    l->more = true;
    return false;
  }
  l->paths[l->count++] = ZString(e->fullPath);
  return true;
}

}  // namespace

bool IsValidRecordId(const char* id) {
  if (!id || !*id) return false;
  if (std::strcmp(id, ".") == 0 || std::strcmp(id, "..") == 0) return false;
  int n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id); *p; p++, n++) {
    if (n >= 128) return false;
    if (*p < 0x20 || *p == '/' || *p == ':' || *p == '\\') return false;
  }
  return true;
}

bool IsValidRecordId(const ZString& id) {
  return ZStrLen(id.Data()) == id.Length() && IsValidRecordId(id.Data()) &&
         IsValidUtf8(id.Data(), static_cast<uint32_t>(id.Length()));
}

ZString SecretFileIn(const ZString& appFolder, const ZString& id) {
  ZString dir = PathJoin(appFolder, kSecretsFolder);
  EnsureDirectoryTree(dir.Data());
  ZString name(id);
  name.AppendCStr(kSecretSuffix);
  return PathJoin(dir, name);
}

ZString ReadSecretFile(const ZString& appFolder, const ZString& id) {
  if (!IsValidRecordId(id)) return ZString("");
  ZString secret;
  if (!ReadProtectedSecretFile(SecretFileIn(appFolder, id).Data(), &secret)) return ZString("");
  return secret;
}

bool WriteSecretFile(const ZString& appFolder, const ZString& id, const ZString& secret) {
  if (!IsValidRecordId(id) || secret.IsEmpty()) return false;
  return WriteProtectedSecretFile(SecretFileIn(appFolder, id).Data(), secret.Data());
}

bool DeleteSecretFile(const ZString& appFolder, const ZString& id) {
  if (!IsValidRecordId(id)) return false;
  DeleteIfExists(SecretFileIn(appFolder, id).Data());
  return true;
}

void RemoveSecretLeftovers(const ZString& appFolder, bool (*isStored)(const ZString& id, void* user), void* user) {
  ZString dir = PathJoin(appFolder, kSecretsFolder);
  if (!IsDirectoryPath(dir.Data())) return;
  // Rounds of at most 64 files each; a file that cannot be deleted is left
  // for the next start after a bounded number of rounds.
  for (int round = 0; round < 16; round++) {
    Leftovers l;
    l.isStored = isStored;
    l.user = user;
    ZDirWalker walker;
    walker.SetMaxDepth(1);
    walker.Walk(dir.Data(), CollectLeftover, &l);
    for (int i = 0; i < l.count; i++) DeleteIfExists(l.paths[i].Data());
    if (!l.more) return;
  }
}
