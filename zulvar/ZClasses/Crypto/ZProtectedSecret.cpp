// Linux stand-in for the platform's per-user data protection: AES-256-GCM
// under a per-user key file.

#include "ZClasses/Crypto/ZProtectedSecret.h"

#include <cstring>

#include "ZClasses/Crypto/ZAesGcm.h"
#include "ZClasses/Crypto/ZCryptoRandom.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformThread.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

const char kSecretDescription[] = "Zulvar secret";

namespace {

constexpr int kKeySize = 32;
constexpr char kKeyFolder[] = "TKDB/keys";
constexpr char kKeyFileName[] = "user.key";
constexpr char kTempSuffix[] = ".tmp";
// Another process may be between creating the key file and writing it: a
// short key file is read again this many times, kKeyRetryMs apart.
constexpr int kKeyRetries = 10;
constexpr int kKeyRetryMs = 5;

// Serialises key creation inside the process, so two threads never race to
// create the key (the loser would read a half-written file).
ZMutex g_keyLock;

ZString KeyFolder() {
  ZString base = LocalAppDataDir();
  if (base.IsEmpty()) return ZString();
  if (base.Data()[base.Length() - 1] != '/') base.AppendChar('/');
  base.AppendCStr(kKeyFolder);
  return base;
}

// Reads the 32-byte key; false when the file is missing or not exactly 32
// bytes (a damaged key is never replaced: that would orphan every secret).
bool ReadKey(const char* path, uint8_t* key) {
  ZFile f;
  if (!f.OpenRead(path)) return false;
  if (f.Size() != kKeySize) return false;
  int got = 0;
  ZByteArray bytes = f.Read(kKeySize, &got);
  bool ok = got == kKeySize && bytes.Size() == kKeySize;
  if (ok) std::memcpy(key, bytes.Data(), kKeySize);
  bytes.Wipe();
  return ok;
}

// Creates the key file with fresh random bytes. Exclusive creation, never
// through a link, 0600; a concurrent creator wins and its key is read back.
bool CreateKey(const char* folder, const char* path, uint8_t* key) {
  if (!EnsureDirectoryTree(folder)) return false;
  if (!CryptoRandomBytes(key, kKeySize)) return false;
  ZFile f;
  if (!f.OpenWrite(path, kCreateNew)) {
    SecureZero(key, kKeySize);
    return ReadKey(path, key);
  }
  int written = 0;
  bool ok = f.Write(key, kKeySize, &written) && written == kKeySize && f.Flush();
  f.Close();
  if (!ok) {
    DeletePath(path);
    SecureZero(key, kKeySize);
  }
  return ok;
}

bool LoadUserKey(uint8_t* key, bool create) {
  ZString folder = KeyFolder();
  if (folder.IsEmpty()) return false;
  ZString path = folder;
  path.AppendChar('/');
  path.AppendCStr(kKeyFileName);
  ZMutexLock lock(g_keyLock);
  for (int attempt = 0;; attempt++) {
    if (ReadKey(path.Data(), key)) return true;
    if (!PathExists(path.Data())) break;
    ZFile f;
    bool shortFile = f.OpenRead(path.Data()) && f.Size() < kKeySize;
    if (!shortFile || attempt == kKeyRetries) return false;  // damaged: never replaced
    SleepMs(kKeyRetryMs);
  }
  if (!create) return false;
  return CreateKey(folder.Data(), path.Data(), key);
}

}  // namespace

ZString ProtectedSecretKeyPath() {
  ZString path = KeyFolder();
  if (path.IsEmpty()) return path;
  path.AppendChar('/');
  path.AppendCStr(kKeyFileName);
  return path;
}

