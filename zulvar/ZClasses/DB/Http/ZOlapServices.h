// The analytics engines reached over HTTP.
//
// ZClickHouse sends SQL in the query string ("/?query=...&database=...") and
// inserts with the data as the request body; only status 200 counts, and a
// failure carries the server's own error text ("HTTP 400: Code: 62. ...").
// A read is the plain GET a login's own HTTP client sends, and only that:
// any setting added to it (a result bound, a time limit, holding the whole
// result) would change what the server answers that login, and a login
// that may change no setting is refused before anything runs. So the
// server streams the result as it makes it, and a reply past ZHttpLite's
// cap ends the read there: the connection is dropped and the server,
// failing to write the rest, cancels the query, having held nothing for it.
// A query that fails after its first rows went out has already sent 200:
// the server then ends the body with its exception, which LateFailure tells
// from a row that holds the same text by where it stands.
// ZDruid posts Druid SQL and native JSON queries and reads the datasource,
// task and status endpoints. ZPresto speaks the Presto/Trino statement
// protocol: a statement is posted once and its further pages are fetched by
// following the "nextUri" of each reply, only ever on the connection's own
// origin (so the Authorization header never reaches another server) and at
// most kMaxPolls times per client object.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

class ZClickHouse : public ZRestClient {
 public:
  // Basic authorization only for a non-empty user; the password is wiped in
  // every case.
  void SetBasicAuth(const ZString& user, ZString password);
  // Sent with every statement when not empty.
  void SetDatabase(const ZString& database) { database_ = database; }
  // "/?query=" + encoded SQL [+ "&database=" + encoded database].
  ZString BuildQueryPath(const ZString& sql) const;
  // GET of the query path. Status 200: the body; otherwise "" with
  // "HTTP %d[: body]".
  ZString Query(const ZString& sql);
  // POST of the query path with the data as the body; true on status 200.
  bool InsertWithData(const ZString& sql, const ZByteArray& data, const char* contentType);

  // The server keeps a reply's first kServerFirstSend bytes before it sends
  // anything, so a failure among them still gets its error status; only
  // past them was 200 already sent (measured on 18.16: a failure after
  // 1,048,576 bytes of rows is a 500, after 1,048,577 a 200 and the rows).
  static constexpr int32_t kServerFirstSend = 1048576;
  // Whether a 200 body is rows the server cut off with its exception, and
  // why (the exception as ServerText). The server writes it as the body's
  // last line, straight after the last complete row (a line feed, or the
  // closing bracket of a JSON or Values row), past kServerFirstSend bytes,
  // in its own form: "Code: N, e.displayText() = DB::Exception: ...,
  // e.what() = DB::Exception" (18.x) or "Code: N. DB::Exception: ..."
  // (later servers), then a line feed. The same text held in a column
  // follows a field separator or a quote, or ends short of the body's end,
  // and in a shorter body would have come with an error status: it is a
  // row. Nothing tells apart a one-column TSV result past that size whose
  // last value is exactly such a line: it reads as the failure it looks
  // like. Only the body's last kLastLineMax bytes are looked at.
  static constexpr int32_t kLastLineMax = 65536;
  static bool LateFailure(const ZString& body, ZString* why);

 private:
  // Status 200 exactly; otherwise the detailed status text.
  bool Accept(const ZHttpLiteResponse& response);

  ZString database_;
};

// Every Druid request takes any 2xx and clears the last error; a refusal
// says "HTTP %d" and the server's explanation ("errorMessage", "error").
class ZDruid : public ZRestClient {
 public:
  // POST /druid/v2/sql with {"query":"<escaped SQL>"}.
  ZString SqlQuery(const ZString& sql);
  ZString NativeQuery(const ZString& json) { return Post(ZString("/druid/v2"), json); }
  ZString ListDatasources() { return Get(ZString("/druid/v2/datasources")); }
  ZString ListTasks() { return Get(ZString("/druid/indexer/v1/tasks")); }
  ZString Status() { return Get(ZString("/status")); }

 private:
  ZString Get(const ZString& path);
  ZString Post(const ZString& path, const ZString& json);
};

class ZPresto : public ZRestClient {
 public:
  // Polls 1..kMaxPolls are sent; later ones are refused without a request.
  static constexpr int32_t kMaxPolls = 10000;

  // Also makes host and port the origin every nextUri must name.
  bool Connect(const ZString& host, int port, int timeoutMs);
  void SetUser(const ZString& name) { user_ = name; }
  void SetCatalog(const ZString& name) { catalog_ = name; }
  void SetSchema(const ZString& name) { schema_ = name; }

  // POST /v1/statement: the first reply (with "nextUri" while the query runs).
  ZString Query(const ZString& sql);
  // GET of a nextUri of an earlier reply.
  ZString Next(const ZString& nextUri);
  // DELETE of a nextUri: the query is cancelled.
  bool Cancel(const ZString& nextUri);
  int32_t PollCount() const { return polls_; }

  // Whether a statement reply (2xx) says the query failed: an "error"
  // object (why: its "message", else its "errorName") or "stats"."state"
  // "FAILED" (why: "FAILED" when no error says more).
  static bool ReplyFailed(const ZString& body, ZString* why);

  // The request path of a nextUri when it is safe to follow on a connection
  // to originHost:originPort: a path of its own ("/...") or an http:// or
  // https:// URL naming exactly that host (bytewise) and port, in both cases
  // without a "." or ".." segment before the query. An empty origin host
  // skips the host and port comparison.
  static bool ResolveSameOrigin(const ZString& uri, const ZString& originHost, uint16_t originPort,
                                ZString* path);
  // Whether a "/"-separated segment before the first "?" is "." or "..".
  static bool HasDotSegment(const ZString& path);

 private:
  // ResolveSameOrigin against this client's origin; with no origin
  // recorded, a path only.
  bool ResolveOwn(const ZString& uri, ZString* path) const;
  void SetSessionHeaders();
  // 200..299: the last error cleared, the body, ok set; otherwise "HTTP %d"
  // and the server's explanation.
  ZString Exchange(const char* method, const ZString& path, const ZString& body, bool* ok);

  ZString originHost_;
  uint16_t originPort_ = 0;
  int32_t polls_ = 0;
  ZString user_;
  ZString catalog_;
  ZString schema_;
  bool trino_ = true;  // header prefix "X-Trino-" (set) or "X-Presto-"
};

}  // namespace zulvar
