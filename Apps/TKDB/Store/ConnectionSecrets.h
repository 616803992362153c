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

// Which file holds a connection's secret, a tag the store keeps beside the
// connection: "" is the name files had before tags, "<id>.sec"; "-" means
// no secret; 16 lower-case hex digits name "<id>.<tag>.sec". Each new
// secret goes to a file of a new tag, so the store file switches from the
// old secret to the new one in its own atomic replace.
constexpr char kNoSecretTag[] = "-";
bool IsValidSecretTag(const zulvar::ZString& tag);
// A fresh random tag ("" when the kernel gave no random bytes).
zulvar::ZString NewSecretTag();
// The file name (under "secrets") of an id's secret with that tag; "" for
// an invalid id or tag and for "no secret".
zulvar::ZString SecretFileName(const zulvar::ZString& id, const zulvar::ZString& tag);

// The secret file of an id and tag under the application folder ("" when
// SecretFileName is); the "secrets" folder is created (0700) when missing.
zulvar::ZString SecretFileIn(const zulvar::ZString& appFolder, const zulvar::ZString& id,
                             const zulvar::ZString& tag);
// The decrypted secret, "" for an invalid id or tag and on every failure.
zulvar::ZString ReadSecretFile(const zulvar::ZString& appFolder, const zulvar::ZString& id,
                               const zulvar::ZString& tag);
// Written through "<name>.tmp", flushed and renamed into place.
bool WriteSecretFile(const zulvar::ZString& appFolder, const zulvar::ZString& id, const zulvar::ZString& tag,
                     const zulvar::ZString& secret);
// False for an invalid id; otherwise deletes the file when it exists.
bool DeleteSecretFile(const zulvar::ZString& appFolder, const zulvar::ZString& id, const zulvar::ZString& tag);

// Whether a file name under "secrets" is a secret file of id: "<id>.sec" or
// "<id>.<16 hex digits>.sec" (*tag set to "" or the digits).
bool IsSecretFileOf(const char* fileName, const zulvar::ZString& id, zulvar::ZString* tag);

// The secret files of id under the application folder, newest first (by
// modification time), at most max of them: their tags ("" for "<id>.sec").
// isOtherId, when given, says whether a name's stem is itself another stored
// id, whose untagged file "<stem>.sec" it then is.
int ListSecretTags(const zulvar::ZString& appFolder, const zulvar::ZString& id,
                   bool (*isOtherId)(const zulvar::ZString& stem, void* user), void* user,
                   zulvar::ZString* tags, int max);

// What an interrupted write leaves: every "*.tmp", and every "*.sec" that
// isInUse says no stored connection can still own (an old secret whose
// replacement landed, a new one whose store save never did, a removed
// connection's). Call only while no other write can run (the store's folder
// lock held) and only when the store's table is the one on disk.
void RemoveSecretLeftovers(const zulvar::ZString& appFolder,
                           bool (*isInUse)(const zulvar::ZString& fileName, void* user), void* user);
