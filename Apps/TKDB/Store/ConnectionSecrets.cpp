#include "TKDB/Store/StoreState.h"
#include "ZClasses/Crypto/ZProtectedSecret.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZPath.h"

using namespace zulvar;

ZString SecretFilePath(const ZString& id) {
  ZString dir = PathJoin(StoreAppFolder(), "secrets");
  EnsureDirectoryTree(dir.Data());
  ZString name(id);
  name.AppendCStr(".sec");
  return PathJoin(dir, name);
}

ZString ReadConnectionSecret(const ZString& id) {
  ZMutexLock hold(StoreLock());
  LoadedStore();
  if (!IsValidRecordId(id)) return ZString("");
  ZString secret;
  if (!ReadProtectedSecretFile(SecretFilePath(id).Data(), &secret)) return ZString("");
  return secret;
}

bool HasConnectionSecret(const ZString& id) {
  ZString secret = ReadConnectionSecret(id);
  bool has = !secret.IsEmpty();
  secret.Wipe();
  return has;
}

bool DeleteConnectionSecret(const ZString& id) {
  StoreChange change;
  if (!IsValidRecordId(id)) return false;
  DeleteIfExists(SecretFilePath(id).Data());
  return true;
}
