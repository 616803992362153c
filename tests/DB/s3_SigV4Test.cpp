// AWS Signature Version 4 and the object-storage client: the published S3
// examples byte for byte, botocore signing the same requests, and
// ZObjectStorage against a Python S3 peer that recomputes every signature.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/DB/Http/ZAwsSigV4.h"
#include "ZClasses/DB/Http/ZObjectStorage.h"
#include "support/ZBridgeSession.h"
#include "support/ZHttpPeer.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

constexpr char kAccess[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }

std::string Signature(const std::string& authorization) {
  size_t at = authorization.find("Signature=");
  return at == std::string::npos ? "" : authorization.substr(at + 10);
}

AwsSigV4Request Example(const char* method, const char* path, const char* query, const char* payloadHash) {
  AwsSigV4Request r;
  r.method = method;
  r.path = path;
  r.query = query;
  r.host = "examplebucket.s3.amazonaws.com";
  r.amzDate = "20130524T000000Z";
  r.accessKey = kAccess;
  r.secretKey = kSecret;
  r.region = "us-east-1";
  r.service = "s3";
  r.payloadHash = payloadHash;
  return r;
}

int64_t FixedClock() { return 1369353600; }  // 2013-05-24T00:00:00Z

}  // namespace

TEST(SigV4, PublishedS3Examples) {
  {  // GET object with a Range header.
    const char* names[] = {"range", "x-amz-content-sha256"};
    const char* values[] = {"bytes=0-9", kEmptyHash};
    AwsSigV4Request r = Example("GET", "/test.txt", nullptr, kEmptyHash);
    r.extraHeaderNames = names;
    r.extraHeaderValues = values;
    r.extraHeaderCount = 2;
    std::string a = S(SignAwsV4(r));
    EXPECT_EQ(a,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  }
  {  // PUT object, a '$' in the key.
    const char* body = "Welcome to Amazon S3.";
    std::string hash = S(Sha256Hex(body, 21));
    const char* names[] = {"Date", "x-amz-content-sha256", "x-amz-storage-class"};
    const char* values[] = {"Fri, 24 May 2013 00:00:00 GMT", hash.c_str(), "REDUCED_REDUNDANCY"};
    AwsSigV4Request r = Example("PUT", "/test$file.text", nullptr, hash.c_str());
    r.extraHeaderNames = names;
    r.extraHeaderValues = values;
    r.extraHeaderCount = 3;
    EXPECT_EQ(Signature(S(SignAwsV4(r))), "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
  }
  {  // GET ?lifecycle.
    const char* names[] = {"x-amz-content-sha256"};
    const char* values[] = {kEmptyHash};
    AwsSigV4Request r = Example("GET", "/", "lifecycle", kEmptyHash);
    r.extraHeaderNames = names;
    r.extraHeaderValues = values;
    r.extraHeaderCount = 1;
    EXPECT_EQ(Signature(S(SignAwsV4(r))), "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
  }
  {  // GET ?max-keys=2&prefix=J.
    const char* names[] = {"x-amz-content-sha256"};
    const char* values[] = {kEmptyHash};
    AwsSigV4Request r = Example("GET", "/", "max-keys=2&prefix=J", kEmptyHash);
    r.extraHeaderNames = names;
    r.extraHeaderValues = values;
    r.extraHeaderCount = 1;
    EXPECT_EQ(Signature(S(SignAwsV4(r))), "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  }
  {  // Presigned URL: only host signed, the credential in the query.
    AwsSigV4Request r = Example("GET", "/test.txt",
                                "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
                                "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
                                "X-Amz-SignedHeaders=host",
                                "UNSIGNED-PAYLOAD");
    r.omitDateAndToken = true;
    r.decodeFirst = true;
    EXPECT_EQ(Signature(S(SignAwsV4(r))), "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  }
}

TEST(SigV4, CanonicalisationEdges) {
  // Each case differs from a base request in one input; equal canonical forms
  // give equal signatures, so the table compares signatures of pairs.
  struct Case {
    const char* query;
    const char* sameAs;
  } queries[] = {
      {"acl", "acl="},
      {"a=2&a=1", "a=1&a=2"},
      {"list-type=2&max-keys=500&prefix=logs/2024", "list-type=2&max-keys=500&prefix=logs%2F2024"},
      {"b=1&a=2", "a=2&b=1"},
  };
  for (const Case& c : queries) {
    AwsSigV4Request a = Example("GET", "/", c.query, kEmptyHash);
    AwsSigV4Request b = Example("GET", "/", c.sameAs, kEmptyHash);
    a.decodeFirst = b.decodeFirst = true;
    EXPECT_EQ(S(SignAwsV4(a)), S(SignAwsV4(b))) << c.query;
  }
  AwsSigV4Request spaced = Example("GET", "/my-bucket/a%20b.txt", nullptr, kEmptyHash);
  AwsSigV4Request plain = Example("GET", "/my-bucket/a b.txt", nullptr, kEmptyHash);
  spaced.decodeFirst = true;
  EXPECT_EQ(S(SignAwsV4(spaced)), S(SignAwsV4(plain)));
  AwsSigV4Request bad = Example("GET", "/x%zz", nullptr, kEmptyHash);
  AwsSigV4Request badEncoded = Example("GET", "/x%25zz", nullptr, kEmptyHash);
  bad.decodeFirst = badEncoded.decodeFirst = true;
  EXPECT_EQ(S(SignAwsV4(bad)), S(SignAwsV4(badEncoded)));

  const char* names1[] = {"X-Custom"};
  const char* values1[] = {"  a  b  "};
  const char* names2[] = {"x-custom"};
  const char* values2[] = {"a b"};
  AwsSigV4Request h1 = Example("GET", "/", nullptr, kEmptyHash);
  AwsSigV4Request h2 = h1;
  h1.extraHeaderNames = names1;
  h1.extraHeaderValues = values1;
  h1.extraHeaderCount = 1;
  h2.extraHeaderNames = names2;
  h2.extraHeaderValues = values2;
  h2.extraHeaderCount = 1;
  EXPECT_EQ(S(SignAwsV4(h1)), S(SignAwsV4(h2)));
  EXPECT_NE(S(SignAwsV4(h1)).find("SignedHeaders=host;x-amz-date;x-custom,"), std::string::npos);

  AwsSigV4Request token = Example("GET", "/", nullptr, kEmptyHash);
  token.securityToken = "tok";
  token.omitDateAndToken = true;
  EXPECT_NE(S(SignAwsV4(token)).find("SignedHeaders=host,"), std::string::npos);
  AwsSigV4Request shortDate = Example("GET", "/", nullptr, kEmptyHash);
  shortDate.amzDate = "2013052";
  EXPECT_EQ(S(SignAwsV4(shortDate)), "");
  AwsSigV4Request noRegion = Example("GET", "/", nullptr, kEmptyHash);
  noRegion.region = nullptr;
  EXPECT_EQ(S(SignAwsV4(noRegion)), "");
  EXPECT_EQ(S(PercentDecode("a%2fb%2Fc%zz+%4")), "a/b/c%zz+%4");
  EXPECT_EQ(S(AmzDateText(FixedClock())), "20130524T000000Z");
}

TEST(SigV4, BotocoreSignsTheSameRequests) {
  std::string dir = ztest::MakeTempDir("sigv4_boto");
  // Queries go to botocore already encoded, as it signs them as given.
  struct Req {
    const char* method;
    const char* path;
    const char* query;
    const char* body;
  } reqs[] = {
      {"GET", "/bucket/", "list-type=2&max-keys=200&prefix=logs%2F2024%2F", ""},
      {"PUT", "/bucket/dir/my%20file.txt", "", "hello"},
      {"DELETE", "/bucket/a%24b", "", ""},
      {"HEAD", "/bucket/x", "", ""},
      {"GET", "/bucket/", "list-type=2&prefix=%C3%A9t%C3%A9", ""},
  };
  std::string script =
      "import sys, datetime\n"
      "from unittest import mock\n"
      "from botocore.auth import S3SigV4Auth\n"
      "from botocore.awsrequest import AWSRequest\n"
      "from botocore.credentials import Credentials\n"
      "creds = Credentials(sys.argv[1], sys.argv[2])\n"
      "fixed = datetime.datetime(2013, 5, 24, 0, 0, 0)\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    method, path, query, body = line.split('\\t')\n"
      "    url = 'http://127.0.0.1:9000' + path + ('?' + query if query else '')\n"
      "    req = AWSRequest(method=method, url=url, data=body.encode())\n"
      "    with mock.patch('botocore.auth.datetime') as d:\n"
      "        d.datetime.utcnow.return_value = fixed\n"
      "        S3SigV4Auth(creds, 's3', 'us-east-1').add_auth(req)\n"
      "    print(req.headers['Authorization'])\n";
  ztest::WriteFile(dir + "/boto.py", script);
  std::string input;
  for (const Req& r : reqs) input += std::string(r.method) + "\t" + r.path + "\t" + r.query + "\t" + r.body + "\n";
  ztest::WriteFile(dir + "/in.txt", input);
  std::string out;
  ASSERT_EQ(ztest::RunCommand(ztest::ShellQuote(ztest::Python()) + " " + ztest::ShellQuote(dir + "/boto.py") + " " +
                                  kAccess + " " + kSecret + " < " + ztest::ShellQuote(dir + "/in.txt"),
                              &out),
            0)
      << out;
  std::string ours;
  for (const Req& r : reqs) {
    std::string hash = S(Sha256Hex(r.body, static_cast<int>(strlen(r.body))));
    const char* names[] = {"x-amz-content-sha256"};
    const char* values[] = {hash.c_str()};
    AwsSigV4Request q;
    q.method = r.method;
    q.path = r.path;
    q.query = r.query;
    q.host = "127.0.0.1:9000";
    q.amzDate = "20130524T000000Z";
    q.accessKey = kAccess;
    q.secretKey = kSecret;
    q.region = "us-east-1";
    q.service = "s3";
    q.extraHeaderNames = names;
    q.extraHeaderValues = values;
    q.extraHeaderCount = 1;
    q.payloadHash = hash.c_str();
    q.decodeFirst = true;
    ours += S(SignAwsV4(q)) + "\n";
  }
  EXPECT_EQ(ours, out);
  ztest::RemoveTree(dir);
}

namespace {

// The Python S3 peer as a child process: started with the credentials it
// checks, stopped by closing its standard input.
class S3Peer {
 public:
  explicit S3Peer(bool anonymous = false) : dir_(ztest::MakeTempDir("s3peer")) {
    std::string cmd = ztest::ShellQuote(ztest::Python()) + " " +
                      ztest::ShellQuote(ztest::SourceDir() + "/tests/DB/s3_peer.py") + " " + kAccess + " " + kSecret +
                      (anonymous ? " --anonymous" : "") + " > " + ztest::ShellQuote(dir_ + "/port");
    pipe_ = popen(cmd.c_str(), "w");
    // Wait for the port line (the event), bounded.
    for (int i = 0; i < 1000 && port_ == 0; i++) {
      std::string text = ztest::ReadFile(dir_ + "/port");
      if (!text.empty() && text.back() == '\n') port_ = std::stoi(text);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~S3Peer() {
    if (pipe_) pclose(pipe_);
    ztest::RemoveTree(dir_);
  }
  int Port() const { return port_; }

 private:
  std::string dir_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

}  // namespace

TEST(ObjectStorage, SignedOperationsAgainstAVerifyingPeer) {
  S3Peer peer;
  ASSERT_GT(peer.Port(), 0);
  ZObjectStorage c;
  ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
  ZString secret(kSecret);
  c.SetCredentials(ZString(kAccess), secret, ZString("us-east-1"), ZString("s3"));
  for (int i = 0; i < secret.Length(); i++) ASSERT_EQ(secret.Data()[i], 0);
  EXPECT_TRUE(c.CreateBucket(ZString("bkt"))) << c.LastError().Data();
  EXPECT_TRUE(c.PutObject(ZString("bkt"), ZString("dir/my file.txt"), ZString("hello s3"), "text/plain"))
      << c.LastError().Data();
  EXPECT_TRUE(c.PutObject(ZString("bkt"), ZString("logs/2024/a$b"), ZString(""), "text/plain"));
  ZByteArray got = c.GetObject(ZString("bkt"), ZString("dir/my file.txt"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.Data()), got.Size()), "hello s3");
  std::string head = S(c.HeadObject(ZString("bkt"), ZString("dir/my file.txt")));
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
  std::string list = S(c.ListObjects(ZString("bkt"), ZString("logs/2024/"), 200));
  EXPECT_NE(list.find("<Key>logs/2024/a$b</Key>"), std::string::npos) << list;
  EXPECT_EQ(list.find("my file"), std::string::npos);
  EXPECT_NE(S(c.ListObjects(ZString("bkt"), ZString(""), 1000)).find("<KeyCount>2</KeyCount>"), std::string::npos);
  EXPECT_EQ(c.GetObject(ZString("bkt"), ZString("missing")).Size(), 0);
  EXPECT_EQ(S(c.LastError()), "GetObject HTTP 404");
  EXPECT_TRUE(c.DeleteObject(ZString("bkt"), ZString("dir/my file.txt")));
  EXPECT_FALSE(c.DeleteBucket(ZString("bkt")));
  EXPECT_EQ(S(c.LastError()), "DeleteBucket HTTP 409");
  EXPECT_TRUE(c.DeleteObject(ZString("bkt"), ZString("logs/2024/a$b")));
  EXPECT_TRUE(c.DeleteBucket(ZString("bkt")));

  // A wrong secret is refused by the peer's own signature check.
  ZObjectStorage wrong;
  ASSERT_TRUE(wrong.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
  ZString other("not-the-secret");
  wrong.SetCredentials(ZString(kAccess), other, ZString("us-east-1"), ZString("s3"));
  EXPECT_FALSE(wrong.CreateBucket(ZString("x")));
  EXPECT_EQ(S(wrong.LastError()), "CreateBucket HTTP 403");
}

TEST(ObjectStorage, InputChecksHostValueAndClock) {
  ztest::HttpPeer peer;
  peer.On("*", "/", 200, "", ztest::HttpPeer::kPrefix);
  ASSERT_TRUE(peer.Start());
  ZObjectStorage c;
  ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
  EXPECT_EQ(S(c.HostValue()), "127.0.0.1:" + std::to_string(peer.Port()));
  ZString secret(kSecret);
  c.SetCredentials(ZString(kAccess), secret, ZString("us-east-1"), ZString("s3"));
  c.SetClock(FixedClock);
  EXPECT_EQ(S(c.ListObjects(ZString("b"), ZString(""), 0)), "");
  EXPECT_EQ(S(c.LastError()), "invalid maxKeys");
  EXPECT_EQ(S(c.ListObjects(ZString("b"), ZString("a/../b"), 10)), "");
  EXPECT_EQ(S(c.LastError()), "invalid prefix");
  EXPECT_FALSE(c.PutObject(ZString(".."), ZString("k"), ZString("x"), "text/plain"));
  EXPECT_EQ(S(c.LastError()), "invalid bucket");
  EXPECT_FALSE(c.DeleteObject(ZString("b"), ZString("dir/./x")));
  EXPECT_EQ(S(c.LastError()), "invalid bucket");
  EXPECT_EQ(peer.RequestCount(), 0u);
  c.ListObjects(ZString("my-bucket"), ZString(""), 1000);
  c.CreateBucket(ZString("a/b"));
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/my-bucket/?list-type=2");
  EXPECT_EQ(seen[0].Header("X-Amz-Date"), "20130524T000000Z");
  EXPECT_EQ(seen[0].Header("X-Amz-Content-Sha256"), kEmptyHash);
  EXPECT_NE(seen[0].Header("Authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
  EXPECT_EQ(seen[1].target, "/a%2Fb");
  EXPECT_EQ(seen[1].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[1].HasHeader("Content-Type"));

  struct HostCase {
    const char* host;
    int port;
    const char* value;
  } hosts[] = {{"10.0.0.5", 9000, "10.0.0.5:9000"}, {"10.0.0.5", 443, "10.0.0.5"}, {"[::1]", 9000, "[::1]:9000"},
               {"[::1]:9001", 9000, "[::1]:9001"},  {"::1", 9000, "::1"},           {"h:1", 9000, "h:1"}};
  for (const HostCase& h : hosts) {
    EXPECT_EQ(S(ZObjectStorage::HostValueFor(ZString(h.host), h.port)), h.value) << h.host;
  }
}

TEST(ObjectStorage, EndToEndThroughTheBridge) {
  S3Peer peer;
  ASSERT_GT(peer.Port(), 0);
  ztest::BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "s3", "object_storage", peer.Port(), kSecret, "bkt", kAccess, "eu-west-1"),
      s.Execute(2, "s3", "create_bucket", ""),
      s.Call(3, "db.testConn", "s3"),
      s.Execute(4, "s3", "put", "notes/hello.txt", "hello from the bridge"),
      s.Execute(5, "s3", "get", "notes/hello.txt"),
      s.Call(6, "db.explore", "s3"),
      s.Execute(7, "s3", "head", "notes/hello.txt"),
      s.Execute(8, "s3", "del", "notes/hello.txt"),
      s.Execute(9, "s3", "get", "notes/hello.txt"),
      // No region: still signed (for the default region), never Basic.
      s.Save(10, "s3b", "object_storage", peer.Port(), kSecret, "bkt", kAccess, ""),
      s.Execute(11, "s3b", "list", ""),
      R"({"t":"req","id":12,"m":"db.history"})",
  });
  EXPECT_TRUE(ztest::Has(a[1], "S3 CreateBucket 成功")) << a[1];
  EXPECT_TRUE(ztest::Has(a[2], "连通正常: S3 ListObjects (bkt)")) << a[2];
  EXPECT_TRUE(ztest::Has(a[3], "S3 PutObject 成功")) << a[3];
  EXPECT_TRUE(ztest::Has(a[4], "hello from the bridge")) << a[4];
  EXPECT_TRUE(ztest::Has(a[5], R"x({"name":"bkt","kind":"Object","detail":"S3 ListObjects (bkt)"})x")) << a[5];
  EXPECT_TRUE(ztest::Has(a[6], "S3 HeadObject") && ztest::Has(a[6], "Content-Length: 21")) << a[6];
  EXPECT_TRUE(ztest::Has(a[7], "S3 DeleteObject 成功")) << a[7];
  EXPECT_TRUE(ztest::Has(a[8], "GetObject HTTP 404")) << a[8];
  EXPECT_TRUE(ztest::Has(a[10], "S3 ListObjects (bkt)") && ztest::Has(a[10], R"("ok":true)")) << a[10];
  EXPECT_FALSE(ztest::Has(a[11], kSecret)) << a[11];
}
