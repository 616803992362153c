/*
 * Finds the words in a reply body that explain a failed request and joins them to the status.
 * RequestWithServerText sends through the client, and for a refused status StatusWithServerText
 * asks ServerErrorText, which parses the body with ZReplyJson and searches the tree. Each quoted
 * text passes through ServerText, which flattens and caps it. Cells point into the tree, so the
 * ZReplyJson must outlive every use of them, while the returned texts are separate ZStrings.
 */
#include "ZClasses/DB/Http/ZRestReply.h"

#include <cstdint>
#include <initializer_list>

#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/DB/Http/ZRestClient.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

ZString ServerText(const char* bytes, size_t length) {
  ZString out;
  if (!bytes) return out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  size_t i = 0;
  bool space = true;  // nothing yet: leading blanks are dropped
  // The cap is tested before each step. The one-byte appends can therefore only just reach it, and
  // longer characters get their own test below.
  while (i < length && out.Length() < kServerTextCap) {
    uint8_t b = p[i];
    if (b <= 0x20 || b == 0x7F) {
      // A run of blanks and control bytes is one space: a multi-line text
      // stays readable on one line.
      if (!space) out.AppendChar(' ');
      // While this is set, further blanks add nothing: "a\r\n\tb" becomes "a b".
      space = true;
      i++;
      continue;
    }
    space = false;
    if (b < 0x80) {
      out.AppendChar(static_cast<char>(b));
      i++;
      continue;
    }
    size_t left = length - i;
    // The window is four bytes, the longest UTF-8 sequence, or fewer near the end, so a character
    // cut off by the end is not read past it.
    int n = Utf8SequenceLength(p + i, left > 4 ? 4u : static_cast<unsigned>(left));
    if (n == 0) {
      uint32_t cp;
      out.AppendChar('?');
      // Only the number of bytes consumed matters here, and cp is discarded. The loop relies on
      // that number being at least 1 to move on.
      i += static_cast<size_t>(DecodeUtf8Lenient(p + i, left > 4 ? 4u : static_cast<unsigned>(left), &cp));
      continue;
    }
    // A character is taken whole or not at all: at 1023 bytes a two-byte character would make
    // 1025, so the text ends at 1023.
    if (out.Length() + n > kServerTextCap) break;
    out.AppendN(bytes + i, n);
    i += static_cast<size_t>(n);
  }
  // A run of blanks at the end has left one space behind.
  out.TrimRight();
  return out;
}

ZString JsonCellText(const ZJson* cell) {
  if (ZJson::Type(cell) != ZJson::kString) return ZString();
  return ServerText(ZJson::String(cell), ZJson::StringLength(cell));
}

bool JsonCellIs(const ZJson* cell, const char* text) {
  if (ZJson::Type(cell) != ZJson::kString) return false;
  size_t n = static_cast<size_t>(ZStrLen(text));
  // Equal lengths keep the loop inside both texts and stop a cell with a NUL after "ok" from
  // matching "ok".
  if (ZJson::StringLength(cell) != n) return false;
  const char* s = ZJson::String(cell);
  for (size_t i = 0; i < n; i++) {
    if (s[i] != text[i]) return false;
  }
  return true;
}

ZReplyJson::ZReplyJson(const ZString& body) {
  size_t n = static_cast<size_t>(body.Length());
  // Returning early leaves parsed_ false, so Root() is null and the destructor frees nothing.
  if (n == 0 || n >= kMaxParsedBody) return;
  // The parser reads a NUL-terminated text: a body holding a NUL byte would
  // be read only up to it.
  if (static_cast<size_t>(ZStrLen(body.Data())) != n) return;
  parsed_ = ZJson::Parse(&root_, body.Data()) == ZJson::kOk;
}

ZReplyJson::~ZReplyJson() {
  if (parsed_) ZJson::Free(&root_);
}

