// Statement redaction: every executed statement is kept in the history, which
// is stored as plain JSON. Before that, the values of the secrets statements
// commonly carry (user-management passwords, the Redis AUTH command and
// configuration keys, credentials in connection URLs, access keys and tokens)
// are replaced by "***"; every other byte stays as it was. One left-to-right
// pass over bytes; no query language is parsed.
#pragma once

#include "ZClasses/Core/ZString.h"

// The redacted copy of a statement; an empty statement comes back unchanged.
zulvar::ZString RedactStatement(const zulvar::ZString& statement);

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
