/*
 * Sends queries and writes to time-series stores and reads the failures they report inside a
 * successful reply. InfluxDB keeps a mode, set by UseV1 or UseV2, that decides the paths, methods
 * and login header that Query and Write use afterwards. The other clients keep no state of their
 * own here and funnel their operations through small Get and Post helpers. A reply with an
 * accepted status is returned untouched, so a caller passes its body to ReplyFailed, where the
 * class has one, to learn whether the statement itself failed.
 */
#include "ZClasses/DB/Http/ZTimeSeriesServices.h"

#include "ZClasses/DB/Http/ZErrorList.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr char kLineProtocol[] = "text/plain; charset=utf-8";

}  // namespace

// ---- InfluxDB

ZInfluxDB::~ZInfluxDB() {
  // The secrets are overwritten before their strings are destroyed, so they do not linger in these
  // two members' memory.
  password_.Wipe();
  token_.Wipe();
}

void ZInfluxDB::UseV1(const ZString& db, const ZString& user, ZString password) {
  // The old secret is wiped before it is replaced. The new one is built from the raw bytes and
  // length before the argument is wiped, so the order of these three lines matters.
  password_.Wipe();
  password_ = ZString(password.Data(), password.Length());
  password.Wipe();
  apiVersion_ = 1;
  db_ = db;
  user_ = user;
  // Clearing first drops an Authorization line left by an earlier UseV2, which matters most when
  // the user is empty and no new login is set.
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
    // This temporary holds the token as well, so it is wiped once the header has been set.
    value.Wipe();
  }
}

ZString ZInfluxDB::Query(const ZString& query) {
  ZHttpLiteResponse response;
  bool sent;
  // The 1.x call carries the database and the encoded statement in the URL of a GET. The 2.x call
  // posts the Flux text unencoded as the body and names only the organisation, so bucket_ plays no
  // part in a query.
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
    ZString text("query ");
    text.Append(StatusWithServerText(nullptr, response.status, response.body));
    lastError_ = text;
    return ZString();
  }
  lastError_ = "";
  return BodyText(response);
}

namespace {

// One line of text[at, n): its end (before any CR) in *end, the next line's
// start returned.
int NextLine(const char* p, int n, int at, int* end) {
  // For "ab\r\ncd" read from 0, the end is 2, before the CR, and the next line starts at 4. A last
  // line without a line feed returns n, which ends the caller's loop.
  int i = at;
  while (i < n && p[i] != '\n') i++;
  int e = i;
  if (e > at && p[e - 1] == '\r') e--;
  *end = e;
  return i < n ? i + 1 : n;
}

bool LineIs(const char* p, int start, int end, const char* text) {
  int n = ZStrLen(text);
  // Comparing lengths first makes this an exact match, not a prefix test, and keeps the loop
  // inside the line.
  if (end - start != n) return false;
  for (int k = 0; k < n; k++) {
    if (p[start + k] != text[k]) return false;
  }
  return true;
}

// The second field of a CSV row (the first is the empty annotation column):
// quoted with "" as an escaped quote, or up to the next comma.
ZString SecondCsvField(const char* p, int start, int end) {
  // Skips the first field with its comma. A row without a comma has no second field and gives "".
  int i = start;
  while (i < end && p[i] != ',') i++;
  if (i >= end) return ZString();
  i++;
  ZString field;
  if (i < end && p[i] == '"') {
    // In the row ,"bad ""x""",7 the doubled quotes each become one and the field reads bad "x".
    // The length test stops copying at kServerTextCap, so a huge message is not built up in full.
    for (i++; i < end && field.Length() < kServerTextCap; i++) {
      if (p[i] == '"') {
        if (i + 1 < end && p[i + 1] == '"') {
          field.AppendChar('"');
          i++;
          continue;
        }
        break;
      }
      field.AppendChar(p[i]);
    }
  } else {
    int s = i;
    while (i < end && p[i] != ',') i++;
    field.AppendN(p + s, i - s);
  }
  return ServerText(field.Data(), static_cast<size_t>(field.Length()));
}

}  // namespace

bool ZInfluxDB::ReplyFailed(const ZString& body, ZString* why) {
  // A cheap search for either failure marker spares ordinary replies the parsing below. A hit
  // proves nothing yet, since the word may also occur in the data.
  if (!BodyContains(body, "\"error\"") && !BodyContains(body, ",error,reference")) return false;
  const char* p = body.Data();
  int n = body.Length();
  int i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) i++;
  // The first character that is not blank picks the format: an opening brace means 1.x JSON,
  // anything else is read as CSV.
  if (i < n && p[i] == '{') {
    ZReplyJson json(body);
    const ZJson* root = json.Root();
    if (ZJson::Type(root) != ZJson::kObject) return false;
    ZString text = JsonCellText(ZJson::Find(root, "error"));
    const ZJson* results = ZJson::Find(root, "results");
    size_t count = ZJson::ArraySize(results);
    // The loop ends at the first element with an error text, so a later statement's error is not
    // reported. A top-level error skips it altogether.
    for (size_t k = 0; k < count && text.IsEmpty(); k++) {
      text = JsonCellText(ZJson::Find(ZJson::ArrayAt(results, k), "error"));
    }
    if (text.IsEmpty()) return false;
    *why = text;
    return true;
  }
  // Annotated CSV: an error table's header row, then its row. A quoted
  // field may hold line feeds: a line that starts inside one is data.
  bool quoted = false;
  while (i < n) {
    int end;
    int next = NextLine(p, n, i, &end);
    // The quoted flag is carried from line to line. If a field opens with a quote, holds a line
    // feed and then the text ,error,reference, the flag is still true on that second line and it
    // is passed over as data.
    if (!quoted && LineIs(p, i, end, ",error,reference")) {
      int rowEnd;
      // Only the end of the row is wanted here, so the returned start of the following line is
      // ignored.
      NextLine(p, n, next, &rowEnd);
      ZString text = SecondCsvField(p, next, rowEnd);
      *why = text.IsEmpty() ? ZString("error") : text;
      return true;
    }
    // An escaped quote ("") flips twice.
    for (int k = i; k < end; k++) {
      if (p[k] == '"') quoted = !quoted;
    }
    i = next;
  }
  return false;
}

