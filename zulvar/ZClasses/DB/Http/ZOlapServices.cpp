/*
 * Builds the HTTP requests of three SQL engines and judges their replies, leaving the reason for a
 * refusal in lastError_. The ClickHouse part puts the statement in the query string and can
 * examine the tail of a 200 body for an exception written after the rows. The Druid part wraps SQL
 * in JSON and shares one GET and one POST helper. The Presto part is stateful: Connect records the
 * origin, Query posts a statement and restarts the poll count, and Next and Cancel follow the
 * reply's URIs after checking them against that origin.
 */
#include "ZClasses/DB/Http/ZOlapServices.h"

#include "ZClasses/DB/Http/ZRestReply.h"

#include <cstring>

namespace zulvar {

// ---- ClickHouse

void ZClickHouse::SetBasicAuth(const ZString& user, ZString password) {
  if (!user.IsEmpty()) transport_.SetBasicAuth(user, password);
  password.Wipe();
}

ZString ZClickHouse::BuildQueryPath(const ZString& sql) const {
  ZString path("/?query=");
  // Encoding keeps an '&' or '#' inside the SQL from ending the parameter early.
  path.Append(EncodeQueryValue(sql));
  if (!database_.IsEmpty()) {
    path.AppendCStr("&database=");
    path.Append(EncodeQueryValue(database_));
  }
  return path;
}

bool ZClickHouse::Accept(const ZHttpLiteResponse& response) {
  if (response.status == 200) return true;
  // The server explains a refusal in its body ("Code: 62. DB::Exception: ..."),
  // as one bounded line.
  lastError_ = StatusWithServerText(nullptr, response.status, response.body);
  return false;
}

ZString ZClickHouse::Query(const ZString& sql) {
  ZHttpLiteResponse response;
  if (!Send("GET", BuildQueryPath(sql), ZString(), nullptr, &response)) return ZString();
  if (!Accept(response)) return ZString();
  // A 200 body is returned as it came, even if it ends in the server's exception; LateFailure is
  // the separate test for that.
  return BodyText(response);
}

namespace {

bool HasAt(const char* p, int32_t at, int32_t end, const char* text) {
  const int32_t len = static_cast<int32_t>(std::strlen(text));
  // The length is compared first, so a match attempt near the end yields false instead of reading
  // past it.
  return end - at >= len && std::memcmp(p + at, text, static_cast<size_t>(len)) == 0;
}

// The index after "Code: " and its 1 to 10 digits at p[at], or -1.
int32_t AfterCode(const char* p, int32_t at, int32_t end) {
  // "Code: 62. DB" at index 0 gives 8, the index of the '.'. With eleven digits the last one stays
  // where the caller expects a separator, so the caller's match fails.
  if (!HasAt(p, at, end, "Code: ")) return -1;
  int32_t i = at + 6;
  const int32_t digits = i;
  while (i < end && i - digits < 10 && p[i] >= '0' && p[i] <= '9') i++;
  return i == digits ? -1 : i;
}

// The last byte of a complete row of a text format: the line feed of the
// line formats (TSV, CSV, Pretty, JSONEachRow, ...), the bracket that
// closes a JSON object or array row or a Values tuple. A column's value
// follows a tab, comma, quote, space, colon or equals sign instead.
bool EndsRow(char c) { return c == '\n' || c == '}' || c == ']' || c == ')'; }

}  // namespace

// Finds the start of the last line by walking back from the end, then tries each 'C' in it that
// directly follows a complete row. In line formats that is the line's first byte; after JSON or
// Values rows it can be in the middle of the line.
bool ZClickHouse::LateFailure(const ZString& body, ZString* why) {
  const char* p = body.Data();
  const int32_t n = body.Length();
  // The size test also guarantees that p[n - 1] exists, so an empty body is handled here.
  if (n <= kServerFirstSend || p[n - 1] != '\n') return false;
  const int32_t end = n - 1;
  // Invariant: floor > 0, as a body past kServerFirstSend is longer than
  // kLastLineMax, so the byte before the last line can always be read.
  static_assert(kServerFirstSend > kLastLineMax, "the last line has a byte before it");
  const int32_t floor = n - kLastLineMax;
  int32_t line = end;
  while (line > floor && p[line - 1] != '\n') line--;
  // The walk stopped at floor without meeting a line feed. A last line of exactly kLastLineMax
  // bytes, its line feed included, still passes.
  if (p[line - 1] != '\n') return false;  // longer than any exception line
  for (int32_t at = line; at < end; at++) {
    // The index equals the number of bytes before the exception: at 1048576 the server could still
    // have sent an error status, so 1048577 is the first position that counts.
    if (p[at] != 'C' || at <= kServerFirstSend || !EndsRow(p[at - 1])) continue;
    const int32_t after = AfterCode(p, at, end);
    if (after < 0) continue;
    static const char kOldWhat[] = ", e.what() = DB::Exception";
    constexpr int32_t kOldWhatLength = sizeof kOldWhat - 1;
    // The older form must also close with its e.what() text at the very end of the line; the later
    // form has no fixed ending to check.
    const bool old = HasAt(p, after, end, ", e.displayText() = DB::Exception: ") &&
                     HasAt(p, end - kOldWhatLength, end, kOldWhat);
    if (!old && !HasAt(p, after, end, ". DB::Exception: ")) continue;
    *why = ServerText(p + at, static_cast<size_t>(end - at));
    return true;
  }
  return false;
}

bool ZClickHouse::InsertWithData(const ZString& sql, const ZByteArray& data, const char* contentType) {
  ZHttpLiteResponse response;
  // The body is raw bytes and goes to the transport directly, so the transport's error text has to
  // be copied here. Empty data is sent without a content type.
  if (!transport_.Request("POST", BuildQueryPath(sql), data, data.Size() > 0 ? contentType : nullptr,
                          &response)) {
    lastError_ = transport_.LastError();
    return false;
  }
  return Accept(response);
}

// ---- Druid

ZString ZDruid::Get(const ZString& path) {
  return RequestWithServerText(this, "GET", path, ZString(), nullptr, false, true);
}

ZString ZDruid::Post(const ZString& path, const ZString& json) {
  return RequestWithServerText(this, "POST", path, json, "application/json", false, true);
}

ZString ZDruid::SqlQuery(const ZString& sql) {
  ZString body("{\"query\":\"");
  // Double quotes are common in SQL identifiers and would end the JSON string if they were not
  // escaped.
  body.Append(EscapeJsonStringPlain(sql));
  body.AppendCStr("\"}");
  return Post(ZString("/druid/v2/sql"), body);
}

// ---- Presto / Trino

namespace {

bool IsDots(const char* p, int n) { return (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'); }

bool StartsWith(const ZString& s, const char* prefix, int n) {
  if (s.Length() <= n) return false;
  for (int i = 0; i < n; i++) {
    if (s.Data()[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool ZPresto::Connect(const ZString& host, int port, int timeoutMs) {
  if (!ZRestClient::Connect(host, port, timeoutMs)) return false;
  // Recorded after a successful connect, so a failed one keeps the earlier origin and poll count.
  originHost_ = host;
  originPort_ = static_cast<uint16_t>(port);
  polls_ = 0;
  return true;
}

bool ZPresto::HasDotSegment(const ZString& path) {
  const char* p = path.Data();
  int n = path.Length();
  int start = 0;
  // Runs one step past the last byte so that a final segment without a trailing '/' is tested too.
  // "/v1/../x" is true; "/v1/...", and "/a?x=/../" whose dots follow the '?', are false.
  for (int i = 0; i <= n; i++) {
    if (i == n || p[i] == '/' || p[i] == '?') {
      if (IsDots(p + start, i - start)) return true;
      if (i < n && p[i] == '?') break;  // the query part is not a path
      start = i + 1;
    }
  }
  return false;
}

bool ZPresto::ResolveSameOrigin(const ZString& uri, const ZString& originHost, uint16_t originPort,
                                ZString* path) {
  const char* p = uri.Data();
  int n = uri.Length();
  if (n == 0) return false;
  for (int i = 0; i < n; i++) {
    // The result becomes part of the request line, which a CR or LF would end early.
    if (p[i] == 0 || p[i] == '\r' || p[i] == '\n') return false;
  }
  int authority;
  uint32_t defaultPort;
  if (StartsWith(uri, "http://", 7)) {
    authority = 7;
    defaultPort = 80;
  } else if (StartsWith(uri, "https://", 8)) {
    authority = 8;
    defaultPort = 443;
  } else {
    if (p[0] != '/' || HasDotSegment(uri)) return false;
    *path = uri;
    return true;
  }
  int slash = authority;
  while (slash < n && p[slash] != '/') slash++;
  if (slash >= n) return false;  // a URL must have a path
  int colon = authority;
  while (colon < slash && p[colon] != ':') colon++;
  uint32_t port = defaultPort;
  if (colon < slash) {
    if (colon + 1 == slash) return false;
    port = 0;
    for (int i = colon + 1; i < slash; i++) {
      // This also refuses "user:pw@h", since what follows the first ':' up to the '/' must be
      // digits throughout.
      if (p[i] < '0' || p[i] > '9') return false;
      port = port * 10 + static_cast<uint32_t>(p[i] - '0');
      // Tested after each digit, so port is at most 655359 before the refusal and cannot overflow,
      // however many digits follow.
      if (port > 65535) return false;
    }
  }
  if (!originHost.IsEmpty()) {
    int hostLen = colon - authority;
    if (hostLen != originHost.Length()) return false;
    for (int i = 0; i < hostLen; i++) {
      if (p[authority + i] != originHost.Data()[i]) return false;
    }
    if (originPort != 0 && port != originPort) return false;
  }
  // Scheme and host are dropped here: the request goes out on the existing connection, and the
  // scheme has served just to pick the default port.
  ZString rest(p + slash, n - slash);
  if (HasDotSegment(rest)) return false;
  *path = rest;
  return true;
}

void ZPresto::SetSessionHeaders() {
  static const char* const kNames[] = {"X-Trino-User",    "X-Presto-User",  "X-Trino-Catalog",
                                       "X-Presto-Catalog", "X-Trino-Schema", "X-Presto-Schema"};
  // Both families are removed by name first, so a value that has since become empty leaves no old
  // header behind, while unrelated headers stay. Query is the one caller, so a changed user,
  // catalog or schema takes effect with the next statement.
  for (const char* name : kNames) transport_.RemoveHeader(ZString(name));
  const char* prefix = trino_ ? "X-Trino-" : "X-Presto-";
  struct Item {
    const char* suffix;
    const ZString* value;
  } items[] = {{"User", &user_}, {"Catalog", &catalog_}, {"Schema", &schema_}};
  for (const Item& item : items) {
    if (item.value->IsEmpty()) continue;
    ZString name(prefix);
    name.AppendCStr(item.suffix);
    transport_.SetHeader(name, *item.value);
  }
}

// Success is reported through ok because an empty body can be a valid reply.
ZString ZPresto::Exchange(const char* method, const ZString& path, const ZString& body, bool* ok) {
  *ok = false;
  ZHttpLiteResponse response;
  if (!Send(method, path, body, "text/plain", &response)) return ZString();
  if (response.status < 200 || response.status > 299) {
    lastError_ = StatusWithServerText(nullptr, response.status, response.body);
    return ZString();
  }
  lastError_ = "";
  *ok = true;
  return BodyText(response);
}

bool ZPresto::ReplyFailed(const ZString& body, ZString* why) {
  // A cheap text search that spares most replies the JSON parse. It may hit on row data, so the
  // parsed fields decide.
  if (!BodyContains(body, "\"error\"") && !BodyContains(body, "FAILED")) return false;
  ZReplyJson json(body);
  const ZJson* error = ZJson::Find(json.Root(), "error");
  const ZJson* state = ZJson::Find(ZJson::Find(json.Root(), "stats"), "state");
  bool failed = JsonCellIs(state, "FAILED");
  // An "error" that is not an object, such as null, is no failure unless the state is FAILED.
  if (ZJson::Type(error) != ZJson::kObject && !failed) return false;
  ZString text = JsonCellText(ZJson::Find(error, "message"));
  if (text.IsEmpty()) text = JsonCellText(ZJson::Find(error, "errorName"));
  *why = text.IsEmpty() ? ZString("FAILED") : text;
  return true;
}

ZString ZPresto::Query(const ZString& sql) {
  if (sql.IsEmpty()) {
    lastError_ = "empty SQL query";
    return ZString();
  }
  // Each non-empty statement gets a fresh allowance of polls; an empty one was refused above and
  // leaves the count alone.
  polls_ = 0;
  SetSessionHeaders();
  bool ok;
  return Exchange("POST", ZString("/v1/statement"), sql, &ok);
}

bool ZPresto::ResolveOwn(const ZString& uri, ZString* path) const {
  // Without an origin (connected through the head's Connect, or not at all)
  // nothing says which host an absolute URI may name: only a path is taken.
  if (originHost_.IsEmpty() && (uri.IsEmpty() || uri.Data()[0] != '/')) return false;
  return ResolveSameOrigin(uri, originHost_, originPort_, path);
}

ZString ZPresto::Next(const ZString& nextUri) {
  ZString path;
  // Resolved before counting, so a refused URI uses up no poll.
  if (!ResolveOwn(nextUri, &path)) {
    lastError_ = "invalid or cross-origin nextUri path";
    return ZString();
  }
  // The count saturates instead of wrapping: refused polls send nothing and
  // can be repeated without end.
  if (polls_ <= kMaxPolls) polls_++;
  // The 10000th call brings the count to 10000 and is sent; the next brings it to 10001 and is
  // refused, and there the count stays.
  if (polls_ > kMaxPolls) {
    lastError_ = "nextUri polling limit exceeded";
    return ZString();
  }
  bool ok;
  // ok is not passed on: an empty lastError_ tells the caller that an empty text was a successful
  // reply.
  return Exchange("GET", path, ZString(), &ok);
}

// Does not touch polls_, so a query can still be cancelled after Next has reached its limit.
bool ZPresto::Cancel(const ZString& nextUri) {
  ZString path;
  if (!ResolveOwn(nextUri, &path)) {
    lastError_ = "invalid or cross-origin cancel path";
    return false;
  }
  bool ok;
  // The reply's body is of no use here; on a refused status the reason is in lastError_.
  Exchange("DELETE", path, ZString(), &ok);
  return ok;
}

}  // namespace zulvar
