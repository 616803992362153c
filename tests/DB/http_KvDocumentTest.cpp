// The HTTP key-value services and document stores: requests checked byte
// for byte at a scripted HTTP peer whose replies are shaped as the real
// services answer, and etcd against the real server of the peer lab.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/Http/ZDocumentServices.h"
#include "ZClasses/DB/Http/ZKeyValueServices.h"
#include "support/ZHttpPeer.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// The length is passed explicitly, so a NUL or control byte inside a test string reaches the
// client instead of ending the text early.
ZString Z(const std::string& s) { return ZString(s.data(), static_cast<int>(s.size())); }
std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }
// Overload for results that arrive as bytes: the comparison covers the full size, so binary values
// are checked as exactly as text.
std::string S(const ZByteArray& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

// Returns void because ASSERT_TRUE leaves the enclosing function with a plain return. That return
// ends only this helper, and the calling test carries on with its next line.
template <typename Client>
void Open(Client* c, const ztest::HttpPeer& peer) {
  ASSERT_TRUE(c->Connect(ZString("127.0.0.1"), peer.Port(), 5000)) << c->LastError().Data();
}

}  // namespace

TEST(HttpConsul, KeyValueCatalogAndHealth) {
  ztest::HttpPeer peer;
  peer.On("GET", "/v1/kv/app/conf", 200,
          R"([{"LockIndex":0,"Key":"app/conf","Flags":0,"Value":"aGVsbG8gd29ybGQ=","CreateIndex":5,"ModifyIndex":5}])")
      .On("GET", "/v1/kv/app/null", 200, R"([{"Key":"app/null","Flags":0,"Value":null}])")
      .On("GET", "/v1/kv/?keys=true", 200, R"(["a","b"])")
      .On("PUT", "/v1/kv/app/conf", 200, "true")
      .On("PUT", "/v1/kv/bad", 500, "boom")
      .On("DELETE", "/v1/kv/app/conf", 200, "true")
      .On("DELETE", "/v1/kv/locked", 500, "")
      .On("GET", "/v1/health/service/web%2Fapi", 200, "[]");
  ASSERT_TRUE(peer.Start());
  ZConsul c;
  Open(&c, peer);
  c.SetToken(ZString("tok"));
  // The reply carries the value in base64 inside a JSON array, and the client hands back the
  // decoded bytes, not the JSON.
  EXPECT_EQ(S(c.KVGet(ZString("app/conf"))), "hello world");
  // A key stored without a value has "Value":null and reads as empty. The empty LastError on the
  // next line is what tells this case from a failed read.
  EXPECT_EQ(S(c.KVGet(ZString("app/null"))), "");
  EXPECT_EQ(S(c.LastError()), "");
  // An empty prefix is allowed and lists from the root, as /v1/kv/?keys=true. A "." segment inside
  // a prefix is refused before a request is made.
  EXPECT_EQ(S(c.KVKeys(ZString(""))), R"(["a","b"])");
  EXPECT_EQ(S(c.KVKeys(ZString("a/./b"))), "");
  EXPECT_EQ(S(c.LastError()), "invalid key prefix");
  // The explicit length 3 keeps the NUL in the middle. The hex escape stops before 'w', which is
  // no hex digit, so the bytes are v, NUL, w.
  EXPECT_TRUE(c.KVPut(ZString("app/conf"), ZByteArray("v\x00w", 3), 0));
  EXPECT_FALSE(c.KVPut(ZString("bad"), ZByteArray("x", 1), 0));
  EXPECT_EQ(S(c.LastError()), "Put HTTP 500");
  EXPECT_TRUE(c.KVDelete(ZString("app/conf")));
  EXPECT_FALSE(c.KVDelete(ZString("locked")));
  EXPECT_EQ(S(c.LastError()), "Delete HTTP 500");
  // A service name is a single path segment, so its slash travels as %2F, while the slash in the
  // key app/conf above stays a path separator.
  EXPECT_EQ(S(c.Health(ZString("web/api"), false)), "[]");
  EXPECT_EQ(S(c.Health(ZString(".."), false)), "");
  EXPECT_EQ(S(c.LastError()), "invalid service");
  auto seen = peer.Requests();
  // Two KVGet, one KVKeys, two KVPut, two KVDelete and one Health make 8, in call order, so index
  // 3 below is the first KVPut.
  ASSERT_EQ(seen.size(), 8u);  // the refused prefix and service sent nothing
  EXPECT_EQ(seen[0].Header("X-Consul-Token"), "tok");
  EXPECT_EQ(seen[3].body, std::string("v\0w", 3));
  EXPECT_EQ(seen[3].Header("Content-Type"), "application/octet-stream");
}

