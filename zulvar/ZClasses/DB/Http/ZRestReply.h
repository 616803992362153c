// What the HTTP database clients read out of a reply body to say why a
// request failed: the server's own error text, quoted in a last-error text or
// a summary, and the JSON tree of a body a client inspects. Bodies are
// untrusted: every text taken from one is cut to kServerTextCap bytes, and a
// body is parsed only below kMaxParsedBody bytes.
#pragma once

#include <cstddef>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Json/ZJson.h"

namespace zulvar {

class ZRestClient;

// The most bytes of a server's text quoted anywhere.
constexpr int kServerTextCap = 1024;
// Larger bodies are not parsed as JSON (the transport's own response cap).
constexpr size_t kMaxParsedBody = 16777216;

// One line of a server's text: control bytes (line feeds among them) become
// spaces, each ill-formed UTF-8 stretch one '?', spaces at both ends go, and
// the text is cut to at most kServerTextCap bytes on a character boundary.
ZString ServerText(const char* bytes, size_t length);
// ServerText of a JSON string cell; "" for any other cell.
ZString JsonCellText(const ZJson* cell);
// Whether a JSON string cell holds exactly the bytes of text.
bool JsonCellIs(const ZJson* cell, const char* text);

// A reply body as a JSON tree, freed with the object. Root() is null unless
// the body is shorter than kMaxParsedBody, holds no NUL byte and parses.
class ZReplyJson {
 public:
  explicit ZReplyJson(const ZString& body);
  ~ZReplyJson();
  ZReplyJson(const ZReplyJson&) = delete;
  ZReplyJson& operator=(const ZReplyJson&) = delete;
  const ZJson* Root() const { return parsed_ ? &root_ : nullptr; }

 private:
  ZJson root_;
  bool parsed_ = false;
};

// Whether the body holds these bytes (a cheap look before a parse).
bool BodyContains(const ZString& body, const char* bytes);

// The server's explanation in an error body, as ServerText; "" when it gives
// none. A JSON object is searched in this order: "errorMessage"; "error" as
// a string, or as an object its "reason" then "message"; "message"; "desc";
// the first element of "errors" with its "error", "reason" or "message". Any
// other JSON gives "". A body that is not JSON is the text itself, except an
// HTML page (starting with '<'), which gives "".
ZString ServerErrorText(const ZString& body);

// "HTTP %d", after "name: " when name is not null, then ": " and the
// server's explanation when the body gives one.
ZString StatusWithServerText(const char* name, int status, const ZByteArray& body);

// One request whose failed status is explained with the server's text. Any
// 2xx passes, or only 200 with only200; clearError empties the last error on
// success. Returns the body (ok set) or "" with the last error set to the
// transport's text or StatusWithServerText(nullptr, ...).
ZString RequestWithServerText(ZRestClient* client, const char* method, const ZString& path, const ZString& body,
                              const char* contentType, bool only200, bool clearError, bool* ok = nullptr);

}  // namespace zulvar