bool BodyContains(const ZString& body, const char* bytes) {
  int n = ZStrLen(bytes);
  if (n == 0) return true;
  const char* p = body.Data();
  // The last start at which the bytes still fit. For 5 bytes in a body of 3 it is -2, and the loop
  // does not run.
  int limit = body.Length() - n;
  for (int i = 0; i <= limit; i++) {
    if (p[i] != bytes[0]) continue;
    int k = 1;
    while (k < n && p[i + k] == bytes[k]) k++;
    if (k == n) return true;
  }
  return false;
}

namespace {

// The first of the keys whose value is a non-empty string.
ZString FirstText(const ZJson* object, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority. A key with a blank text or a value that is not a
  // string is passed over.
  for (const char* key : keys) {
    ZString text = JsonCellText(ZJson::Find(object, key));
    if (!text.IsEmpty()) return text;
  }
  return ZString();
}

// An element of an error list: a text, or an object naming the error.
ZString ElementText(const ZJson* element) {
  if (ZJson::Type(element) == ZJson::kString) return JsonCellText(element);
  return FirstText(element, {"error", "reason", "message"});
}

// Each source is tested for an empty text, not for its presence, so {"error": {}, "message": "x"}
// still gives "x". An "error" that is an array counts through its first element.
ZString ObjectErrorText(const ZJson* object) {
  ZString text = JsonCellText(ZJson::Find(object, "errorMessage"));
  if (!text.IsEmpty()) return text;
  const ZJson* error = ZJson::Find(object, "error");
  if (ZJson::Type(error) == ZJson::kString) text = JsonCellText(error);
  else if (ZJson::Type(error) == ZJson::kObject) text = FirstText(error, {"reason", "message"});
  else if (ZJson::Type(error) == ZJson::kArray) text = ElementText(ZJson::ArrayAt(error, 0));
  if (!text.IsEmpty()) return text;
  text = FirstText(object, {"message", "desc"});
  if (!text.IsEmpty()) return text;
  return ElementText(ZJson::ArrayAt(ZJson::Find(object, "errors"), 0));
}

}  // namespace

ZString ServerErrorText(const ZString& body) {
  const char* p = body.Data();
  int n = body.Length();
  int i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) i++;
  // Leading blanks are skipped only to find the byte that decides the kind of body. The later
  // calls still get the body from its start.
  if (i == n || p[i] == '<') return ZString();
  if (p[i] == '{' || p[i] == '[') {
    ZReplyJson json(body);
    // A cut or broken JSON body is still the server's words.
    if (!json.Root()) return ServerText(p, static_cast<size_t>(n));
    return ObjectErrorText(json.Root());
  }
  return ServerText(p, static_cast<size_t>(n));
}

ZString StatusWithServerText(const char* name, int status, const ZByteArray& body) {
  char head[96];
  if (name) snprintf(head, sizeof head, "%s: HTTP %d", name, status);
  else snprintf(head, sizeof head, "HTTP %d", status);
  ZString out(head);
  if (body.Size() == 0) return out;
  ZString why = ServerErrorText(body.ToString());
  if (!why.IsEmpty()) {
    out.AppendCStr(": ");
    out.Append(why);
  }
  return out;
}

ZString RequestWithServerText(ZRestClient* client, const char* method, const ZString& path, const ZString& body,
                              const char* contentType, bool only200, bool clearError, bool* ok) {
  // Set first, so that each early return reports a failure. Callers that pass no ok must tell from
  // the last error.
  if (ok) *ok = false;
  ZHttpLiteResponse response;
  if (!client->Send(method, path, body, contentType, &response)) return ZString();
  if (only200 ? response.status != 200 : response.status < 200 || response.status > 299) {
    client->SetLastError(StatusWithServerText(nullptr, response.status, response.body));
    return ZString();
  }
  if (clearError) client->SetLastError(ZString());
  if (ok) *ok = true;
  return ZRestClient::BodyText(response);
}

}  // namespace zulvar