TEST(HttpRiak, KeysBucketsAndStatusRules) {
  ztest::HttpPeer peer;
  peer.On("GET", "/buckets/b%20x/keys/k", 200, "raw\x01")
      .On("GET", "/buckets/b/keys/missing", 404, "not found")
      .On("PUT", "/buckets/b/keys/k", 201, "")
      .On("DELETE", "/buckets/b/keys/k", 404, "")
      .On("GET", "/buckets?buckets=true", 500, "")
      .On("GET", "/stats", 200, R"({"vnode_gets":0})");
  ASSERT_TRUE(peer.Start());
  ZRiak c;
  Open(&c, peer);
  EXPECT_EQ(S(c.Get(ZString("b x"), ZString("k"))), "raw\x01");
  // A 404 means different things by operation: reading a missing key is an error, but the Delete
  // below succeeds on its 404, since the key is gone either way.
  EXPECT_EQ(S(c.Get(ZString("b"), ZString("missing"))), "");
  EXPECT_EQ(S(c.LastError()), "Get HTTP 404");
  EXPECT_TRUE(c.Put(ZString("b"), ZString("k"), ZByteArray("{}", 2), "application/json"));
  EXPECT_TRUE(c.Delete(ZString("b"), ZString("k")));
  // Here the error text is a fixed phrase without the status, unlike the "Get HTTP 404" above.
  EXPECT_EQ(S(c.ListBuckets()), "");
  EXPECT_EQ(S(c.LastError()), "ListBuckets failed");
  EXPECT_EQ(S(c.Stats()), R"({"vnode_gets":0})");
  EXPECT_FALSE(c.Put(ZString(".."), ZString("k"), ZByteArray("x", 1), "application/json"));
  EXPECT_EQ(S(c.LastError()), "invalid bucket or key");
  EXPECT_EQ(S(c.Get(ZString("b"), ZString(""))), "");
  // The ".." bucket and the empty key are refused locally, so only the six calls before them
  // reached the peer.
  EXPECT_EQ(peer.RequestCount(), 6u);
}

TEST(HttpCouchDB, DocumentsRevisionsAndErrors) {
  ztest::HttpPeer peer;
  peer.On("PUT", "/mydb/doc1", 201, R"({"ok":true,"id":"doc1","rev":"1-abc"})")
      .On("GET", "/mydb/doc1", 200, R"({"_id":"doc1","_rev":"1-abc"})")
      .On("GET", "/mydb/nope", 404, R"({"error":"not_found","reason":"missing"})")
      .On("DELETE", "/mydb/doc1?rev=1-abc", 409, R"({"error":"conflict"})")
      .On("PUT", "/newdb", 201, R"({"ok":true})")
      .On("GET", "/mydb/_all_docs?include_docs=true", 200, R"({"rows":[]})")
      .On("POST", "/mydb/_find", 200, R"({"docs":[]})");
  ASSERT_TRUE(peer.Start());
  ZCouchDB c;
  Open(&c, peer);
  // PutDoc returns the new revision taken from the reply's "rev" field, not the whole body.
  // DeleteDoc needs such a revision and sends it as the rev query parameter.
  EXPECT_EQ(S(c.PutDoc(ZString("mydb"), ZString("doc1"), ZString(R"({"a":1})"))), "1-abc");
  EXPECT_EQ(S(c.GetDoc(ZString("mydb"), ZString("doc1"))), R"({"_id":"doc1","_rev":"1-abc"})");
  EXPECT_EQ(S(c.GetDoc(ZString("mydb"), ZString("nope"))), "");
  EXPECT_EQ(S(c.LastError()), "GetDoc: HTTP 404");
  EXPECT_FALSE(c.DeleteDoc(ZString("mydb"), ZString("doc1"), ZString("1-abc")));
  EXPECT_EQ(S(c.LastError()), "DeleteDoc: HTTP 409");
  // An empty revision is refused before sending, so it leaves no trace in the request count below.
  EXPECT_FALSE(c.DeleteDoc(ZString("mydb"), ZString("doc1"), ZString("")));
  EXPECT_EQ(S(c.LastError()), "invalid db, docId, or rev");
  EXPECT_TRUE(c.CreateDB(ZString("newdb")));
  EXPECT_EQ(S(c.AllDocs(ZString("mydb"), true)), R"({"rows":[]})");
  EXPECT_EQ(S(c.AllDocs(ZString(".."), true)), "");
  EXPECT_EQ(S(c.LastError()), "invalid db");
  EXPECT_EQ(S(c.Find(ZString("mydb"), ZString(R"({"selector":{}})"))), R"({"docs":[]})");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[4].Header("Content-Length"), "0");  // CreateDB sends no body

  struct Rev {
    std::string reply, rev;
  } revs[] = {
      {R"({"meta":{"rev":"x"},"rev":"2-b"})", "2-b"},
      {R"({"rev":1})", ""},
      {R"([{"rev":"x"}])", ""},
      {R"(  {"id":"a\"b","rev":"3-\u00e9"})", "3-?"},
      {R"({"list":["rev",{"rev":"no"}],"rev":"4-d"})", "4-d"},
      {R"({"rev":"unterminated)", ""},
  };
  for (const Rev& r : revs) EXPECT_EQ(S(ZCouchDB::ExtractRev(Z(r.reply))), r.rev) << r.reply;
}

