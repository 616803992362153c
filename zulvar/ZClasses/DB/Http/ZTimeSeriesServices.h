// The time-series stores reached over HTTP: ZInfluxDB (InfluxQL over the 1.x
// API or Flux over the 2.x API, line-protocol writes), ZPrometheus (the query
// API), ZTDengine (the REST SQL endpoint and its line and telnet write
// adapters) and ZOpenTSDB (the JSON API). Replies are returned as they came;
// refused names send nothing. A refused status is explained with the
// server's own text where its body gives one ("HTTP 400: <error>"); the
// failures a service reports inside a 2xx body are read by the static
// decoders, which look at a body without changing the client.
#pragma once

#include <cstdint>

#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

class ZInfluxDB : public ZRestClient {
 public:
  // More lines than this in one write are refused without a request.
  static constexpr int32_t kMaxWriteLines = 100000;

  ~ZInfluxDB();
  // 1.x API: database, and Basic authorization when the user is not empty.
  // Replaces every extra header line; the caller's password copy is wiped.
  void UseV1(const ZString& db, const ZString& user, ZString password);
  // 2.x API: organisation and bucket, "Authorization: Token <token>" when the
  // token is not empty. Replaces every extra header line; the token is wiped.
  void UseV2(const ZString& org, const ZString& bucket, ZString token);
  int32_t ApiVersion() const { return apiVersion_; }

  // Status 200: the body; otherwise "" with "query HTTP %d" and the
  // server's explanation.
  ZString Query(const ZString& query);
  // The lines joined by "\n"; status 200 or 204: true; otherwise false with
  // "write HTTP %d[: body]". Count 0 is true without a request.
  bool Write(const ZString* lines, int32_t count);

  // Whether a 200 query reply says a statement failed, and why: a 1.x JSON
  // reply with a top-level "error" or one in an element of "results" (the
  // first such), or a 2.x annotated CSV holding an error table (a header row
  // ",error,reference" that is not inside a quoted field, its first row's
  // error text).
  static bool ReplyFailed(const ZString& body, ZString* why);

 private:
  int32_t apiVersion_ = 2;
  ZString db_;
  ZString user_;
  ZString password_;
  ZString org_;
  ZString bucket_;
  ZString token_;
};

// Only status 200 counts.
class ZPrometheus : public ZRestClient {
 public:
  ZString Labels() { return Get(ZString("/api/v1/labels")); }
  ZString LabelValues(const ZString& labelName);
  // An empty time sends no "&time=".
  ZString InstantQuery(const ZString& promql, const ZString& time);
  ZString Series(const ZString& matcher);

 private:
  ZString Get(const ZString& path);
};

class ZTDengine : public ZRestClient {
 public:
  // POST /rest/sql[/<db>].
  ZString Query(const ZString& sql, const ZString& db);
  ZString WriteLine(const ZString& db, const ZString& lines, const ZString& precision);
  ZString WriteTelnet(const ZString& db, const ZString& lines);

  // Whether a 2xx reply says the request failed: a JSON object with a
  // non-zero "code" or "status" "error" (why: "desc", else "message", else
  // "code <n>").
  static bool ReplyFailed(const ZString& body, ZString* why);

 private:
  // 2xx: the last error cleared and the body; otherwise "" with "HTTP %d".
  ZString Post(const ZString& path, const ZString& text);
};

// Any 2xx counts.
class ZOpenTSDB : public ZRestClient {
 public:
  ZString Put(const ZString& json) { return Post(ZString("/api/put?details"), json); }
  ZString Query(const ZString& json) { return Post(ZString("/api/query"), json); }
  ZString Suggest(const ZString& type, const ZString& prefix, int max);
  ZString Version() { return Get(ZString("/api/version")); }

 private:
  ZString Get(const ZString& path);
  ZString Post(const ZString& path, const ZString& json);
};

}  // namespace zulvar
