// Execute branches of the graph, wide-column, broker, event-stream and
// vector services reached over HTTP: hbase, dgraph, janusgraph, pulsar,
// rocketmq, eventstoredb, qdrant, milvus, chroma, pinecone, weaviate.
// Test-connection and explore run each type's default action (all read).
//
// A few writes succeed with a 2xx reply that has no body (an HBase put or
// scanner, an EventStoreDB append, a Weaviate patch): those take the listing
// rule, so an empty body is a failure only when the client has an error
// text, never a success shown as "操作执行失败".
//
// Dgraph, Milvus, Weaviate's GraphQL, the RocketMQ console and Qdrant's
// collection calls can refuse an operation inside a 2xx answer: each branch
// asks its client's decoder before it calls the answer a success.
#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/HttpBranchSupport.h"
#include "TKDB/Engine/HttpRefusedAnswer.h"
#include "ZClasses/DB/Http/ZGraphServices.h"
#include "ZClasses/DB/ZStatementKinds.h"
#include "ZClasses/DB/Http/ZStreamServices.h"
#include "ZClasses/DB/Http/ZVectorServices.h"

using zulvar::ZChroma;
using zulvar::ZDgraph;
using zulvar::ZEventStoreDB;
using zulvar::ZHBase;
using zulvar::ZJanusGraph;
using zulvar::ZMilvus;
using zulvar::ZPinecone;
using zulvar::ZPulsar;
using zulvar::ZQdrant;
using zulvar::ZRocketMQ;
using zulvar::ZString;
using zulvar::ZWeaviate;

namespace {

// The other choices for this argument would tie an append to a known stream position; append
// passes this one, so r carries no expected version.
constexpr int64_t kAnyVersion = -2;  // EventStoreDB: append whatever the stream holds
// How many events the default EventStoreDB read asks for in its single call.
constexpr int kReadCount = 20;
constexpr int kQueueNums = 8;

// An exact match against the whole action name. The chains below end in an else, so a name they do
// not list is not refused: it runs that branch's default call.
bool Is(const EngineRequest& r, const char* action) { return r.action.Compare(action) == 0; }

// Gives a client call that reports only true or false a body, so it can go through the same rule
// as a reply. DeleteRow returning true becomes {"deleted":true}, shown as text; false becomes an
// empty body, which the body rule turns into an error with the client's text.
ZString Fixed(bool ok, const char* json) { return ZString(ok ? json : ""); }

// Replaces an empty text only; a text of blanks is passed on as it stands.
ZString OrDefault(const ZString& text, const char* fallback) { return text.IsEmpty() ? ZString(fallback) : text; }

// A private copy of the secret for a setter that wipes what it is given.
void ApplyBearer(zulvar::ZRestClient* c, const EngineRequest& r) {
  // With an empty secret the setter is not called, so the client goes on without a token from
  // here.
  if (!r.secret.IsEmpty()) c->SetBearerToken(r.SecretCopy());
}

// For the clients with a connect of their own (HBase's Accept line,
// Pinecone's refusal of the TLS port).
template <typename Client>
bool ConnectOwn(Client* c, const EngineRequest& r, ExecutionResult* result) {
  // A failed connect is the one case in which these branches return false. Once connected they
  // return true even when the service refused, and the result carries the outcome.
  if (c->Connect(r.host, r.port, kHttpConnectTimeoutMs)) return true;
  SetErrorResult(result, c->LastError());
  return false;
}

}  // namespace

// The table is r.target for row calls, scan and describe, but r.statement for create_table and
// drop_table. put and scan leave early because their empty replies follow the listing rule; the
// other actions share one body and the body rule at the end.
bool ExecuteHBaseBranch(const EngineRequest& r, ExecutionResult* result) {
  ZHBase c;
  if (!ConnectOwn(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  if (Is(r, "put")) {
    // The reply is held in a local because the overdue check must run after the request and before
    // the result is built. Passing the call straight into HttpListingResult would leave no room
    // for that check.
    ZString put = c.Put(r.target, r.payload);
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpListingResult(result, c, "HBase (", r.action, put);
  }
  if (Is(r, "scan")) return HttpListingResult(result, c, "HBase (", r.action, c.Scan(r.target, r.statement));
  ZString body;
  if (Is(r, "status")) body = c.ClusterStatus();
  else if (Is(r, "version")) body = c.GetVersion();
  else if (Is(r, "describe")) body = c.DescribeTable(r.target);
  else if (Is(r, "get")) body = c.Get(r.target, r.statement, ZString());
  else if (Is(r, "del")) body = Fixed(c.DeleteRow(r.target, r.statement), "{\"deleted\":true}");
  else if (Is(r, "create_table")) body = Fixed(c.CreateTable(r.statement, r.payload), "{\"created\":true}");
  else if (Is(r, "drop_table")) body = Fixed(c.DropTable(r.statement), "{\"dropped\":true}");
  else body = c.ListTables();
  // Must come before the body rule. A del whose answer missed the deadline has an empty body, and
  // the rule below would report it as a plain failure although the row may still be deleted. For
  // reads the flag is false, so nothing is set and control goes on.
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"del", "create_table", "drop_table"}))) return true;
  return HttpBodyResult(result, c, "HBase (", r.action, body);
}

