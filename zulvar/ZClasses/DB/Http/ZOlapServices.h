// The analytics engines reached over HTTP.
//
// ZClickHouse sends SQL in the query string ("/?query=...&database=...") and
// inserts with the data as the request body; only status 200 counts, and a
// failure carries the server's own error text ("HTTP 400: Code: 62. ...").
// A query that fails after its first rows went out has already sent 200, and
// the server can only end the body with the exception, which no reader can
// tell from a row that holds such a text. So the server is asked to keep the
// result until it has as many bytes as a reply may have: a failure within
// them still gets its error status, and a longer result fails here as too
// large anyway. The server counts that buffer against the login's memory
// limit, though, so a login whose profile caps a query's memory may be
// refused a result it can read. A read refused so (and only a statement
// that cannot write, so sending it again changes nothing) is sent once
// more with a 1 MiB buffer: a failure within it still gets its status;
// past it the server streams the rows (as it does for its own client, so
// a huge result costs it nothing but the rows read) and can only append
// the exception to them. There a body whose end holds the server's
// exception form reads as the failure: a last row of exactly that form
// would read so too, the safe side of a text no reader can tell. (Holding the whole result in the server's temporary file
// instead would keep the status, but would have it write out a result of
// any size before anything is read.)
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
  // GET of the query path with kBufferParam (and, for a read whose buffer
  // the server's memory limit refused, once more with kSmallBufferParam).
  // Status 200: the body; otherwise "" with "HTTP %d[: body]" (a streamed
  // reply that ends in an exception: "HTTP 200: " and the exception).
  ZString Query(const ZString& sql);
  // POST of the query path with the data as the body; true on status 200.
  bool InsertWithData(const ZString& sql, const ZByteArray& data, const char* contentType);

  // Query's buffering request: ZHttpLite's reply cap, in the parameter the
  // server's HTTP interface reads (no setting, so read-only logins may send
  // it).
  static constexpr const char* kBufferParam = "&buffer_size=16777216";
  static_assert(ZHttpLite::kMaxResponseBytes == 16777216, "the buffer covers every reply that can be read");
  // The second try's buffer.
  static constexpr int32_t kSmallBuffer = 1048576;
  static constexpr const char* kSmallBufferParam = "&buffer_size=1048576";
  // Whether a refusal is the server's memory limit (code 241): the body
  // begins "Code: 241" and no further digit.
  static bool MemoryLimitRefusal(const ZHttpLiteResponse& response);
  // Where the exception the server appended to streamed rows begins: the
  // last "Code: N, e.displayText() = DB::Exception" or "Code: N.
  // DB::Exception" within the body's last 64 KiB; -1 without one.
  static int32_t AppendedException(const ZByteArray& body);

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
