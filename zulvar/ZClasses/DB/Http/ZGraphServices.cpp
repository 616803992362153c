/*
 * Builds the paths and JSON bodies for three HTTP services and sends them through the request
 * helpers of the REST base class. Names that go into a path are checked before they are encoded,
 * and a refused one leaves its reason in lastError_ with nothing sent. Headers set on transport_
 * stay there for later requests. A 2xx status alone does not settle a Dgraph call: its reply has
 * to go through ReplyFailed as well.
 */
#include "ZClasses/DB/Http/ZGraphServices.h"

#include "ZClasses/DB/Http/ZErrorList.h"
#include "ZClasses/DB/Http/ZRestReply.h"

namespace zulvar {

namespace {

constexpr char kJson[] = "application/json";

// "/" + the encoded name + the tail; the caller has checked the name.
ZString Under(const ZString& name, const char* tail) {
  // Only the name is encoded; the tail goes in as it stands, so it must already be valid in a
  // path. Under("t1", "/schema") gives "/t1/schema".
  ZString path("/");
  path.Append(EncodePathSegment(name));
  path.AppendCStr(tail);
  return path;
}

}  // namespace

// ---- HBase

bool ZHBase::Connect(const ZString& host, int port, int timeoutMs) {
  if (!ZRestClient::Connect(host, port, timeoutMs)) return false;
  // This runs after the base connect has succeeded, so a failed connect leaves the Accept line
  // alone. Removing first keeps an earlier line from standing beside the new one.
  transport_.RemoveHeader(ZString("Accept"));
  transport_.SetHeader(ZString("Accept"), ZString(kJson));
  return true;
}

ZString ZHBase::PostChecked(const ZString& path, const ZString& body, const char* contentType) {
  // The flag is dropped here, so a refusal and a 2xx reply without a body both come back as "".
  // PutChecked returns the flag instead, because its callers need only the outcome.
  bool ok;
  return Checked("POST", path, body, contentType, kPlain, &ok);
}

bool ZHBase::PutChecked(const ZString& path, const ZString& body, const char* contentType) {
  bool ok;
  Checked("PUT", path, body, contentType, kPlain, &ok);
  return ok;
}

ZString ZHBase::DescribeTable(const ZString& table) {
  if (!IsSafePathSegment(table)) {
    lastError_ = "invalid table name";
    return ZString();
  }
  return GetChecked(Under(table, "/schema"));
}

ZString ZHBase::Get(const ZString& table, const ZString& row, const ZString& column) {
  if (!IsSafePathSegment(table) || !IsSafePathSegment(row)) {
    lastError_ = "invalid table or row";
    return ZString();
  }
  if (!column.IsEmpty() && !IsSafePathSegment(column)) {
    lastError_ = "invalid column";
    return ZString();
  }
  // By now each name has passed its check. Each is encoded by itself, so the slashes between them
  // are the ones added here: table "t1", row "r1" and column "cf" give "/t1/r1/cf".
  ZString path = Under(table, "/");
  path.Append(EncodePathSegment(row));
  if (!column.IsEmpty()) {
    path.AppendChar('/');
    path.Append(EncodePathSegment(column));
  }
  return GetChecked(path);
}

ZString ZHBase::Put(const ZString& table, const ZString& cellsJson) {
  if (!IsSafePathSegment(table)) {
    lastError_ = "invalid table name";
    return ZString();
  }
  return PostChecked(Under(table, "/false-row"), cellsJson, kJson);
}

ZString ZHBase::Scan(const ZString& table, const ZString& scannerJson) {
  if (!IsSafePathSegment(table)) {
    lastError_ = "invalid table name";
    return ZString();
  }
  return PostChecked(Under(table, "/scanner"), scannerJson, kJson);
}

bool ZHBase::DeleteRow(const ZString& table, const ZString& row) {
  if (!IsSafePathSegment(table) || !IsSafePathSegment(row)) {
    lastError_ = "invalid table or row";
    return false;
  }
  ZString path = Under(table, "/");
  path.Append(EncodePathSegment(row));
  return DeleteChecked(path);
}

bool ZHBase::CreateTable(const ZString& table, const ZString& schemaJson) {
  if (!IsSafePathSegment(table)) {
    lastError_ = "invalid table name";
    return false;
  }
  // Creating, describing and dropping a table share this one path, and only the HTTP method tells
  // them apart: PUT here, GET in DescribeTable, DELETE in DropTable.
  return PutChecked(Under(table, "/schema"), schemaJson, kJson);
}

bool ZHBase::DropTable(const ZString& table) {
  if (!IsSafePathSegment(table)) {
    lastError_ = "invalid table name";
    return false;
  }
  return DeleteChecked(Under(table, "/schema"));
}

// ---- Dgraph

void ZDgraph::SetAccessToken(ZString token) {
  transport_.RemoveHeader(ZString("X-Dgraph-AccessToken"));
  // An empty token stops after the removal, so later requests carry no token line. The wipe comes
  // last because SetHeader still has to read the token.
  if (!token.IsEmpty()) transport_.SetHeader(ZString("X-Dgraph-AccessToken"), token);
  token.Wipe();
}

ZString ZDgraph::PostText(const ZString& path, const ZString& text, const char* contentType) {
  bool ok;
  return Checked("POST", path, text, contentType, kDetail, &ok);
}

bool ZDgraph::ReplyFailed(const ZString& body, ZString* why) {
  // A plain text scan settles most replies without building a tree. The quoted word may also turn
  // up inside the data; that costs a parse but is no failure by itself, since ErrorListFailed
  // looks for the member on the root.
  if (!BodyContains(body, "\"errors\"")) return false;
  ZReplyJson json(body);
  return ErrorListFailed(json.Root(), "message", why);
}

ZString ZDgraph::Query(const ZString& dql) {
  if (dql.IsEmpty()) {
    lastError_ = "empty DQL query";
    return ZString();
  }
  return PostText(ZString("/query"), dql, "application/dql");
}

ZString ZDgraph::Alter(const ZString& schema) {
  if (schema.IsEmpty()) {
    lastError_ = "empty schema DSL";
    return ZString();
  }
  return PostText(ZString("/alter"), schema, "application/dql");
}

ZString ZDgraph::GraphQL(const ZString& requestJson) {
  if (requestJson.IsEmpty()) {
    lastError_ = "empty GraphQL query";
    return ZString();
  }
  return PostText(ZString("/graphql"), requestJson, kJson);
}

ZString ZDgraph::MutateJson(const ZString& json, bool commitNow) {
  if (json.IsEmpty()) {
    lastError_ = "empty mutation JSON";
    return ZString();
  }
  // Without commitNow Dgraph keeps the mutation in an open transaction, and it takes effect only
  // after a separate commit.
  return PostText(ZString(commitNow ? "/mutate?commitNow=true" : "/mutate"), json, kJson);
}

ZString ZDgraph::MutateRdf(const ZString& rdf, bool commitNow) {
  if (rdf.IsEmpty()) {
    lastError_ = "empty RDF mutation";
    return ZString();
  }
  return PostText(ZString(commitNow ? "/mutate?commitNow=true" : "/mutate"), rdf, "application/rdf");
}

// ---- JanusGraph

ZString ZJanusGraph::BuildRequest(const ZString& gremlin, const ZString& bindingsJson) {
  // The script is escaped because it sits inside a JSON string, while the bindings become a bare
  // JSON value. Pass "{}" when there are none; an empty text would leave nothing between the colon
  // and the comma.
  ZString json("{\"gremlin\":\"");
  json.Append(EscapeJsonStringUpperHex(gremlin));
  json.AppendCStr("\",\"bindings\":");
  json.Append(bindingsJson);
  json.AppendCStr(",\"language\":\"gremlin-groovy\"}");
  return json;
}

ZString ZJanusGraph::Query(const ZString& gremlin, const ZString& bindingsJson) {
  return Raw(BuildRequest(gremlin, bindingsJson));
}

ZString ZJanusGraph::Raw(const ZString& requestJson) {
  bool ok;
  return Checked("POST", ZString("/gremlin"), requestJson, kJson, kDetail, &ok);
}

}  // namespace zulvar
