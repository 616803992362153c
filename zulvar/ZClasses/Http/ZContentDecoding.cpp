// Content-Encoding lists the codings in the order they were applied, so they
// are undone from the last listed to the first.
#include "ZClasses/Compress/ZBrotli.h"
#include "ZClasses/Compress/ZInflate.h"
#include "ZClasses/Compress/ZZstd.h"
#include "ZClasses/Http/ZContentDecoding.h"
#include "ZClasses/Http/ZHttpText.h"

namespace zulvar {

namespace {

// More names than this in one header are ignored: the cap bounds the work a
// server can ask for.
constexpr int kMaxCodings = 16;

struct Name {
  const char* text;
  int length;
};

}  // namespace

ZByteArray DecodeContentEncoding(const ZString& codings, const ZByteArray& body, int64_t maxOutput, bool* ok) {
  if (ok) *ok = false;
  if (codings.IsEmpty()) return body;
  Name names[kMaxCodings];
  int count = 0;
  const char* p = codings.Data();
  int length = codings.Length();
  int pos = 0;
  while (count < kMaxCodings) {
    while (pos < length && (p[pos] == ' ' || p[pos] == '\t' || p[pos] == ',')) pos++;
    if (pos >= length) break;
    int end = pos;
    while (end < length && p[end] != ',') end++;
    int cut = end;
    while (cut > pos && (p[cut - 1] == ' ' || p[cut - 1] == '\t')) cut--;
    if (cut > pos) names[count++] = Name{p + pos, cut - pos};
    pos = end;
  }
  ZByteArray work = body;
  bool allGood = true;
  for (int i = count - 1; i >= 0 && allGood; i--) {
    const Name& n = names[i];
    if (TokenEqualsNoCase(n.text, n.length, "identity")) continue;
    ZByteArray out;
    if (TokenEqualsNoCase(n.text, n.length, "gzip") || TokenEqualsNoCase(n.text, n.length, "x-gzip")) {
      out = Gunzip(work, maxOutput);
    } else if (TokenEqualsNoCase(n.text, n.length, "deflate")) {
      out = ZlibInflate(work, maxOutput);
      if (out.Size() == 0) out = InflateRaw(work, maxOutput);
    } else if (TokenEqualsNoCase(n.text, n.length, "br")) {
      out = BrotliDecode(work, maxOutput);
    } else if (TokenEqualsNoCase(n.text, n.length, "zstd")) {
      out = ZstdDecompress(work, maxOutput);
    } else {
      allGood = false;
      break;
    }
    if (out.Size() == 0 && work.Size() != 0) {
      allGood = false;
      break;
    }
    work = out;
  }
  if (ok) *ok = count > 0 && allGood;
  return work;
}

}  // namespace zulvar