bool ProtectSecret(const void* data, int length, const char* description, ZByteArray* out) {
  (void)description;  // a label only; the blob binds kSecretDescription
  if (!data || length <= 0 || !out) return false;
  const int64_t blobSize = int64_t(length) + kSecretBlobOverhead;
  if (blobSize > ZByteArray::kMaxSize) return false;
  ZByteArray blob(static_cast<int>(blobSize));
  if (blob.Size() != blobSize) return false;
  uint8_t* b = blob.MutableData();
  b[0] = kSecretBlobFormat;
  uint8_t* nonce = b + 1;
  uint8_t* ct = nonce + kSecretNonceSize;
  uint8_t* tag = ct + length;
  if (!CryptoRandomBytes(nonce, kSecretNonceSize)) return false;
  uint8_t key[kKeySize];
  if (!LoadUserKey(key, true)) return false;
  Aes256GcmSeal(key, nonce, reinterpret_cast<const uint8_t*>(kSecretDescription),
                int(sizeof kSecretDescription - 1), static_cast<const uint8_t*>(data), length,
                ct, tag);
  SecureZero(key, sizeof key);
  out->Swap(blob);
  return true;
}

bool UnprotectSecret(const void* blob, int length, ZByteArray* out) {
  if (!blob || !out || length <= kSecretBlobOverhead) return false;
  const uint8_t* b = static_cast<const uint8_t*>(blob);
  if (b[0] != kSecretBlobFormat) return false;
  const int textLength = length - kSecretBlobOverhead;
  const uint8_t* nonce = b + 1;
  const uint8_t* ct = nonce + kSecretNonceSize;
  const uint8_t* tag = ct + textLength;
  ZByteArray plain(textLength);
  if (plain.Size() != textLength) return false;
  uint8_t key[kKeySize];
  if (!LoadUserKey(key, false)) return false;
  bool ok = Aes256GcmOpen(key, nonce, reinterpret_cast<const uint8_t*>(kSecretDescription),
                          int(sizeof kSecretDescription - 1), ct, textLength, tag,
                          plain.MutableData());
  SecureZero(key, sizeof key);
  if (!ok) return false;  // plain holds zeros only
  out->Swap(plain);
  plain.Wipe();  // out's previous content, now in plain
  return true;
}

bool WriteProtectedSecretFile(const char* path, const char* text) {
  if (!path || !*path || !text) return false;
  int64_t n = 0;
  while (n <= kSecretTextMax && text[n]) n++;
  if (n == 0 || n > kSecretTextMax) return false;
  ZByteArray blob;
  if (!ProtectSecret(text, int(n), kSecretDescription, &blob)) return false;
  ZString tmp(path);
  tmp.AppendCStr(kTempSuffix);
  if (tmp.Length() != int(std::strlen(path) + sizeof kTempSuffix - 1)) return false;
  // An old temporary file is removed first so that the new one is created
  // exclusively and never written through a link left at that name.
  DeleteIfExists(tmp.Data());
  ZFile f;
  if (!f.OpenWrite(tmp.Data(), kCreateNew)) return false;
  int written = 0;
  bool ok = f.Write(blob, &written) && written == blob.Size();
  ok = ok && f.Flush();
  f.Close();
  ok = ok && RenameFileReplace(tmp.Data(), path);
  if (!ok) DeletePath(tmp.Data());
  return ok;
}

bool ReadProtectedSecretFile(const char* path, ZString* out) {
  if (!path || !*path || !out) return false;
  ZByteArray blob;
  {
    ZFile f;
    if (!f.OpenRead(path)) return false;
    int64_t size = f.Size();
    if (size < 1 || size > kSecretFileMax) return false;
    // A short read leaves zeros at the end, which the tag check refuses.
    blob = f.Read(int(size));
    if (blob.Size() != size) return false;
  }
  ZByteArray plain;
  if (!UnprotectSecret(blob.Data(), blob.Size(), &plain)) return false;
  const int n = plain.Size();
  bool ok = n >= 1 && n <= kSecretTextMax && !std::memchr(plain.Data(), 0, size_t(n));
  if (ok) {
    ZString text(reinterpret_cast<const char*>(plain.Data()), n);
    ok = text.Length() == n;
    if (ok) {
      out->Swap(text);
    } else {
      out->Clear();  // lack of memory leaves out empty
    }
    // text now holds out's previous value (or nothing): not ours to wipe.
  }
  plain.Wipe();
  return ok;
}

}  // namespace zulvar
