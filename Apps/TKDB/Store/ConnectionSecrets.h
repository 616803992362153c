// Protected secret files of connections, below the connection store: one
// file per connection id, "secrets/<id>.sec" in the application folder,
// written through "<id>.sec.tmp" and a rename. This layer knows files only;
// the store above it holds the locks and decides which ids exist.
#pragma once

#include "ZClasses/Core/ZString.h"

// Not empty, not "." or "..", at most 128 bytes, no byte below 0x20, no '/',
// ':' or '\\': an id stays usable as a file name.
bool IsValidRecordId(const char* id);
// The same rule over all the bytes of a text: a NUL inside it (a "\u0000" in
// a request or in the file) is a byte below 0x20 too, which the text form
// would never see.
bool IsValidRecordId(const zulvar::ZString& id);

// The secret file of an id under the application folder; the "secrets"
// folder is created (0700) when missing.
zulvar::ZString SecretFileIn(const zulvar::ZString& appFolder, const zulvar::ZString& id);
// The decrypted secret, "" for an invalid id and on every failure.
zulvar::ZString ReadSecretFile(const zulvar::ZString& appFolder, const zulvar::ZString& id);
bool WriteSecretFile(const zulvar::ZString& appFolder, const zulvar::ZString& id, const zulvar::ZString& secret);
// False for an invalid id; otherwise deletes the file when it exists.
bool DeleteSecretFile(const zulvar::ZString& appFolder, const zulvar::ZString& id);

// What an interrupted write leaves: every "<id>.sec.tmp", and every
// "<id>.sec" whose id isStored says the store no longer holds. Call only
// while no other write can run (the store's folder lock held) and only when
// the store's table is the one on disk.
void RemoveSecretLeftovers(const zulvar::ZString& appFolder, bool (*isStored)(const zulvar::ZString& id, void* user),
                           void* user);