// Statements travel in r.statement and mutations in r.payload. An action not named in the chain is
// sent as a query.
bool ExecuteDgraphBranch(const EngineRequest& r, ExecutionResult* result) {
  ZDgraph c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  if (!r.secret.IsEmpty()) c.SetAccessToken(r.SecretCopy());
  ZString body;
  if (Is(r, "graphql")) body = c.GraphQL(r.statement);
  else if (Is(r, "mutate_json")) body = c.MutateJson(r.payload, true);
  else if (Is(r, "mutate_rdf")) body = c.MutateRdf(r.payload, true);
  else if (Is(r, "alter")) body = c.Alter(r.statement);
  else body = c.Query(r.statement);
  // Mutations and alter are writes by name. The graphql action carries queries and mutations
  // alike, so its text has to be examined to tell whether a late answer may hide a change.
  bool writes = ActionIsAny(r, {"mutate_json", "mutate_rdf", "alter"}) ||
                (Is(r, "graphql") && zulvar::ZGraphQlMayWrite(r.statement));
  if (WriteAnswerOverdue(result, c, writes)) return true;
  ZString why;
  // The return value is not needed: why stays empty unless the decoder finds a failure, and
  // HttpAnswerResult decides on why together with the body.
  ZDgraph::ReplyFailed(body, &why);
  return HttpAnswerResult(result, c, "Dgraph (", r.action, body, why);
}

// Runs r.statement as Gremlin by default, with r.payload as its second argument and "{}" when that
// is empty. raw sends r.statement alone, and health uses neither.
bool ExecuteJanusGraphBranch(const EngineRequest& r, ExecutionResult* result) {
  ZJanusGraph c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicOrBearer(&c, r);
  ZString body;
  if (Is(r, "health")) body = c.Health();
  else if (Is(r, "raw")) body = c.Raw(r.statement);
  else body = c.Query(r.statement, OrDefault(r.payload, "{}"));
  // Three cases: raw is judged as a request, health is never a write, and whatever else reached
  // Query is judged as Gremlin text. A new read action added to the chain needs its own exclusion
  // here, or its statement would be examined as Gremlin.
  bool writes = Is(r, "raw") ? zulvar::ZGremlinRequestMayWrite(r.statement)
                             : !Is(r, "health") && zulvar::ZGremlinMayWrite(r.statement);
  if (WriteAnswerOverdue(result, c, writes, "语句")) return true;
  return HttpBodyResult(result, c, "JanusGraph Gremlin (", r.action, body);
}

bool ExecutePulsarBranch(const EngineRequest& r, ExecutionResult* result) {
  ZPulsar c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBearer(&c, r);
  // The tenant comes from the connection's extra field and the namespace from the target, so an
  // empty form still addresses public/default. The topic name is r.statement.
  ZString tenant = OrDefault(r.connection.extra, "public");
  ZString ns = OrDefault(r.target, "default");
  ZString body;
  if (Is(r, "clusters")) body = c.Clusters();
  else if (Is(r, "tenants")) body = c.Tenants();
  else if (Is(r, "namespaces")) body = c.Namespaces(tenant);
  else if (Is(r, "stats")) body = c.TopicStats(tenant, ns, r.statement);
  else if (Is(r, "subscriptions")) body = c.Subscriptions(tenant, ns, r.statement);
  else if (Is(r, "health")) body = c.Health();
  else if (Is(r, "create_topic")) body = Fixed(c.CreateTopic(tenant, ns, r.statement, 1), "{\"created\":true}");
  else if (Is(r, "delete_topic")) body = Fixed(c.DeleteTopic(tenant, ns, r.statement, false), "{\"deleted\":true}");
  else body = c.Topics(tenant, ns, true);
  // The two topic actions return a bool turned into a body by Fixed; without this check first, a
  // late answer to either would look like an ordinary refusal.
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"create_topic", "delete_topic"}))) return true;
  return HttpBodyResult(result, c, "Apache Pulsar (", r.action, body);
}

