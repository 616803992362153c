// The analytics engines reached over HTTP.
//
// ZClickHouse sends SQL in the query string ("/?query=...&database=...") and
// inserts with the data as the request body; only status 200 counts, and a
// failure carries the server's own error text ("HTTP 400: Code: 62. ...").
// A query that fails after its first rows went out has already sent 200, and
// the server can only end the body with the exception, which no reader can
// tell from a row that holds such a text. So the server is asked to hold
// the whole result before it answers (wait_end_of_query): a failure at any
// point then comes with its error status, and only the server's own
// failure fails. It holds the first 1 MiB in memory and the rest in a
// temporary file, so a login whose profile caps a query's memory reads
// what it reads with curl in the one request (an in-memory buffer of a
// reply's whole size is counted against that cap and was refused by it).
// A held result must not cost the server without bound, nor outlive the
// client: it may hold 128 MiB of result blocks, 8 times the most a reply
// may have (as text such a result is, but for blocks of zeros, past a
// reply's cap too; the server then stops it with its own refusal, code
// 396, instead of writing out gigabytes), and run a second past the
// request's deadline, by which the client has given up (a held query
// writes nothing to the connection, so it would not notice it closed).
// A login that may change no setting (readonly=1) is refused those bounds
// before anything runs; a read is then sent once more within what is left
// of the same deadline, asking the server to keep the result in memory up
// to a reply's size (a failure within it gets its status; a longer result
// is too large here). A memory cap of such a login may refuse that buffer:
// the read is then held as above, without the bounds (the login's own
// limits bound it), in a third send within the same deadline. A statement
// that may write is never sent twice.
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
  // GET of the query path with HoldParams (and, for a read whose login may
  // not change the bounds' settings, once more with kBufferParam and, when
  // its memory cap refuses that, with kReadOnlyHoldParam, within the same
  // deadline). Status 200: the body; otherwise "" with
  // "HTTP %d[: body]".
  ZString Query(const ZString& sql);
  // POST of the query path with the data as the body; true on status 200.
  bool InsertWithData(const ZString& sql, const ZByteArray& data, const char* contentType);

  // What Query appends for a request deadline of deadlineMs:
  // kHoldParam and max_execution_time, the deadline's whole seconds
  // rounded up, plus one.
  static ZString HoldParams(int deadlineMs);
  static constexpr const char* kHoldParam =
      "&wait_end_of_query=1&buffer_size=1048576&max_result_bytes=134217728&result_overflow_mode=throw";
  // The fallback's buffering request: ZHttpLite's reply cap, in a parameter
  // the server's HTTP interface reads (no setting, so read-only logins may
  // send it).
  static constexpr const char* kBufferParam = "&buffer_size=16777216";
  // The hold without the bounds' settings, for a read-only login whose
  // memory cap refused kBufferParam.
  static constexpr const char* kReadOnlyHoldParam = "&wait_end_of_query=1&buffer_size=1048576";
  static_assert(ZHttpLite::kMaxResponseBytes == 16777216, "the buffer covers every reply that can be read");
  // Whether a refusal is the server's read-only mode refusing one of the
  // bounds' settings (code 164 naming max_result_bytes,
  // result_overflow_mode or max_execution_time): it came before the
  // statement ran.
  static bool BoundsRefused(const ZHttpLiteResponse& response);
  // Whether a refusal is the login's memory cap (code 241).
  static bool MemoryLimitRefusal(const ZHttpLiteResponse& response);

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
