// The graph and wide-column services reached over HTTP: ZHBase (the HBase
// REST gateway: tables, schemas, rows and scanners, all in JSON), ZDgraph
// (DQL, schema alterations, GraphQL and mutations posted as text) and
// ZJanusGraph (Gremlin scripts posted as JSON to a Gremlin server). Each is
// the REST head plus the operations of its service; a name that fails the
// path check sets its validation text and sends nothing.
#pragma once

#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

class ZHBase : public ZRestClient {
 public:
  // The head's connect, then "Accept: application/json" as the one Accept
  // line of every later request (the gateway answers XML otherwise).
  bool Connect(const ZString& host, int port, int timeoutMs);

  ZString ListTables() { return GetChecked(ZString("/")); }
  ZString ClusterStatus() { return GetChecked(ZString("/status/cluster")); }
  ZString DescribeTable(const ZString& table);
  // GET /<table>/<row>[/<column>]; an empty column reads the whole row.
  ZString Get(const ZString& table, const ZString& row, const ZString& column);
  // The rows to write travel in the cells JSON (base64 keys, columns and
  // values); the path's row segment is the fixed "false-row".
  ZString Put(const ZString& table, const ZString& cellsJson);
  // Creates a scanner and returns the creation reply; no rows are fetched.
  ZString Scan(const ZString& table, const ZString& scannerJson);
  bool DeleteRow(const ZString& table, const ZString& row);
  bool CreateTable(const ZString& table, const ZString& schemaJson);
  bool DropTable(const ZString& table);

  // 200..299: the body (true); otherwise "" (false) with "HTTP %d".
  ZString PostChecked(const ZString& path, const ZString& body, const char* contentType);
  bool PutChecked(const ZString& path, const ZString& body, const char* contentType);
};

class ZDgraph : public ZRestClient {
 public:
  // X-Dgraph-AccessToken, replaced or (empty token) removed; wiped.
  void SetAccessToken(ZString token);

  ZString Query(const ZString& dql);
  ZString Alter(const ZString& schema);
  ZString GraphQL(const ZString& requestJson);
  ZString MutateJson(const ZString& json, bool commitNow);
  ZString MutateRdf(const ZString& rdf, bool commitNow);

  // POST; 200..299: the body; otherwise "" with "HTTP %d" and, when the
  // reply has a body, ": " and that body.
  ZString PostText(const ZString& path, const ZString& text, const char* contentType);

  // Dgraph answers a query it could not parse, a mutation access control
  // refused or a schema it rejected with a 2xx and GraphQL's "errors" array:
  // whether the reply lists an error, and why (the first error's message).
  static bool ReplyFailed(const ZString& body, ZString* why);
};

class ZJanusGraph : public ZRestClient {
 public:
  // {"gremlin":"<script>","bindings":<bindings>,"language":"gremlin-groovy"}
  // sent with Raw; the bindings text goes in unchanged and must be JSON.
  ZString Query(const ZString& gremlin, const ZString& bindingsJson);
  // POST /gremlin; a failure's text carries the reply body.
  ZString Raw(const ZString& requestJson);
  ZString Health() { return GetChecked(ZString("/")); }

  static ZString BuildRequest(const ZString& gremlin, const ZString& bindingsJson);
};

}  // namespace zulvar
