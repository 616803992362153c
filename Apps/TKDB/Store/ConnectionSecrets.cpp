/*
 * Turns a connection id and a tag into a file name under "secrets", and reads, writes, lists and
 * deletes the protected files there. Reading, writing and deleting build their path through
 * SecretFileIn and SecretFileName, which refuse an invalid id or tag before any path exists.
 * Listing and clean-up go the other way: they walk the folder and judge each name, with a small
 * struct carrying the state through the walker's callback. No state is kept between calls, so what
 * is stored or in use comes from the caller's callbacks.
 */
#include "TKDB/Store/ConnectionSecrets.h"

#include <cstring>

#include "TKDB/Text/AppText.h"
#include "ZClasses/Crypto/ZProtectedSecret.h"
#include "ZClasses/System/ZDirWalker.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZPath.h"
#include "ZClasses/Platform/ZPlatformRandom.h"

using namespace zulvar;

namespace {

constexpr char kSecretsFolder[] = "secrets";
constexpr char kSecretSuffix[] = ".sec";

// The name must be longer than the suffix: "a.sec" matches, while a bare ".sec" has no id in front
// and does not.
bool EndsWith(const char* name, size_t length, const char* suffix) {
  const size_t k = std::strlen(suffix);
  return length > k && std::memcmp(name + length - k, suffix, k) == 0;
}

constexpr char kTempEnd[] = ".tmp";
constexpr int kTagDigits = 16;

struct Leftovers {
  bool (*isInUse)(const ZString& fileName, void* user);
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
  bool remove = EndsWith(e->name, n, kTempEnd);
  // Temporary files go without asking isInUse; only a ".sec" name can belong to a connection.
  if (!remove && EndsWith(e->name, n, kSecretSuffix)) remove = !l->isInUse(ZString(e->name), l->user);
  if (!remove) return true;
  if (l->count == static_cast<int>(sizeof l->paths / sizeof l->paths[0])) {
    l->more = true;
    return false;
  }
  l->paths[l->count++] = ZString(e->fullPath);
  return true;
}

bool IsTagText(const char* p, size_t n) {
  if (n != static_cast<size_t>(kTagDigits)) return false;
  for (size_t i = 0; i < n; i++) {
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  }
  return true;
}

// tags is the caller's array with room for max entries. It runs parallel to modified, whose 64
// slots are the reason ListSecretTags caps max.
struct TagList {
  const ZString* id;
  bool (*isOtherId)(const ZString& stem, void* user);
  void* user;
  ZString* tags;
  int64_t modified[64];
  int max;
  int count = 0;
};

// Inserts each file of the id by modification time, newest first; ties keep
// the walk's order.
bool CollectTag(const ZDirEntry* e, void* user) {
  TagList* l = static_cast<TagList*>(user);
  ZString tag;
  if (e->isDirectory || e->isLink || !IsSecretFileOf(e->name, *l->id, &tag)) return true;
  // A tagged file of id "a" and the untagged file of an id "a.0123456789abcdef" have the same
  // name; asking about the stem settles whose it is.
  if (!tag.IsEmpty() && l->isOtherId) {
    ZString stem(e->name, static_cast<int>(std::strlen(e->name) - (sizeof kSecretSuffix - 1)));
    if (l->isOtherId(stem, l->user)) return true;
  }
  int at = l->count;
  while (at > 0 && l->modified[at - 1] < e->modified) at--;
  // With max 2 and times 30 and 20 held, a file of time 25 gets at = 1 and last = 1, so it
  // overwrites the 20. A file of time 10 gets at = 2 and is ignored.
  if (at >= l->max) return true;
  const int last = l->count < l->max ? l->count : l->max - 1;
  for (int i = last; i > at; i--) {
    l->tags[i] = l->tags[i - 1];
    l->modified[i] = l->modified[i - 1];
  }
  l->tags[at] = tag;
  l->modified[at] = e->modified;
  if (l->count < l->max) l->count++;
  return true;
}

}  // namespace

bool IsSecretFileOf(const char* fileName, const ZString& id, ZString* tag) {
  if (!fileName || !IsValidRecordId(id)) return false;
  const size_t n = std::strlen(fileName);
  const size_t k = sizeof kSecretSuffix - 1;
  const size_t idLength = static_cast<size_t>(id.Length());
  // EndsWith runs first, so n is larger than k and the unsigned n - k cannot wrap; the length test
  // then keeps memcmp inside the name.
  if (!EndsWith(fileName, n, kSecretSuffix) || n - k < idLength ||
      std::memcmp(fileName, id.Data(), idLength) != 0) {
    return false;
  }
  const char* rest = fileName + idLength;
  const size_t restLength = n - k - idLength;
  if (restLength == 0) {
    if (tag) *tag = ZString("");
    return true;
  }
  // For id "db1", the name "db1.0123456789abcdef.sec" leaves 17 characters here, a dot and 16
  // digits; "db12.sec" leaves "2" and is not a file of this id.
  if (rest[0] != '.' || !IsTagText(rest + 1, restLength - 1)) return false;
  if (tag) *tag = ZString(rest + 1, kTagDigits);
  return true;
}