TEST(HttpCouchbase, QueryServiceBodies) {
  ztest::HttpPeer peer;
  peer.On("POST", "/query/service", 200, R"({"results":[{"ping":1}],"status":"success"})");
  ASSERT_TRUE(peer.Start());
  ZCouchbase c;
  Open(&c, peer);
  EXPECT_NE(S(c.Query(Z("SELECT \"a\"\n\x01"))), "");
  // The name is wrapped in backticks, so a backtick inside it is doubled. Left single, it would
  // end the identifier after "travel".
  EXPECT_NE(S(c.CreatePrimaryIndex(ZString("travel`sample"))), "");
  EXPECT_NE(S(c.Ping()), "");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"statement":"SELECT \"a\"\n\u0001"})");
  EXPECT_EQ(seen[1].body, R"({"statement":"CREATE PRIMARY INDEX ON `travel``sample`"})");
  EXPECT_EQ(seen[2].body, R"({"statement":"SELECT 1 AS ping"})");
  // The first peer already answers this path with 200, so the refusal comes from a second peer
  // with its own client.
  ztest::HttpPeer failing;
  failing.On("POST", "/query/service", 400, R"({"errors":[{"code":3000}]})");
  ASSERT_TRUE(failing.Start());
  ZCouchbase f;
  Open(&f, failing);
  EXPECT_EQ(S(f.Query(ZString("SELEC"))), "");
  EXPECT_EQ(S(f.LastError()), R"(HTTP 400: {"errors":[{"code":3000}]})");
}