bool ZInfluxDB::Write(const ZString* lines, int32_t count) {
  // This comes before the null test, so a null array with count 0 is a successful write of
  // nothing, and lastError_ keeps its earlier text.
  if (count == 0) return true;
  if (!lines || count < 0 || count > kMaxWriteLines) {
    lastError_ = "invalid line count";
    return false;
  }
  ZString body;
  for (int32_t i = 0; i < count; i++) {
    // The line feed goes between lines only: "a" and "b" become "a\nb" with none at the end.
    if (i > 0) body.AppendChar('\n');
    body.Append(lines[i]);
  }
  ZString path;
  if (apiVersion_ == 1) {
    // Both versions ask for nanosecond precision, so timestamps in the lines must be in
    // nanoseconds.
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

ZString ZPrometheus::Get(const ZString& path) {
  // The true flag accepts status 200 alone; ZOpenTSDB::Get passes false there and takes any 2xx.
  return RequestWithServerText(this, "GET", path, ZString(), nullptr, true, false);
}

ZString ZPrometheus::LabelValues(const ZString& labelName) {
  if (!IsSafePathSegment(labelName)) {
    lastError_ = "invalid labelName";
    return ZString();
  }
  ZString path = JoinText("/api/v1/label/", EncodePathSegment(labelName));
  path.AppendCStr("/values");
  return Get(path);
}

ZString ZPrometheus::InstantQuery(const ZString& promql, const ZString& time) {
  ZString path = JoinText("/api/v1/query?query=", EncodePathSegment(promql));
  if (!time.IsEmpty()) {
    path.AppendCStr("&time=");
    path.Append(EncodePathSegment(time));
  }
  return Get(path);
}

ZString ZPrometheus::Series(const ZString& matcher) {
  return Get(JoinText("/api/v1/series?match[]=", EncodePathSegment(matcher)));
}

// ---- TDengine

ZString ZTDengine::Post(const ZString& path, const ZString& text) {
  ZHttpLiteResponse response;
  if (!Send("POST", path, text, "text/plain", &response)) return ZString();
  if (response.status < 200 || response.status > 299) {
    lastError_ = StatusWithServerText(nullptr, response.status, response.body);
    return ZString();
  }
  lastError_ = "";
  return BodyText(response);
}

bool ZTDengine::ReplyFailed(const ZString& body, ZString* why) {
  if (!BodyContains(body, "\"code\"") && !BodyContains(body, "\"status\"")) return false;
  ZReplyJson json(body);
  const ZJson* root = json.Root();
  if (ZJson::Type(root) != ZJson::kObject) return false;
  const ZJson* code = ZJson::Find(root, "code");
  // Either sign is enough: {"status":"error"} fails without a code, and {"code":5} fails without a
  // status. A code of 0 or one that is not a number does not count.
  bool failed = JsonCellIs(ZJson::Find(root, "status"), "error") ||
                (ZJson::Type(code) == ZJson::kNumber && ZJson::Number(code) != 0);
  if (!failed) return false;
  ZString text = JsonCellText(ZJson::Find(root, "desc"));
  if (text.IsEmpty()) text = JsonCellText(ZJson::Find(root, "message"));
  if (text.IsEmpty()) {
    // No number a person could look up: the refusal's own word.
    text = CodeText("code", code);
    // CodeText gives the bare word "code" when there is no number to show, and that would tell the
    // reader nothing.
    if (text.Compare("code") == 0) text = "error";
  }
  *why = text;
  return true;
}

ZString ZTDengine::Query(const ZString& sql, const ZString& db) {
  ZString path("/rest/sql");
  // An empty database is allowed and leaves the path at /rest/sql, while "power" gives
  // /rest/sql/power. The two write adapters below have no such default and refuse a database that
  // fails the check.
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

ZString ZOpenTSDB::Get(const ZString& path) {
  return RequestWithServerText(this, "GET", path, ZString(), nullptr, false, false);
}

ZString ZOpenTSDB::Post(const ZString& path, const ZString& json) {
  return RequestWithServerText(this, "POST", path, json, "application/json", false, false);
}

ZString ZOpenTSDB::Suggest(const ZString& type, const ZString& prefix, int max) {
  ZString path = JoinText("/api/suggest?type=", EncodeQueryValue(type));
  path.AppendCStr("&q=");
  path.Append(EncodeQueryValue(prefix));
  char text[24];
  // The longest int takes 11 characters, so with "&max=" and the terminator at most 17 of the 24
  // bytes are used.
  snprintf(text, sizeof text, "&max=%d", max);
  path.AppendCStr(text);
  return Get(path);
}

}  // namespace zulvar
