// The check a connection passes before it is saved: the store file is plain
// JSON, so a password or token typed into one of the text fields would be
// kept in clear. The redaction rules (HoldsCredentials) decide what is a
// credential; this check decides what each field is, so that values which
// only look like a rule's key hold no password:
//
// - the target of a local engine (SQLite file, key-value store folder) is a
//   path: "/home/u/my password.db" or "/data/token=1.db" names a file. Only
//   a URL inside it (scheme://) or a URI query (after '?') is checked;
// - a user name that is a principal of a known shape (a Kafka principal
//   "User:name", an AWS ARN) is not user:password; it is still checked as
//   plain text;
// - in the extra field, an option naming where a secret is kept
//   (--password-file=PATH, --password-stdin) is not the secret.
//
// Anything else is checked with the rules for its field (user:password@host
// in the host, user:password and user/password@service in the user name).
// A field is refused only for a credential in a credential's shape (a URL
// or user:password@ with a password, a secret-named key assigned a value, a
// tool's password option); a name built from a secret word (the host
// auth-db or password.internal, the topic auth-events, the Redis prefix
// prefix=auth:) is no form of the rules and saves.
#pragma once

#include "TKDB/Store/ConnectionStore.h"

enum class CredentialFault { kNone, kHost, kUser, kTarget, kExtra };

// The first field, in the order host, user name, target, extra, that holds
// credentials; kNone when none does.
CredentialFault FindCredentialsInRecord(const ConnectionRecord& record);
