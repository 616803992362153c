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

// One known coding undone into *out, with the decoder's status; false for a
// name outside the list. A decoder's empty result is a success only when its
// status says so: the valid coding of an empty body holds nothing, and so
// does a failed decode. An empty value stays empty under every coding.
bool UndoCoding(const Name& n, const ZByteArray& in, int64_t maxOutput, ZByteArray* out, ZDecodeStatus* status) {
  bool gzip = TokenEqualsNoCase(n.text, n.length, "gzip") || TokenEqualsNoCase(n.text, n.length, "x-gzip");
  bool deflate = TokenEqualsNoCase(n.text, n.length, "deflate");
  bool br = TokenEqualsNoCase(n.text, n.length, "br");
  bool zstd = TokenEqualsNoCase(n.text, n.length, "zstd");
  if (!gzip && !deflate && !br && !zstd) return false;
  *status = ZDecodeStatus::kDone;
  if (in.Size() == 0) {
    *out = in;
  } else if (gzip) {
    *out = Gunzip(in, maxOutput, status);
  } else if (deflate) {
    *out = ZlibInflate(in, maxOutput, status);
    if (*status != ZDecodeStatus::kDone) {
      // Servers send raw DEFLATE under this name too. The reason kept is
      // the limit when either reading reached it.
      ZDecodeStatus raw = ZDecodeStatus::kDamaged;
      *out = InflateRaw(in, maxOutput, &raw);
      if (raw != ZDecodeStatus::kDamaged) *status = raw;
    }
  } else if (br) {
    *out = BrotliDecode(in, maxOutput, status);
  } else {
    *out = ZstdDecompress(in, maxOutput, status);
  }
  return true;
}

}  // namespace

ZByteArray DecodeContentEncoding(const ZString& codings, const ZByteArray& body, int64_t maxOutput, bool* ok,
                                 ZContentDecodeFault* fault) {
  if (ok) *ok = false;
  if (fault) *fault = ZContentDecodeFault();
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
  for (int i = count - 1; i >= 0; i--) {
    const Name& n = names[i];
    if (TokenEqualsNoCase(n.text, n.length, "identity")) continue;
    ZDecodeStatus status = ZDecodeStatus::kDone;
    ZByteArray out;
    if (!UndoCoding(n, work, maxOutput, &out, &status)) {
      if (fault) {
        fault->kind = ZContentDecodeFault::kUnknownCoding;
        fault->coding = ZString(n.text, n.length);
      }
      return work;
    }
    if (status != ZDecodeStatus::kDone) {
      if (fault) {
        fault->kind = status == ZDecodeStatus::kOverCap ? ZContentDecodeFault::kOverLimit
                                                        : ZContentDecodeFault::kDamaged;
        fault->coding = ZString(n.text, n.length);
      }
      // The working value stays what the earlier stages produced.
      return work;
    }
    work = out;
  }
  if (ok) *ok = count > 0;
  return work;
}

}  // namespace zulvar