bool ExecuteRocketMqBranch(const EngineRequest& r, ExecutionResult* result) {
  ZRocketMQ c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  // Used by create_topic and delete_topic alone; the listings and statistics do not take a
  // cluster.
  ZString cluster = OrDefault(r.connection.extra, "DefaultCluster");
  ZString body;
  // create_topic and delete_topic hand back the console's own reply instead of a fixed text,
  // because ReplyFailed has to read that reply to find a refusal.
  if (Is(r, "clusters")) body = c.Clusters();
  else if (Is(r, "brokers")) body = c.Brokers();
  else if (Is(r, "topic_stats")) body = c.TopicStats(r.statement);
  else if (Is(r, "groups")) body = c.Groups();
  else if (Is(r, "group_info")) body = c.GroupInfo(r.statement);
  else if (Is(r, "create_topic")) body = c.CreateTopic(r.statement, cluster, kQueueNums, kQueueNums);
  else if (Is(r, "delete_topic")) body = c.DeleteTopic(r.statement, cluster);
  else body = c.Topics();
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"create_topic", "delete_topic"}))) return true;
  ZString why;
  // Runs for reads as well as writes. On an empty body why has no effect, since HttpAnswerResult
  // looks at why only when there is a body to show.
  ZRocketMQ::ReplyFailed(body, &why);
  return HttpAnswerResult(result, c, "Apache RocketMQ (", r.action, body, why);
}

// The stream name is r.statement for append, del and the default read. append returns early
// because its success may have no body, which the shared ending would report as an error.
bool ExecuteEventStoreDbBranch(const EngineRequest& r, ExecutionResult* result) {
  ZEventStoreDB c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  if (Is(r, "append")) {
    ZString appended = c.Append(r.statement, r.payload, kAnyVersion);
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpListingResult(result, c, "EventStoreDB (", r.action, appended);
  }
  ZString body;
  // The default reads forward from event 0 and asks for kReadCount events, so on a long stream it
  // shows the oldest ones, not the latest.
  if (Is(r, "streams")) body = c.ListStreams();
  else if (Is(r, "subscriptions")) body = c.Subscriptions();
  else if (Is(r, "stats")) body = c.Stats();
  else if (Is(r, "del")) body = Fixed(c.DeleteStream(r.statement, false), "{\"deleted\":true}");
  else body = c.Read(r.statement, ZString("0"), ZString("forward"), kReadCount);
  if (WriteAnswerOverdue(result, c, Is(r, "del"))) return true;
  return HttpBodyResult(result, c, "EventStoreDB (", r.action, body);
}

// Point calls name the collection in r.target, while create_coll and delete_coll name it in
// r.statement. The result passes through the decoder and then through one of two rules for an
// empty body.
bool ExecuteQdrantBranch(const EngineRequest& r, ExecutionResult* result) {
  ZQdrant c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  if (!r.secret.IsEmpty()) c.SetApiKey(r.SecretCopy());
  ZString body;
  if (Is(r, "info")) body = c.CollectionInfo(r.target);
  else if (Is(r, "search")) body = c.Search(r.target, r.statement);
  else if (Is(r, "retrieve")) body = c.Retrieve(r.target, r.statement);
  else if (Is(r, "upsert")) body = c.UpsertPoints(r.target, r.payload);
  else if (Is(r, "del")) body = c.DeletePoints(r.target, r.statement);
  else if (Is(r, "create_coll")) body = c.CreateCollection(r.statement, r.payload);
  else if (Is(r, "delete_coll")) body = c.DeleteCollection(r.statement);
  else body = c.ListCollections();
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"upsert", "del", "create_coll", "delete_coll"}))) return true;
  // The collection calls succeed on any 2xx, one without a body included;
  // a point deletion is confirmed only by its answer.
  ZString why;
  ZQdrant::ReplyFailed(body, &why);
  // For delete_coll answered 2xx with no body, why is empty and the last argument is true, so the
  // listing rule applies and the result is a success unless the client has an error text. For del
  // the argument is false, so the same empty body is an error.
  return HttpAnswerResult(result, c, "Qdrant (", r.action, body, why, ActionIsAny(r, {"create_coll", "delete_coll"}));
}

// insert and create_coll send r.payload; search, get, del and drop_coll work from r.statement;
// describe alone uses r.target.
bool ExecuteMilvusBranch(const EngineRequest& r, ExecutionResult* result) {
  ZMilvus c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicOrBearer(&c, r);
  ZString body;
  if (Is(r, "describe")) body = c.DescribeCollection(r.target);
  else if (Is(r, "search")) body = c.Search(r.statement);
  else if (Is(r, "get")) body = c.GetEntities(r.statement);
  else if (Is(r, "insert")) body = c.InsertEntities(r.payload);
  else if (Is(r, "del")) body = c.DeleteEntities(r.statement);
  else if (Is(r, "create_coll")) body = c.CreateCollection(r.payload);
  else if (Is(r, "drop_coll")) body = c.DropCollection(r.statement);
  else body = c.ListCollections();
  // The names here must match the writing actions of the chain above. One left out would have its
  // late answer reported as a plain time-out, which invites sending the write twice.
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"insert", "del", "create_coll", "drop_coll"}))) return true;
  ZString why;
  ZMilvus::ReplyFailed(body, &why);
  return HttpAnswerResult(result, c, "Milvus (", r.action, body, why);
}

