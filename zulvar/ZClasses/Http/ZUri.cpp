/*
 * Cuts URI text into components, joins components back into text and resolves a reference against
 * a base. Split moves one position from left to right, and each step starts where the last one
 * stopped. ResolveUriReference splits both texts, picks each target component from one of them and
 * lets Recompose build the result. The "has" flags travel along with the texts, so an empty query
 * is not lost on the way. Nothing is kept between calls.
 */
#include "ZClasses/Http/ZUri.h"

#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

bool IsSchemeByte(char c) {
  return IsAsciiAlpha(static_cast<unsigned char>(c)) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

// Index of the first byte of text[from, n) that is one of stops, or n.
int ScanTo(const char* text, int from, int n, const char* stops) {
  for (int i = from; i < n; i++) {
    for (const char* s = stops; *s; s++) {
      if (text[i] == *s) return i;
    }
  }
  return n;
}

// The bound n is tested before p[i] is read, so a prefix longer than the rest of the text gives
// false without reading past it.
bool StartsWith(const char* p, int n, const char* prefix) {
  for (int i = 0; prefix[i]; i++) {
    if (i >= n || p[i] != prefix[i]) return false;
  }
  return true;
}

bool Equals(const char* p, int n, const char* word) {
  int len = strlen(word);
  return n == len && StartsWith(p, n, word);
}

// Drops the last segment of out together with its '/' (all of it when no '/').
void CutLastSegment(ZString* out) {
  int slash = out->ReverseFind('/');
  *out = slash < 0 ? ZString() : out->Left(slash);
}

}  // namespace

bool ZUriParts::Split(const char* text, ZUriParts* parts) {
  if (text == nullptr || parts == nullptr) return false;
  *parts = ZUriParts();
  const int n = strlen(text);
  int pos = 0;
  // A scheme needs a leading letter and a ':' after it, so two bytes at least. "1a:b" therefore
  // stays a path.
  if (n >= 2 && IsAsciiAlpha(static_cast<unsigned char>(text[0]))) {
    int i = 1;
    while (i < n && IsSchemeByte(text[i])) i++;
    // The scan must stop exactly on ':'. In "a/b:c" it stops on '/', pos stays 0 and the whole
    // text becomes the path.
    if (i < n && text[i] == ':') {
      parts->scheme = ZString(text, i);
      pos = i + 1;
    }
  }
  if (pos + 1 < n && text[pos] == '/' && text[pos + 1] == '/') {
    int end = ScanTo(text, pos + 2, n, "/?#");
    parts->authority = ZString(text + pos + 2, end - pos - 2);
    parts->hasAuthority = true;
    pos = end;
  }
  int end = ScanTo(text, pos, n, "?#");
  parts->path = ZString(text + pos, end - pos);
  pos = end;
  if (pos < n && text[pos] == '?') {
    end = ScanTo(text, pos + 1, n, "#");
    parts->query = ZString(text + pos + 1, end - pos - 1);
    parts->hasQuery = true;
    pos = end;
  }
  if (pos < n && text[pos] == '#') {
    parts->fragment = ZString(text + pos + 1, n - pos - 1);
    parts->hasFragment = true;
  }
  return true;
}

ZString ZUriParts::Recompose(const ZUriParts& parts) {
  ZString out;
  if (!parts.scheme.IsEmpty()) {
    out.Append(parts.scheme);
    out.AppendChar(':');
  }
  if (parts.hasAuthority) {
    out.AppendCStr("//");
    out.Append(parts.authority);
  }
  out.Append(parts.path);
  if (parts.hasQuery) {
    out.AppendChar('?');
    out.Append(parts.query);
  }
  if (parts.hasFragment) {
    out.AppendChar('#');
    out.Append(parts.fragment);
  }
  return out;
}

ZString RemoveDotSegments(const char* path) {
  ZString out;
  if (path == nullptr) return out;
  const char* p = path;
  int n = strlen(path);
  // Each turn consumes at least one byte or leaves the loop. "/a/b/../c" moves "/a" and "/b" to
  // out, "/../" cuts out back to "/a", and the remaining "/c" gives "/a/c".
  while (n > 0) {
    if (StartsWith(p, n, "../")) {
      p += 3, n -= 3;
    } else if (StartsWith(p, n, "./")) {
      p += 2, n -= 2;
    } else if (StartsWith(p, n, "/./")) {
      // Only two of the three matched bytes are dropped: the second '/' has to stay as the start
      // of the next segment.
      p += 2, n -= 2;
    } else if (StartsWith(p, n, "/../")) {
      CutLastSegment(&out);
      p += 3, n -= 3;
    } else if (Equals(p, n, "/..")) {
      CutLastSegment(&out);
      // The '/' is put back so that the result still names a directory: "/a/b/.." gives "/a/".
      out.AppendChar('/');
      break;
    } else if (Equals(p, n, "/.")) {
      out.AppendChar('/');
      break;
    } else if (Equals(p, n, "..") || Equals(p, n, ".")) {
      break;
    } else {
      int len = (*p == '/') ? 1 : 0;
      while (len < n && p[len] != '/') len++;
      out.AppendN(p, len);
      p += len, n -= len;
    }
  }
  return out;
}

ZString ResolveUriReference(const char* base, const char* reference) {
  if (reference == nullptr) return ZString(base);
  if (base == nullptr) return ZString(reference);
  ZUriParts b;
  ZUriParts r;
  ZUriParts::Split(base, &b);
  ZUriParts::Split(reference, &r);
  ZUriParts t;
  if (!r.scheme.IsEmpty()) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    t.hasAuthority = r.hasAuthority;
    t.path = RemoveDotSegments(r.path.Data());
    t.query = r.query;
    t.hasQuery = r.hasQuery;
  } else {
    if (r.hasAuthority) {
      t.authority = r.authority;
      t.hasAuthority = true;
      t.path = RemoveDotSegments(r.path.Data());
      t.query = r.query;
      t.hasQuery = r.hasQuery;
    } else {
      // An empty reference path keeps the base path as it stands, and the base query too unless
      // the reference brings its own: "?x" against "/a?y" gives "/a?x".
      if (r.path.IsEmpty()) {
        t.path = b.path;
        if (r.hasQuery) {
          t.query = r.query;
          t.hasQuery = true;
        } else {
          t.query = b.query;
          t.hasQuery = b.hasQuery;
        }
      } else {
        if (r.path.At(0) == '/') {
          t.path = RemoveDotSegments(r.path.Data());
        } else {
          // Merge (section 5.2.3): the base path up to its last '/'.
          ZString merged;
          if (b.hasAuthority && b.path.IsEmpty()) {
            merged.AppendChar('/');
          } else {
            // Base path "/a/b" with reference "c" merges to "/a/c". Without any '/' in the base
            // path, merged stays empty and the reference path stands alone.
            int slash = b.path.ReverseFind('/');
            if (slash >= 0) merged = b.path.Left(slash + 1);
          }
          merged.Append(r.path);
          t.path = RemoveDotSegments(merged.Data());
        }
        t.query = r.query;
        t.hasQuery = r.hasQuery;
      }
      t.authority = b.authority;
      t.hasAuthority = b.hasAuthority;
    }
    t.scheme = b.scheme;
  }
  // The fragment comes from the reference in every case; that of the base is dropped.
  t.fragment = r.fragment;
  t.hasFragment = r.hasFragment;
  return ZUriParts::Recompose(t);
}

}  // namespace zulvar
