// The time-series stores reached over HTTP: ZInfluxDB (InfluxQL over the 1.x
// API or Flux over the 2.x API, line-protocol writes), ZPrometheus (the query
// API), ZTDengine (the REST SQL endpoint and its line and telnet write
// adapters) and ZOpenTSDB (the JSON API). Replies are returned as they came;
// refused names send nothing.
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

  // Status 200: the body; otherwise "" with "query HTTP %d".
  ZString Query(const ZString& query);
  // The lines joined by "\n"; status 200 or 204: true; otherwise false with
  // "write HTTP %d[: body]". Count 0 is true without a request.
  bool Write(const ZString* lines, int32_t count);

 private:
  int32_t apiVersion_ = 2;
  ZString db_;
  ZString user_;
  ZString password_;
  ZString org_;
  ZString bucket_;
  ZString token_;
};

class ZPrometheus : public ZRestClient {
 public:
  ZString Labels() { return GetStatus200(ZString("/api/v1/labels")); }
  ZString LabelValues(const ZString& labelName);
  // An empty time sends no "&time=".
  ZString InstantQuery(const ZString& promql, const ZString& time);
  ZString Series(const ZString& matcher);
};

class ZTDengine : public ZRestClient {
 public:
  // POST /rest/sql[/<db>].
  ZString Query(const ZString& sql, const ZString& db);
  ZString WriteLine(const ZString& db, const ZString& lines, const ZString& precision);
  ZString WriteTelnet(const ZString& db, const ZString& lines);

 private:
  // 2xx: the last error cleared and the body; otherwise "" with "HTTP %d".
  ZString Post(const ZString& path, const ZString& text);
};

class ZOpenTSDB : public ZRestClient {
 public:
  ZString Put(const ZString& json) { return PostJsonChecked(ZString("/api/put?details"), json); }
  ZString Query(const ZString& json) { return PostJsonChecked(ZString("/api/query"), json); }
  ZString Suggest(const ZString& type, const ZString& prefix, int max);
  ZString Version() { return GetChecked(ZString("/api/version")); }
};

}  // namespace zulvar
