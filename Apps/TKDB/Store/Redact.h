// Redaction of stored texts: every executed statement is kept in the history,
// with the status and summary of its result, and the history is stored as
// plain JSON. Before that, the values of the secrets such texts commonly
// carry are replaced by "***" wherever they stand: user-management passwords
// (IDENTIFIED BY, PASSWORD '...'), the Redis AUTH, HELLO ... AUTH, MIGRATE ...
// AUTH/AUTH2 and ACL SETUSER passwords and hashes, configuration keys,
// key=value, JSON and shell forms of password, secret, token and API-key
// names, Authorization headers and Bearer tokens, MongoDB's
// changeUserPassword, credentials in connection URLs and the key and secret
// of ClickHouse's s3() family. Every other byte
// stays as it was. One left-to-right pass over bytes with one table of rules;
// no query language is parsed.
#pragma once

#include "ZClasses/Core/ZString.h"

// The redacted copy of a statement; an empty statement comes back unchanged.
zulvar::ZString RedactStatement(const zulvar::ZString& statement);

// Every literal occurrence of the secret replaced by "***", whatever stands
// around it (a server's error text may quote the password in a form no rule
// knows). An empty secret changes nothing.
zulvar::ZString MaskSecretText(const zulvar::ZString& text, const zulvar::ZString& secret);

// What the store keeps of a text that came from an execution: the
// connection's own secret masked, then the rules of RedactStatement.
zulvar::ZString RedactStoredText(const zulvar::ZString& text, const zulvar::ZString& secret);

// Whether the rules would mask something in the text: it holds a password,
// a token or credentials (a URL's user:password@, an Authorization header).
bool HoldsCredentials(const zulvar::ZString& text);

struct RedactToken {
  bool found = false;
  int start = 0;  // first byte of the token (the opening quote for a quoted one)
  int end = 0;    // one past its last byte
  char quote = 0; // the quote character, 0 for a bare token
};

// Skips blanks from pos and reads one value token before end: a quoted value
// (backslash escapes, doubled quotes; runs to the end when unterminated) or a
// bare value up to a blank, ')', ',' or ';'. Not found at the end or for an
// empty bare token.
RedactToken NextRedactToken(const char* text, int end, int pos);