int ListSecretTags(const ZString& appFolder, const ZString& id, bool (*isOtherId)(const ZString& stem, void* user),
                   void* user, ZString* tags, int max) {
  TagList l;
  l.id = &id;
  l.isOtherId = isOtherId;
  l.user = user;
  l.tags = tags;
  l.max = max < 64 ? max : 64;
  if (l.max <= 0 || !IsValidRecordId(id)) return 0;
  ZString dir = PathJoin(appFolder, kSecretsFolder);
  if (!IsDirectoryPath(dir.Data())) return 0;
  ZDirWalker walker;
  walker.SetMaxDepth(1);
  walker.Walk(dir.Data(), CollectTag, &l);
  return l.count;
}

bool IsValidRecordId(const char* id) {
  if (!id || !*id) return false;
  if (std::strcmp(id, ".") == 0 || std::strcmp(id, "..") == 0) return false;
  int n = 0;
  // Read as unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fail the
  // 0x20 test.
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

bool IsValidSecretTag(const ZString& tag) {
  if (tag.IsEmpty() || StringEquals(tag, ZString(kNoSecretTag))) return true;
  if (tag.Length() != kTagDigits) return false;
  for (int i = 0; i < kTagDigits; i++) {
    const char c = tag.Data()[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Eight random bytes give the 16 digits, high half first: 0xa7 becomes "a7".
ZString NewSecretTag() {
  unsigned char r[kTagDigits / 2];
  if (!RandomBytes(r, sizeof r)) return ZString("");
  static const char kHex[] = "0123456789abcdef";
  ZString tag;
  for (unsigned char b : r) {
    tag.AppendChar(kHex[b >> 4]);
    tag.AppendChar(kHex[b & 15]);
  }
  return tag;
}

ZString SecretFileName(const ZString& id, const ZString& tag) {
  if (!IsValidRecordId(id) || !IsValidSecretTag(tag) || StringEquals(tag, ZString(kNoSecretTag))) return ZString("");
  ZString name(id);
  if (!tag.IsEmpty()) {
    name.AppendChar('.');
    name.Append(tag);
  }
  name.AppendCStr(kSecretSuffix);
  return name;
}

// Makes the folder even when the caller only reads or deletes; an invalid id or tag returns before
// that.
ZString SecretFileIn(const ZString& appFolder, const ZString& id, const ZString& tag) {
  ZString name = SecretFileName(id, tag);
  if (name.IsEmpty()) return name;
  ZString dir = PathJoin(appFolder, kSecretsFolder);
  EnsureDirectoryTree(dir.Data());
  return PathJoin(dir, name);
}

ZString ReadSecretFile(const ZString& appFolder, const ZString& id, const ZString& tag) {
  ZString path = SecretFileIn(appFolder, id, tag);
  ZString secret;
  if (path.IsEmpty() || !ReadProtectedSecretFile(path.Data(), &secret)) return ZString("");
  return secret;
}

// An empty secret is refused because ReadSecretFile returns "" for failures too. The text is
// passed on without its length, so a NUL inside could not be kept; StoreSaveConnection turns such
// secrets away first.
bool WriteSecretFile(const ZString& appFolder, const ZString& id, const ZString& tag, const ZString& secret) {
  ZString path = SecretFileIn(appFolder, id, tag);
  if (path.IsEmpty() || secret.IsEmpty()) return false;
  return WriteProtectedSecretFile(path.Data(), secret.Data());
}

// True means the id was valid, not that a file was deleted. The tag "-" gives no path and still
// returns true, so the store can pass an old tag without testing it.
bool DeleteSecretFile(const ZString& appFolder, const ZString& id, const ZString& tag) {
  if (!IsValidRecordId(id)) return false;
  ZString path = SecretFileIn(appFolder, id, tag);
  if (!path.IsEmpty()) DeleteIfExists(path.Data());
  return true;
}

void RemoveSecretLeftovers(const ZString& appFolder, bool (*isInUse)(const ZString& fileName, void* user),
                           void* user) {
  ZString dir = PathJoin(appFolder, kSecretsFolder);
  if (!IsDirectoryPath(dir.Data())) return;
  // Rounds of at most 64 files each; a file that cannot be deleted is left
  // for the next start after a bounded number of rounds.
  for (int round = 0; round < 16; round++) {
    // Fresh in each round, so count and more start again from zero; 16 rounds of 64 delete at most
    // 1024 files in one call.
    Leftovers l;
    l.isInUse = isInUse;
    l.user = user;
    ZDirWalker walker;
    walker.SetMaxDepth(1);
    walker.Walk(dir.Data(), CollectLeftover, &l);
    for (int i = 0; i < l.count; i++) DeleteIfExists(l.paths[i].Data());
    if (!l.more) return;
  }
}