bool ExecuteChromaBranch(const EngineRequest& r, ExecutionResult* result) {
  ZChroma c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBearer(&c, r);
  // Both settings have to precede the requests below. An empty field leaves the client's own value
  // in place instead of overwriting it with an empty one.
  if (!r.connection.extra.IsEmpty()) c.SetScope(r.connection.extra);
  if (!r.target.IsEmpty()) c.SetDatabase(r.target);
  ZString body;
  if (Is(r, "heartbeat")) {
    body = c.Heartbeat();
  } else if (Is(r, "version")) {
    body = c.Version();
  } else if (Is(r, "count")) {
    int64_t count = c.Count(r.statement);
    // A negative count means the call failed, so the body stays empty and becomes an error. An
    // empty collection gives 0, hence the body "0", which is not empty and shows as a success. The
    // cast makes the argument match %lld where int64_t is a different type.
    if (count >= 0) body.Format("%lld", static_cast<long long>(count));
  } else if (Is(r, "query")) {
    body = c.Query(r.statement, r.payload);
  } else if (Is(r, "get")) {
    body = c.Get(r.statement, r.payload);
  } else if (Is(r, "add")) {
    body = c.Add(r.statement, r.payload);
  } else if (Is(r, "upsert")) {
    body = c.Upsert(r.statement, r.payload);
  } else if (Is(r, "del")) {
    body = Fixed(c.Delete(r.statement, r.payload), "{\"deleted\":true}");
  } else if (Is(r, "create_coll")) {
    body = c.CreateCollection(r.payload);
  } else {
    body = c.ListCollections();
  }
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"add", "upsert", "del", "create_coll"}))) return true;
  return HttpBodyResult(result, c, "ChromaDB (", r.action, body);
}

// Connects through the client's own Connect, whose refusals reach the result as its last error.
// Without a listed action it asks for the index statistics.
bool ExecutePineconeBranch(const EngineRequest& r, ExecutionResult* result) {
  ZPinecone c;
  if (!ConnectOwn(&c, r, result)) return false;
  if (!r.secret.IsEmpty()) c.SetApiKey(r.SecretCopy());
  ZString body;
  if (Is(r, "indexes")) body = c.ListIndexes();
  else if (Is(r, "query")) body = c.Query(r.statement);
  else if (Is(r, "fetch")) body = c.Fetch(r.statement);
  else if (Is(r, "upsert")) body = c.Upsert(r.payload);
  else if (Is(r, "del")) body = Fixed(c.DeleteVectors(r.statement), "{\"deleted\":true}");
  else if (Is(r, "create_index")) body = c.CreateIndex(r.payload);
  else if (Is(r, "delete_index")) body = Fixed(c.DeleteIndex(r.statement), "{\"deleted\":true}");
  else body = c.DescribeIndexStats();
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"upsert", "del", "create_index", "delete_index"}))) return true;
  return HttpBodyResult(result, c, "Pinecone (", r.action, body);
}

// patch_obj has its own path because its success carries no body. The other actions share the
// ending, where the decoder is consulted for graphql alone.
bool ExecuteWeaviateBranch(const EngineRequest& r, ExecutionResult* result) {
  ZWeaviate c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBearer(&c, r);
  if (Is(r, "patch_obj")) {
    ZString patched = c.PatchObject(r.target, r.statement, r.payload);
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpListingResult(result, c, "Weaviate (", r.action, patched);
  }
  ZString body;
  if (Is(r, "meta")) body = c.GetMeta();
  else if (Is(r, "graphql")) body = c.GraphQL(r.statement);
  else if (Is(r, "get")) body = c.GetObject(r.target, r.statement);
  else if (Is(r, "create_obj")) body = c.CreateObject(r.payload);
  else if (Is(r, "del_obj")) body = Fixed(c.DeleteObject(r.target, r.statement), "{\"deleted\":true}");
  else if (Is(r, "create_class")) body = c.CreateClass(r.payload);
  else if (Is(r, "delete_class")) body = Fixed(c.DeleteClass(r.statement), "{\"deleted\":true}");
  else body = c.GetSchema();
  bool writes = ActionIsAny(r, {"create_obj", "del_obj", "create_class", "delete_class"});
  if (WriteAnswerOverdue(result, c, writes)) return true;
  ZString why;
  // For the other actions why stays empty, so HttpAnswerResult comes down to the plain body rule:
  // any text is a success and no text is an error.
  if (Is(r, "graphql")) ZWeaviate::ReplyFailed(body, &why);
  return HttpAnswerResult(result, c, "Weaviate (", r.action, body, why);
}
