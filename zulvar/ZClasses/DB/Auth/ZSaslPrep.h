// SASLprep (RFC 4013): the form of a password SCRAM hashes. A PostgreSQL
// server prepares a password so when it stores its SCRAM secret, and its
// own client when it logs in, so a password typed in another but equivalent
// form (fullwidth letters from an input method, a decomposed accent, a
// no-break space) still logs in. The steps, on the password's code points:
// map the characters of RFC 3454 table B.1 to nothing and the non-ASCII
// spaces (C.1.2) to U+0020; normalise to NFKC; then refuse a result that
// holds a character of A.1 (unassigned in Unicode 3.2) or C.1.2 to C.9, or
// mixes right-to-left and left-to-right characters against the bidi rule
// (RFC 3454 section 6).
//
// Where the steps refuse (the password is not UTF-8, holds a refused
// character, breaks the bidi rule, or maps to nothing at all) the password
// is used as given, as the server does when it stores such a password. An
// ASCII password needs no step.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// *out: the prepared password, or a copy of the password as given. Returns
// true when the steps changed nothing or ran (the prepared form is in
// *out), false when they refused and *out holds the password as given.
// Every buffer made from the password is wiped.
bool SaslPrepPassword(const ZString& password, ZString* out);

// NFKC of a sequence of code points (each below 0x110000), in place: *count
// is updated. capacity must be at least kNfkdMaxGrowth times *count; false
// (points unchanged) when it is not.
constexpr int kNfkdMaxGrowth = 18;
bool NormalizeNfkc(uint32_t* points, int* count, int capacity);

}  // namespace zulvar