TEST(HttpArangoDB, DatabasePrefixAndDocuments) {
  ztest::HttpPeer peer;
  peer.On("POST", "/_db/_system/_api/cursor", 201, R"({"result":[1],"hasMore":false,"code":201,"error":false})")
      .On("POST", "/_db/shop/_api/document/a%2Fb", 409, R"({"error":true,"errorNum":1210})")
      .On("PUT", "/_db/shop/_api/document/users/k1", 409, R"({"error":true})")
      .On("DELETE", "/_db/shop/_api/document/users/k1", 200, R"({"_key":"k1"})")
      .On("GET", "/_api/database", 200, R"({"result":["_system"]})");
  ASSERT_TRUE(peer.Start());
  ZArangoDB c;
  Open(&c, peer);
  // Before SetScope is called the client works in _system, as the /_db/_system prefix of the
  // scripted path shows.
  EXPECT_NE(S(c.Query(ZString(R"({"query":"RETURN 1"})"))), "");
  c.SetScope(ZString("shop"));
  // The slash in the collection name is sent as %2F. Unescaped, the path would read as collection
  // a, key b.
  EXPECT_EQ(S(c.InsertDocument(ZString("a/b"), ZString("{}"))), "");
  EXPECT_EQ(S(c.LastError()), R"(HTTP 409: {"error":true,"errorNum":1210})");
  // Both calls meet a 409, but the error here holds the status alone, while InsertDocument's also
  // carries the reply body.
  EXPECT_EQ(S(c.ReplaceDocument(ZString("users"), ZString("k1"), ZString("{}"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 409");
  EXPECT_TRUE(c.DeleteDocument(ZString("users"), ZString("k1")));
  // A bad scope surfaces in the calls that put it into a path, each with its own message.
  // ListDatabases still works because its path has no /_db prefix.
  c.SetScope(ZString(".."));
  EXPECT_EQ(S(c.ListCollections()), "");
  EXPECT_EQ(S(c.LastError()), "invalid database");
  EXPECT_EQ(S(c.GetDocument(ZString("users"), ZString("k"))), "");
  EXPECT_EQ(S(c.LastError()), "invalid database, collection, or key");
  EXPECT_NE(S(c.ListDatabases()), "");
  EXPECT_EQ(peer.RequestCount(), 5u);
}

TEST(HttpSurrealDB, NamespaceHeadersAndRecordApi) {
  ztest::HttpPeer peer;
  peer.On("POST", "/sql", 200, R"([{"result":[],"status":"OK","time":"1ms"}])")
      .On("PATCH", "/key/person/tobie", 200, R"([{"result":[{"id":"person:tobie"}],"status":"OK"}])")
      .On("DELETE", "/key/person/tobie", 500, "")
      .On("DELETE", "/key/person/jaime", 200,
          R"([{"result":"You don't have permission to delete this record","status":"ERR","time":"9us"}])")
      .On("GET", "/key/person/tobie", 200, R"([{"result":[],"status":"OK"}])");
  ASSERT_TRUE(peer.Start());
  ZSurrealDB c;
  Open(&c, peer);
  // Set twice on purpose: the second call must replace the headers of the first, which is checked
  // on the first request below.
  c.SetNamespace(ZString("test"), ZString(""));
  c.SetNamespace(ZString("ns1"), ZString("db1"));
  // An empty query is not refused locally. It goes out with Content-Length 0.
  EXPECT_NE(S(c.Query(ZString(""))), "");
  EXPECT_NE(S(c.Patch(ZString("person"), ZString("tobie"), ZString(R"({"a":1})"))), "");
  EXPECT_FALSE(c.Delete(ZString("person"), ZString("tobie")));
  EXPECT_EQ(S(c.LastError()), "HTTP 500");
  // A delete the service answers with a failed statement is no delete.
  EXPECT_FALSE(c.Delete(ZString("person"), ZString("jaime")));
  EXPECT_EQ(S(c.LastError()), "You don't have permission to delete this record");
  // A record that is not found is no failure: the statement's status is OK, so the body with its
  // empty result list is returned.
  EXPECT_NE(S(c.Select(ZString("person"), ZString("tobie"))), "");
  EXPECT_EQ(S(c.Select(ZString("person"), ZString(".."))), "");
  EXPECT_EQ(S(c.LastError()), "invalid table or id");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 5u);
  // Header lines are replaced, never repeated.
  int ns = 0;
  // Each comparison adds 0 or 1. Counting over the raw header list reveals a repeated line, which
  // a lookup of one value by name could miss.
  for (const auto& h : seen[0].headers) ns += h.first == "NS";
  EXPECT_EQ(ns, 1);
  EXPECT_EQ(seen[0].Header("NS"), "ns1");
  EXPECT_EQ(seen[0].Header("DB"), "db1");
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
}

TEST(HttpEtcd, PathsAndBodiesAtAScriptedPeer) {
  ztest::HttpPeer peer;
  peer.On("PUT", "/v2/keys/a", 201, R"({"action":"set"})")
      .On("GET", "/v2/keys/config?recursive=true", 200, R"({"action":"get"})")
      .On("GET", "/v2/keys/", 200, R"({"action":"get","node":{"dir":true}})")
      .On("DELETE", "/v2/keys/empty", 200, "");
  ASSERT_TRUE(peer.Start());
  ZEtcd c;
  Open(&c, peer);
  // The value is form data, so the space becomes %20 and the ampersand %26. A bare & would end the
  // value at "x y" and start a new field before ttl.
  EXPECT_NE(S(c.Set(ZString("a"), ZString("x y&z"), 30)), "");
  EXPECT_NE(S(c.Get(ZString("config"), true)), "");
  // The key "/" maps to /v2/keys/ with no doubled slash.
  EXPECT_NE(S(c.Get(ZString("/"), false)), "");
  // Status 200 is not enough for Delete: with an empty body it reports failure.
  EXPECT_FALSE(c.Delete(ZString("empty"), false));
  EXPECT_EQ(S(c.Get(ZString("a/../b"), false)), "");
  EXPECT_EQ(S(c.LastError()), "invalid key");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "value=x%20y%26z&ttl=30");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(HttpEtcd, RealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_ETCD_PORT", port);
  // etcdctl serves as an independent second client. It reads what ZEtcd wrote and writes a key for
  // ZEtcd to read, so an encoding error made the same way in both directions would still show.
  std::string endpoint = "ETCDCTL_API=2 etcdctl --endpoints http://127.0.0.1:" + std::to_string(port) + " ";
  ZEtcd c;
  ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), port, 5000));
  ASSERT_NE(S(c.Set(ZString("/zt/app/greeting"), ZString("hello world & more"), 0)), "") << c.LastError().Data();
  std::string out;
  ztest::RunCommand(endpoint + "get /zt/app/greeting", &out);
  EXPECT_EQ(out, "hello world & more\n");
  ztest::RunCommand(endpoint + "set /zt/app/other fromcli", &out);
  // The key is given without its leading slash and still names the /zt directory. The recursive
  // read must return both the client's key and the one set from the command line.
  std::string all = S(c.Get(ZString("zt"), true));
  EXPECT_NE(all.find("hello world \\u0026 more"), std::string::npos) << all;
  EXPECT_NE(all.find("fromcli"), std::string::npos) << all;
  EXPECT_TRUE(c.Mkdir(ZString("/zt/tmpdir"), 60));
  std::string dir = S(c.Get(ZString("/zt/tmpdir"), false));
  EXPECT_NE(dir.find("\"ttl\":"), std::string::npos) << dir;
  EXPECT_TRUE(c.Delete(ZString("/zt/app/greeting"), false));
  EXPECT_EQ(S(c.Get(ZString("/zt/app/greeting"), false)), "");
  std::string missing = S(c.LastError());
  // rfind with position 0 matches only at the start, making this a prefix test. The rest of etcd's
  // message is left open.
  EXPECT_EQ(missing.rfind("HTTP 404: {\"errorCode\":100", 0), 0u) << missing;
  EXPECT_EQ(S(c.Get(ZString("zt/../x"), false)), "");
  EXPECT_EQ(S(c.LastError()), "invalid key");
  // Removes the whole tree, including the directory whose ttl has not run out, so that later runs
  // start clean.
  EXPECT_TRUE(c.Delete(ZString("/zt"), true));

  // With v2 authentication on, a wrong password is answered 401 with etcd's
  // body; authentication is switched off again for the other tests.
  ASSERT_EQ(ztest::RunCommand(endpoint + "user add root:lab-root-pw", &out), 0) << out;
  ASSERT_EQ(ztest::RunCommand(endpoint + "auth enable", &out), 0) << out;
  ZEtcd wrong;
  ASSERT_TRUE(wrong.Connect(ZString("127.0.0.1"), port, 5000));
  wrong.SetBasicAuth(ZString("root"), ZString("not-it"));
  EXPECT_EQ(S(wrong.Get(ZString("/"), false)), "");
  // The error is copied now and checked only after authentication is off again, so a mismatch
  // cannot keep the cleanup from running.
  std::string denied = S(wrong.LastError());
  // Disabling needs root's credentials because authentication is still on. Removing the user
  // afterwards needs none, so these two commands must stay in this order.
  ztest::RunCommand(endpoint + "-u root:lab-root-pw auth disable", &out);
  ztest::RunCommand(endpoint + "user remove root", &out);
  EXPECT_EQ(denied.rfind("HTTP 401: ", 0), 0u) << denied;
  EXPECT_NE(denied.find("errorCode"), std::string::npos) << denied;
}
