// Protected secret files: each connection password lives in a file of its
// own, encrypted for the current user. The user's key is 32 random bytes in a
// file of its own under the local data folder (TKDB/keys/user.key, 0600 in
// 0700 folders), kept apart from the configuration folder that holds the
// store and the secret files. A blob is
//   format byte 0x01 | 12-byte random nonce | AES-256-GCM ciphertext | 16-byte tag
// with "Zulvar secret" as associated data (docs/formats/secret-blob.md).
//
// A wrong key, a foreign or damaged blob or a flipped bit reads as "no
// secret"; there is no built-in key and no plain-text fallback. Plaintext
// copies made here are wiped before release.
#pragma once

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

constexpr int kSecretTextMax = 65536;      // bytes of secret text
constexpr int kSecretFileMax = 0x11000;    // bytes of a protected file that is read
constexpr uint8_t kSecretBlobFormat = 0x01;
constexpr int kSecretNonceSize = 12;
constexpr int kSecretTagSize = 16;
constexpr int kSecretBlobOverhead = 1 + kSecretNonceSize + kSecretTagSize;
extern const char kSecretDescription[];    // "Zulvar secret", the associated data

// Encrypts length bytes for the current user into *out (replacing it); creates
// the user's key on first use. False for null data or out, length <= 0, a key
// that cannot be read or created, or lack of memory. The description is the
// label the caller gives the secret; the blob binds kSecretDescription only.
bool ProtectSecret(const void* data, int length, const char* description, ZByteArray* out);

// Decrypts a blob of ProtectSecret into *out (replacing it). False, out
// untouched, for anything but an intact blob made with this user's key; never
// creates a key.
bool UnprotectSecret(const void* blob, int length, ZByteArray* out);

// Writes the blob of a NUL-terminated text of 1..kSecretTextMax bytes to
// path + ".tmp", flushes it and renames it over path. False (and no temporary
// file left) on any failure; the previous file then stays as it was.
bool WriteProtectedSecretFile(const char* path, const char* text);

// Reads and decrypts a protected file into *out. The file must hold 1 to
// kSecretFileMax bytes and the text 1 to kSecretTextMax bytes with no NUL
// byte. False with out untouched on any refusal.
bool ReadProtectedSecretFile(const char* path, ZString* out);

// The key file's path (for diagnostics and tests); empty when no data folder
// is known.
ZString ProtectedSecretKeyPath();

}  // namespace zulvar
