#include <gtest/gtest.h>

#include <random>
#include <string>

#include "TKDB/Store/Redact.h"

using zulvar::ZString;

namespace {
std::string Redact(const char* s) { return RedactStatement(ZString(s)).Data(); }
}  // namespace

TEST(Redact, MasksSecretsAndKeepsEverythingElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT * FROM t WHERE a = 'x';\r\n\tORDER BY 1", "SELECT * FROM t WHERE a = 'x';\r\n\tORDER BY 1"},
      {"AUTH s3cret", "AUTH ***"},
      {"  auth alice s3cret", "  auth alice ***"},
      {"AUTH \"p w\"\nGET k", "AUTH \"***\"\nGET k"},
      {"AUTH a;AUTH b", "AUTH ***;AUTH ***"},
      {"postgres://bob:pw@db:5432/x mysql://eve:p2@h/y", "postgres://bob:***@db:5432/x mysql://eve:***@h/y"},
      {"redis://bob@host/0", "redis://bob@host/0"},
      {"http://host/path@x:y", "http://host/path@x:y"},
      {"CREATE USER u IDENTIFIED BY 'pw'", "CREATE USER u IDENTIFIED BY '***'"},
      {"ALTER USER u IDENTIFIED WITH mysql_native_password BY 'pw'",
       "ALTER USER u IDENTIFIED WITH mysql_native_password BY '***'"},
      {"GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '*ABC'", "GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '***'"},
      {"SET PASSWORD FOR 'bob'@'localhost' = 'new'", "SET PASSWORD FOR 'bob'@'localhost' = '***'"},
      {"ALTER USER u PASSWORD EXPIRE", "ALTER USER u PASSWORD EXPIRE"},
      {"ALTER USER u PASSWORD HISTORY 5", "ALTER USER u PASSWORD HISTORY 5"},
      {"ALTER USER u PASSWORD REUSE INTERVAL 30 DAY", "ALTER USER u PASSWORD REUSE INTERVAL 30 DAY"},
      {"ALTER USER u PASSWORD LOCK TIME 2", "ALTER USER u PASSWORD LOCK TIME 2"},
      {"ALTER ROLE r PASSWORD 'x'", "ALTER ROLE r PASSWORD '***'"},
      {"SELECT password_hash, old_password FROM users", "SELECT password_hash, old_password FROM users"},
      {"CONFIG SET requirepass hunter2", "CONFIG SET requirepass ***"},
      {"api_key: abc123", "api_key: ***"},
      {"Aws_Secret_Access_Key=XYZ", "Aws_Secret_Access_Key=***"},
      {"x api_key", "x api_key"},
      {"SET PASSWORD = 'it''s'", "SET PASSWORD = '***'"},
      {"SET PASSWORD = 'a\\'b' rest", "SET PASSWORD = '***' rest"},
      {"SET PASSWORD = 'open", "SET PASSWORD = '***'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

// Secrets wherever they stand in a stored text: later lines, error texts
// quoting the statement, other commands' clauses, JSON, shell and headers.
TEST(Redact, MasksSecretsAnywhereInEveryForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // AUTH and its relatives
      {"SQLite 语句执行失败: AUTH pw", "SQLite 语句执行失败: AUTH ***"},
      {"PING\nAUTH pw", "PING\nAUTH ***"},
      {"PING\nAUTH alice pw\nGET k", "PING\nAUTH alice ***\nGET k"},
      {"HELLO 3 AUTH u pw", "HELLO 3 AUTH u ***"},
      {"HELLO 3 AUTH u pw SETNAME app", "HELLO 3 AUTH u *** SETNAME app"},
      {"MIGRATE h 6379 \"\" 0 5000 AUTH pw", "MIGRATE h 6379 \"\" 0 5000 AUTH ***"},
      {"MIGRATE h 6379 \"\" 0 5000 AUTH pw KEYS a b", "MIGRATE h 6379 \"\" 0 5000 AUTH *** KEYS a b"},
      {"MIGRATE h 6379 \"\" 0 5000 AUTH2 u pw KEYS a", "MIGRATE h 6379 \"\" 0 5000 AUTH2 u *** KEYS a"},
      {"ACL SETUSER bob on >pw ~* +@all", "ACL SETUSER bob on >*** ~* +@all"},
      {"ACL SETUSER bob on #5e88489 <old !ab12 resetkeys", "ACL SETUSER bob on #*** <*** !*** resetkeys"},
      {"ACL SETUSER bob \">p w\"\nGET x", "ACL SETUSER bob \">***\"\nGET x"},
      {"ACL SETUSER bob on ~*", "ACL SETUSER bob on ~*"},
      // key = value, JSON, YAML and shell forms
      {"{\"password\":\"S3cr3t\"}", "{\"password\":\"***\"}"},
      {"{\"user\": \"u\", \"Password\" : \"S3cr3t\", \"n\": 1}", "{\"user\": \"u\", \"Password\" : \"***\", \"n\": 1}"},
      {"{\"token\":12345}", "{\"token\":***}"},
      {"db.createUser({user: 'u', pwd: 'p', roles: []})", "db.createUser({user: 'u', pwd: '***', roles: []})"},
      {"db.changeUserPassword('u', 'newpw')", "db.changeUserPassword('u', '***')"},
      {"host=h user=u password=pw dbname=d", "host=h user=u password=*** dbname=d"},
      {"?user=u&passwd=pw&x=1", "?user=u&passwd=***&x=1"},
      {"client_secret=abc db_password: xyz", "client_secret=*** db_password: ***"},
      {"mysql -u root --password=pw -e 'SELECT 1'", "mysql -u root --password=*** -e 'SELECT 1'"},
      {"redis-cli --pass x --api-token tk", "redis-cli --pass *** --api-token ***"},
      {"SELECT token, secret FROM t", "SELECT token, secret FROM t"},
      {"SELECT password_hash FROM users WHERE token_id = 3", "SELECT password_hash FROM users WHERE token_id = 3"},
      // headers
      {"Authorization: Bearer eyJhbGciOi.x.y\nAccept: */*", "Authorization: Bearer ***\nAccept: */*"},
      {"curl -H 'Authorization: Basic dXNlcjpwdw==' http://h/", "curl -H 'Authorization: Basic ***' http://h/"},
      {"{\"headers\":{\"Authorization\":\"Bearer abc\"}}", "{\"headers\":{\"Authorization\":\"Bearer ***\"}}"},
      {"Proxy-Authorization: secretvalue", "Proxy-Authorization: ***"},
      {"X-Api-Key: k123", "X-Api-Key: ***"},
      {"token expired; use Bearer abc.def", "token expired; use Bearer ***"},
      // URLs in any text
      {"连接失败: mongodb://admin:pw@127.0.0.1:27017/db", "连接失败: mongodb://admin:***@127.0.0.1:27017/db"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

// ClickHouse's object-storage table functions carry the key and secret as
// plain arguments; url() carries them in its URL or its headers().
TEST(Redact, MasksTableFunctionCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT * FROM s3('https://b.s3.amazonaws.com/f.csv', 'AKIAXYZ', 'wJalr/K7', 'CSV')",
       "SELECT * FROM s3('https://b.s3.amazonaws.com/f.csv', '***', '***', 'CSV')"},
      {"INSERT INTO FUNCTION S3 ( 'https://h/b/k',\n'AKIAXYZ' ,\"wJalr\") SELECT 1",
       "INSERT INTO FUNCTION S3 ( 'https://h/b/k',\n'***' ,\"***\") SELECT 1"},
      {"SELECT * FROM s3Cluster('c', 'https://h/b/*.csv', 'AKIA1', 'sec1')",
       "SELECT * FROM s3Cluster('c', 'https://h/b/*.csv', '***', '***')"},
      {"SELECT * FROM gcs('https://h/b/k', 'HMACKEY', 'HMACSECRET', 'Parquet')",
       "SELECT * FROM gcs('https://h/b/k', '***', '***', 'Parquet')"},
      {"SELECT * FROM s3('https://h/b/f.csv', 'CSV', 'a UInt8')", "SELECT * FROM s3('https://h/b/f.csv', 'CSV', 'a UInt8')"},
      {"SELECT * FROM s3('https://h/b/f', NOSIGN, 'CSV')", "SELECT * FROM s3('https://h/b/f', NOSIGN, 'CSV')"},
      {"SELECT * FROM s3('https://h/b/f', 'auto', 'a UInt8')", "SELECT * FROM s3('https://h/b/f', 'auto', 'a UInt8')"},
      {"SELECT s3_path, s3 FROM t", "SELECT s3_path, s3 FROM t"},
      {"SELECT * FROM url('http://u:pw@h/f.csv', CSV)", "SELECT * FROM url('http://u:***@h/f.csv', CSV)"},
      {"SELECT * FROM url('http://h/f', CSV, 'a String', headers('Authorization'='Bearer tok', 'X-Api-Key'='k1'))",
       "SELECT * FROM url('http://h/f', CSV, 'a String', headers('Authorization'='Bearer ***', 'X-Api-Key'='***'))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

// The connection's own secret, wherever it stands: quoted back by a server
// inside words, doubled, at either end; the rules still run after it.
TEST(Redact, MasksEveryLiteralOccurrenceOfTheSecret) {
  struct Case {
    const char* in;
    const char* secret;
    const char* out;
  } cases[] = {
      {"ERROR: syntax error at or near \"hunter2\"", "hunter2", "ERROR: syntax error at or near \"***\""},
      {"You have an error near 'xhunter2y' at line 1", "hunter2", "You have an error near 'x***y' at line 1"},
      {"hunter2hunter2", "hunter2", "******"},
      {"hunter", "hunter2", "hunter"},
      {"no secret here", "", "no secret here"},
      {"\xe5\xaf\x86\xe7\xa0\x81 x", "\xe5\xaf\x86\xe7\xa0\x81", "*** x"},
      {"AUTH other; GET hunter2", "hunter2", "AUTH ***; GET ***"},
      {"aaa", "aa", "***a"},
      {"abababa", "aba", "***b***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(RedactStoredText(ZString(c.in), ZString(c.secret)).Data()), c.out) << c.in;
  }
  // Seeded random texts over a small alphabet, against the plain
  // left-to-right search: every occurrence replaced, none overlapping.
  std::mt19937 rng(41);
  for (int round = 0; round < 2000; round++) {
    std::string text, secret;
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; i++) text += static_cast<char>('a' + rng() % 3);
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; i++) secret += static_cast<char>('a' + rng() % 3);
    std::string want;
    for (size_t pos = 0; pos < text.size();) {
      if (text.compare(pos, secret.size(), secret) == 0) {
        want += "***";
        pos += secret.size();
      } else {
        want += text[pos++];
      }
    }
    ZString got = MaskSecretText(ZString(text.c_str()), ZString(secret.c_str()));
    ASSERT_EQ(std::string(got.Data(), got.Length()), want) << text << " / " << secret;
  }
}

TEST(Redact, TellsWhetherATextHoldsCredentials) {
  const char* holding[] = {"mongodb://u:p@h/db", "Authorization: Basic dTpw", "token=abc", "s3('u','k','s')"};
  const char* clean[] = {"postgres", "/home/u/a.sqlite", "mongodb://u@h/db", "us-east-1", "admin", ""};
  for (const char* t : holding) EXPECT_TRUE(HoldsCredentials(ZString(t))) << t;
  for (const char* t : clean) EXPECT_FALSE(HoldsCredentials(ZString(t))) << t;
}

TEST(Redact, IsIdempotentAndKeepsEmpty) {
  const char* inputs[] = {"AUTH x",          "CONFIG SET requirepass p", "mysql://a:b@c/d", "IDENTIFIED BY 'q'",
                          "ACL SETUSER u >p", "{\"password\":\"x\"}",     "Authorization: Bearer t",
                          "HELLO 3 AUTH u p", "MIGRATE h 1 k 0 9 AUTH2 u p"};
  for (const char* in : inputs) EXPECT_EQ(Redact(Redact(in).c_str()), Redact(in)) << in;
  EXPECT_TRUE(RedactStatement(ZString("")).IsEmpty());
}
