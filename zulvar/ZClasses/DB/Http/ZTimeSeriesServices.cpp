#include "ZClasses/DB/Http/ZTimeSeriesServices.h"

#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr char kLineProtocol[] = "text/plain; charset=utf-8";

}  // namespace

// ---- InfluxDB

ZInfluxDB::~ZInfluxDB() {
  password_.Wipe();
  token_.Wipe();
}

void ZInfluxDB::UseV1(const ZString& db, const ZString& user, ZString password) {
  password_.Wipe();
  password_ = ZString(password.Data(), password.Length());
  password.Wipe();
  apiVersion_ = 1;
  db_ = db;
  user_ = user;
  transport_.ClearHeaders();
  if (!user_.IsEmpty()) transport_.SetBasicAuth(user_, ZString(password_.Data(), password_.Length()));
}

void ZInfluxDB::UseV2(const ZString& org, const ZString& bucket, ZString token) {
  token_.Wipe();
  token_ = ZString(token.Data(), token.Length());
  token.Wipe();
  apiVersion_ = 2;
  org_ = org;
  bucket_ = bucket;
  transport_.ClearHeaders();
  if (!token_.IsEmpty()) {
    ZString value("Token ");
    value.Append(token_);
    transport_.SetHeader(ZString("Authorization"), value);
    value.Wipe();
  }
}

ZString ZInfluxDB::Query(const ZString& query) {
  ZHttpLiteResponse response;
  bool sent;
  if (apiVersion_ == 1) {
    ZString path = JoinText("/query?db=", EncodeQueryValue(db_));
    path.AppendCStr("&q=");
    path.Append(EncodeQueryValue(query));
    sent = Send("GET", path, ZString(), nullptr, &response);
  } else {
    sent = Send("POST", JoinText("/api/v2/query?org=", EncodeQueryValue(org_)), query, "application/vnd.flux",
                &response);
  }
  if (!sent) return ZString();
  if (response.status != 200) {
    char text[48];
    snprintf(text, sizeof text, "query HTTP %d", response.status);
    lastError_ = text;
    return ZString();
  }
  lastError_ = "";
  return BodyText(response);
}

bool ZInfluxDB::Write(const ZString* lines, int32_t count) {
  if (count == 0) return true;
  if (!lines || count < 0 || count > kMaxWriteLines) {
    lastError_ = "invalid line count";
    return false;
  }
  ZString body;
  for (int32_t i = 0; i < count; i++) {
    if (i > 0) body.AppendChar('\n');
    body.Append(lines[i]);
  }
  ZString path;
  if (apiVersion_ == 1) {
    path = JoinText("/write?precision=ns&db=", EncodeQueryValue(db_));
  } else {
    path = JoinText("/api/v2/write?precision=ns&org=", EncodeQueryValue(org_));
    path.AppendCStr("&bucket=");
    path.Append(EncodeQueryValue(bucket_));
  }
  ZHttpLiteResponse response;
  if (!Send("POST", path, body, kLineProtocol, &response)) return false;
  if (response.status != 200 && response.status != 204) {
    char text[48];
    snprintf(text, sizeof text, "write HTTP %d", response.status);
    ZString message(text);
    if (response.body.Size() > 0) {
      message.AppendCStr(": ");
      message.Append(response.body.ToString());
    }
    lastError_ = message;
    return false;
  }
  lastError_ = "";
  return true;
}

// ---- Prometheus

ZString ZPrometheus::LabelValues(const ZString& labelName) {
  if (!IsSafePathSegment(labelName)) {
    lastError_ = "invalid labelName";
    return ZString();
  }
  ZString path = JoinText("/api/v1/label/", EncodePathSegment(labelName));
  path.AppendCStr("/values");
  return GetStatus200(path);
}

ZString ZPrometheus::InstantQuery(const ZString& promql, const ZString& time) {
  ZString path = JoinText("/api/v1/query?query=", EncodePathSegment(promql));
  if (!time.IsEmpty()) {
    path.AppendCStr("&time=");
    path.Append(EncodePathSegment(time));
  }
  return GetStatus200(path);
}

ZString ZPrometheus::Series(const ZString& matcher) {
  return GetStatus200(JoinText("/api/v1/series?match[]=", EncodePathSegment(matcher)));
}

// ---- TDengine

ZString ZTDengine::Post(const ZString& path, const ZString& text) {
  ZHttpLiteResponse response;
  if (!Send("POST", path, text, "text/plain", &response)) return ZString();
  if (response.status < 200 || response.status > 299) {
    lastError_ = StatusText(response.status, nullptr);
    return ZString();
  }
  lastError_ = "";
  return BodyText(response);
}

ZString ZTDengine::Query(const ZString& sql, const ZString& db) {
  ZString path("/rest/sql");
  if (!db.IsEmpty()) {
    if (!IsSafePathSegment(db)) {
      lastError_ = "invalid db";
      return ZString();
    }
    path.AppendChar('/');
    path.Append(EncodePathSegment(db));
  }
  return Post(path, sql);
}

ZString ZTDengine::WriteLine(const ZString& db, const ZString& lines, const ZString& precision) {
  if (!IsSafePathSegment(db)) {
    lastError_ = "invalid db";
    return ZString();
  }
  ZString path = JoinText("/influxdb/v1/write?db=", EncodePathSegment(db));
  path.AppendCStr("&precision=");
  path.Append(EncodePathSegment(precision));
  return Post(path, lines);
}

ZString ZTDengine::WriteTelnet(const ZString& db, const ZString& lines) {
  if (!IsSafePathSegment(db)) {
    lastError_ = "invalid db";
    return ZString();
  }
  return Post(JoinText("/opentsdb/v1/put/telnet/", EncodePathSegment(db)), lines);
}

// ---- OpenTSDB

ZString ZOpenTSDB::Suggest(const ZString& type, const ZString& prefix, int max) {
  ZString path = JoinText("/api/suggest?type=", EncodeQueryValue(type));
  path.AppendCStr("&q=");
  path.Append(EncodeQueryValue(prefix));
  char text[24];
  snprintf(text, sizeof text, "&max=%d", max);
  path.AppendCStr(text);
  return GetChecked(path);
}

}  // namespace zulvar
