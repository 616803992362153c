// URI references (RFC 3986): splitting into the five components by the
// regular parse of appendix B, removing dot segments, strict reference
// resolution and recomposition. Byte-oriented: nothing is percent-decoded or
// case-folded here, and no text is ever refused; what a component may hold is
// the caller's business (the redirect code checks scheme and authority).
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The components of one URI reference. An empty scheme means "no scheme"
// (a scheme is never empty when present); the other three optional parts
// carry a flag because their empty forms ("//", "?", "#") still count.
struct ZUriParts {
  ZString scheme;     // without ':'; case as written
  ZString authority;  // between "//" and the next '/', '?' or '#'
  ZString path;       // possibly empty
  ZString query;      // without '?'
  ZString fragment;   // without '#'
  bool hasAuthority = false;
  bool hasQuery = false;
  bool hasFragment = false;

  // Fills every field from text. False, parts untouched, only for a null
  // text or a null parts pointer.
  static bool Split(const char* text, ZUriParts* parts);
  // The text of the components (RFC 3986 section 5.3).
  static ZString Recompose(const ZUriParts& parts);
};

// The path with "." and ".." segments removed; null gives "".
ZString RemoveDotSegments(const char* path);

// The target of reference against base. A null reference gives a copy of the
// base ("" when that is null too); a null base gives a copy of the reference.
// A scheme in the reference always makes it absolute, even the base's own.
ZString ResolveUriReference(const char* base, const char* reference);

}  // namespace zulvar
