#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TKDB/Store/Redact.h"

using zulvar::ZString;

namespace {
std::string Redact(const char* s) { return RedactStatement(ZString(s)).Data(); }

// What the page is shown of a server's summary after the statement ran.
std::string Shown(const char* statement, const char* summary, const char* secret = "") {
  RedactedExecution t;
  RedactExecution(ZString(statement), ZString(""), ZString(summary), ZString(secret), 4096, &t);
  return std::string(t.summary.Data(), t.summary.Length());
}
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
      {"psql --password-file=/run/secrets/db -c 'SELECT 1'", "psql --password-file=/run/secrets/db -c 'SELECT 1'"},
      {"tool --password-file /run/secrets/db --token-file=t.txt", "tool --password-file /run/secrets/db --token-file=t.txt"},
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
      {"You have an error near 'HUNTER2' at line 1", "hunter2", "You have an error near '***' at line 1"},
      {"hunter", "hunter2", "hunter"},
      {"no secret here", "", "no secret here"},
      {"\xe5\xaf\x86\xe7\xa0\x81 x\xe5\xaf\x86\xe7\xa0\x81x", "\xe5\xaf\x86\xe7\xa0\x81", "*** x***x"},
      {"AUTH other; GET hunter2", "hunter2", "AUTH other; GET ***"},  // the rules are the statement's
      // a short secret whole only: never inside a longer word; from 6 bytes
      // also after the letters of an option (its end whole), from 8 anywhere
      {"SELECT name, n FROM t WHERE a = 'a'", "a", "SELECT name, n FROM t WHERE *** = '***'"},
      {"xpw1 -ppw1 pw1", "pw1", "xpw1 -ppw1 ***"},
      // typed twice back to back: the first copy ends where the mask begins,
      // so it stands whole and is masked too
      {"xhunter2y hunter2hunter2 hunter2_x", "hunter2", "xhunter2y ****** hunter2_x"},
      {"hunter2hunter2hunter2hunter2.", "hunter2", "************."},
      {"xhunter22y hunter22hunter22 hunter22_x", "hunter22", "x***y ****** ***_x"},
      {"aaa aa.aa", "aa", "aaa ***.***"},
      {"x!pw!y (!pw!)", "!pw!", "x***y (***)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shown("", c.in, c.secret), c.out) << c.in;
  }
  // The history keeps the statement as typed but for the secret.
  RedactedExecution history;
  RedactExecution(ZString("SELECT name, n FROM t"), ZString("OK"), ZString("name\ta"), ZString("a"), 4096, &history);
  EXPECT_STREQ(history.statement.Data(), "SELECT name, n FROM t");
  EXPECT_STREQ(history.summary.Data(), "name\t***");
  // Seeded random texts over a small alphabet (a word byte, a blank, an
  // operator byte), against the plain left-to-right search: every
  // occurrence standing whole replaced, none overlapping.
  std::mt19937 rng(41);
  const char alphabet[] = "ab -";
  auto joined = [](const std::string& t, size_t i) { return i < t.size() && (t[i] == 'a' || t[i] == 'b'); };
  for (int round = 0; round < 4000; round++) {
    std::string text, secret;
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; i++) text += alphabet[rng() % 4];
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; i++) secret += alphabet[rng() % 4];
    std::string want;
    for (size_t pos = 0; pos < text.size();) {
      const bool whole = text.compare(pos, secret.size(), secret) == 0 &&
                         !(pos > 0 && joined(text, pos - 1) && joined(secret, 0)) &&
                         !(joined(text, pos + secret.size()) && joined(secret, secret.size() - 1));
      if (whole) {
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

// Forms of other servers and tools: Neo4j, MongoDB's shell, MySQL's REPLACE,
// URLs whose password holds '/' or '@', curl inside COPY ... TO PROGRAM,
// ClickHouse's table functions, Azure keys and etcd.
TEST(Redact, MasksTheFormsOfOtherServersAndTools) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ALTER CURRENT USER SET PASSWORD FROM 'old1' TO 'new2'", "ALTER CURRENT USER SET PASSWORD FROM '***' TO '***'"},
      {"CREATE USER u SET PASSWORD 'pw' CHANGE NOT REQUIRED", "CREATE USER u SET PASSWORD '***' CHANGE NOT REQUIRED"},
      {"db.auth('admin', 'Pw1')", "db.auth('admin', '***')"},
      {"db.auth({user: 'admin', pwd: 'Pw1'})", "db.auth({user: 'admin', pwd: '***'})"},
      {"ALTER USER u IDENTIFIED BY 'new' REPLACE 'old'", "ALTER USER u IDENTIFIED BY '***' REPLACE '***'"},
      {"SET PASSWORD = 'new' REPLACE 'old'", "SET PASSWORD = '***' REPLACE '***'"},
      {"SELECT dblink('postgres://bob:Sl/ashPw2@pg.example/db')", "SELECT dblink('postgres://bob:***@pg.example/db')"},
      {"mongodb://u:p@ss@h:27017/x", "mongodb://u:***@h:27017/x"},
      {"redis://:pw@h:6379/0", "redis://:***@h:6379/0"},
      {"https://h:8443/@scope/pkg", "https://h:8443/@scope/pkg"},
      {"COPY t TO PROGRAM 'curl -u admin:Pw1 -T - http://h/up'", "COPY t TO PROGRAM 'curl -u admin:*** -T - http://h/up'"},
      {"curl --user 'elastic:Pw1' http://h:9200", "curl --user 'elastic:***' http://h:9200"},
      {"mysql -u root -e 'SELECT 1'", "mysql -u root -e 'SELECT 1'"},
      {"SELECT * FROM remote('h:9000', db, t, 'u', 'Pw1')", "SELECT * FROM remote('h:9000', db, t, 'u', '***')"},
      {"SELECT * FROM remoteSecure('h', 'db.t', 'u', 'Pw1')", "SELECT * FROM remoteSecure('h', 'db.t', 'u', '***')"},
      {"SELECT * FROM mysql('h:3306', 'db', 't', 'u', 'Pw1')", "SELECT * FROM mysql('h:3306', 'db', 't', 'u', '***')"},
      {"SELECT * FROM postgresql('h:5432', 'db', 't', 'u', 'Pw1', 's')",
       "SELECT * FROM postgresql('h:5432', 'db', 't', 'u', '***', 's')"},
      {"SELECT * FROM azureBlobStorage('https://a.blob.core.windows.net', 'c', 'f.csv', 'acct', 'KeyB64==')",
       "SELECT * FROM azureBlobStorage('https://a.blob.core.windows.net', 'c', 'f.csv', 'acct', '***')"},
      {"SELECT * FROM azureBlobStorage('DefaultEndpointsProtocol=https;AccountName=a;AccountKey=KeyB64==;', 'c', 'f')",
       "SELECT * FROM azureBlobStorage('DefaultEndpointsProtocol=https;AccountName=a;AccountKey=***;', 'c', 'f')"},
      {"https://a.blob.core.windows.net/c?sv=2022&sig=AbC%2Bd", "https://a.blob.core.windows.net/c?sv=2022&sig=***"},
      {"Endpoint=sb://x/;SharedAccessSignature=SigVal", "Endpoint=sb://x/;SharedAccessSignature=***"},
      {"Driver={d};Server=h;Uid=u;Pwd=Pw1;", "Driver={d};Server=h;Uid=u;Pwd=***;"},
      {"host=h pw=Pw1", "host=h pw=***"},
      {"user add root:Pw1", "user add root:***"},
      {"etcdctl user add root", "etcdctl user add root"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

// A server quotes the statement's secret back in its own words: the values
// a rule masked are masked in every text of the execution, quoted or not,
// in any case. Wordings of PostgreSQL 15 and MariaDB 10.11.
TEST(Redact, MasksTheStatementsSecretsWhereTheServerEchoesThem) {
  struct Case {
    const char* statement;
    const char* summary;
    const char* out;
  } cases[] = {
      {"ALTER ROLE app WITH PASSWORD Sup3rSecretPw", "ERROR:  syntax error at or near \"Sup3rSecretPw\"",
       "ERROR:  syntax error at or near \"***\""},
      {"ALTER USER app IDENTIFIED BY Sup3rSecretPw",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
       "the right syntax to use near 'Sup3rSecretPw' at line 1",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
       "the right syntax to use near '***' at line 1"},
      {"CREATE ROLE x PASSWORD 'It''sMe'", "role \"it's\" ... It's It'sMe IT'SME", "role \"it's\" ... It's *** ***"},
      {"SELECT * FROM mysql('h', 'd', 't', 'u', 'MyPw7')", "Code: 1000. Access denied for u using password: mypw7",
       "Code: 1000. Access denied for u using password: ***"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.statement, c.summary), c.out) << c.statement;
  // Longer values first: one that holds another is masked whole.
  RedactedValues found;
  found.Add(ZString("abcd"));
  found.Add(ZString("xabcdy"));
  EXPECT_STREQ(found.MaskIn(ZString("xabcdy abcd")).Data(), "*** ***");
}

TEST(Redact, TellsWhetherATextHoldsCredentials) {
  const char* holding[] = {"mongodb://u:p@h/db", "Authorization: Basic dTpw", "token=abc", "s3('u','k','s')",
                           "postgres://bob:Sl/ashPw2@pg.example/db", "Server=h;pw=x", "AccountKey=abc==",
                           "SharedAccessSignature=sv=1&sig=x", "curl -u elastic:Pw1 http://h"};
  const char* clean[] = {"postgres", "/home/u/a.sqlite", "mongodb://u@h/db", "us-east-1", "admin", "", "db:5432/x"};
  for (const char* t : holding) EXPECT_TRUE(HoldsCredentials(ZString(t))) << t;
  for (const char* t : clean) EXPECT_FALSE(HoldsCredentials(ZString(t))) << t;
  // user:password@host without a scheme counts in the host field only.
  const char* hosts[] = {"admin:HostPw1@db.example", " u:p@10.0.0.1 ", "u:p/w@h"};
  for (const char* t : hosts) EXPECT_TRUE(HoldsCredentials(ZString(t), CredentialField::kHost)) << t;
  const char* plainHosts[] = {"db.example", "u@db.example", "db.example:5432", "[::1]", "fe80::1"};
  for (const char* t : plainHosts) EXPECT_FALSE(HoldsCredentials(ZString(t), CredentialField::kHost)) << t;
  // A user-name field is checked like the host, in its own shapes.
  const char* users[] = {"elastic:UserPw1", "scott/UserPw2@orcl", " u:p "};
  for (const char* t : users) EXPECT_TRUE(HoldsCredentials(ZString(t), CredentialField::kUser)) << t;
  const char* plainUsers[] = {"admin", "app_user", "u@example.com", "DOMAIN\\user", "sa"};
  for (const char* t : plainUsers) EXPECT_FALSE(HoldsCredentials(ZString(t), CredentialField::kUser)) << t;
  // Forms written in a field without their tool.
  const char* fieldForms[] = {":HostPw3@cache.example", "-a FieldPw1", "--tls -pFieldPw2",
                              "-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----"};
  EXPECT_TRUE(HoldsCredentials(ZString(fieldForms[0]), CredentialField::kHost));
  for (int i = 1; i < 4; i++) EXPECT_TRUE(HoldsCredentials(ZString(fieldForms[i]))) << fieldForms[i];
  EXPECT_EQ(Redact("-a FieldPw1"), "-a FieldPw1");  // no tool named: kept in statements
}

TEST(Redact, IsIdempotentAndKeepsEmpty) {
  const char* inputs[] = {"AUTH x",          "CONFIG SET requirepass p", "mysql://a:b@c/d", "IDENTIFIED BY 'q'",
                          "ACL SETUSER u >p", "{\"password\":\"x\"}",     "Authorization: Bearer t",
                          "HELLO 3 AUTH u p", "MIGRATE h 1 k 0 9 AUTH2 u p"};
  for (const char* in : inputs) EXPECT_EQ(Redact(Redact(in).c_str()), Redact(in)) << in;
  EXPECT_TRUE(RedactStatement(ZString("")).IsEmpty());
}

// Forms of servers, tools and configuration texts beyond SQL user
// management: each masked, the text around it kept byte for byte.
TEST(Redact, MasksEveryFormOfTheRuleTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // TDengine, Neo4j procedures, T-SQL procedures
      {"CREATE USER u PASS 'TdPw1' SYSINFO 1", "CREATE USER u PASS '***' SYSINFO 1"},
      {"ALTER USER u PASS \"TdPw2\"", "ALTER USER u PASS \"***\""},
      {"CALL dbms.security.createUser('bob', 'NeoPw1', false)", "CALL dbms.security.createUser('bob', '***', false)"},
      {"CALL dbms.security.changePassword('NeoPw2')", "CALL dbms.security.changePassword('***')"},
      {"CALL dbms.changePassword('NeoPw3')", "CALL dbms.changePassword('***')"},
      {"EXEC sp_addlogin 'bob', 'SqlPw1', 'db'", "EXEC sp_addlogin 'bob', '***', 'db'"},
      {"EXEC sp_addlogin N'bob', N'SqlPw2'", "EXEC sp_addlogin N'bob', N'***'"},
      {"EXEC sp_password 'Old1', 'New2', 'bob'", "EXEC sp_password '***', '***', 'bob'"},
      {"EXEC sp_addlinkedsrvlogin 'srv', 'false', NULL, 'ru', 'RmtPw1'",
       "EXEC sp_addlinkedsrvlogin 'srv', 'false', NULL, 'ru', '***'"},
      // ClickHouse functions and engines
      {"SELECT * FROM redis('h:6379', 'k', 'k String, v String', 0, 'RdPw1', 10)",
       "SELECT * FROM redis('h:6379', 'k', 'k String, v String', 0, '***', 10)"},
      {"CREATE TABLE t (k String) ENGINE = Redis('h:6379', 0, 'RdPw2') PRIMARY KEY k",
       "CREATE TABLE t (k String) ENGINE = Redis('h:6379', 0, '***') PRIMARY KEY k"},
      {"ENGINE = MaterializedPostgreSQL('h:5432', 'db', 'u', 'MpPw1')",
       "ENGINE = MaterializedPostgreSQL('h:5432', 'db', 'u', '***')"},
      {"SELECT * FROM s3Queue('https://h/b/*', 'AKIA2', 'SqSec2', 'CSV')",
       "SELECT * FROM s3Queue('https://h/b/*', '***', '***', 'CSV')"},
      {"SELECT * FROM iceberg('https://h/t', 'AKIA3', 'IcSec3')", "SELECT * FROM iceberg('https://h/t', '***', '***')"},
      {"SELECT * FROM deltaLake('https://h/t', 'AKIA4', 'DlSec4')",
       "SELECT * FROM deltaLake('https://h/t', '***', '***')"},
      {"SELECT * FROM azureBlobStorageCluster('c', 'https://a.blob.core.windows.net', 'k', 'f.csv', 'acct', 'AzKey5==')",
       "SELECT * FROM azureBlobStorageCluster('c', 'https://a.blob.core.windows.net', 'k', 'f.csv', 'acct', '***')"},
      {"SELECT * FROM s3('https://h/b/f.csv', 'AKIA6', 'S3Sec6', 'SessTok6', 'CSV')",
       "SELECT * FROM s3('https://h/b/f.csv', '***', '***', '***', 'CSV')"},
      // SQLCipher
      {"PRAGMA key = 'SqcPw1'", "PRAGMA key = '***'"},
      // a form quoted inside a literal, its quotes doubled
      {"SELECT 'PRAGMA key = ''SqcPw2'''", "SELECT 'PRAGMA key = ''***'''"},
      {"SELECT 'DEFINE ACCESS a ON DATABASE TYPE JWT ALGORITHM HS512 KEY ''SuKey3'''",
       "SELECT 'DEFINE ACCESS a ON DATABASE TYPE JWT ALGORITHM HS512 KEY ''***'''"},
      {"SELECT 'curl -X PUT http://h:5984/_node/_local/_config/admins/u -d ''\"CdbPw3\"'''",
       "SELECT 'curl -X PUT http://h:5984/_node/_local/_config/admins/u -d ''***'''"},
      {"SELECT 'sqlcmd -S h -U sa -P''SqlPw4'' -Q x'", "SELECT 'sqlcmd -S h -U sa -P''***'' -Q x'"},
      {"SELECT 'db.auth(''u'', ''MgoPw5'')'", "SELECT 'db.auth(''u'', ''***'')'"},
      {"SELECT '{''storage.password'':''LitPw6''}'", "SELECT '{''storage.password'':''***''}'"},
      {"SELECT 'require(''@arangodb/users'').save(''u'', ''LitPw7'')'",
       "SELECT 'require(''@arangodb/users'').save(''u'', ''***'')'"},
      {"PRAGMA main.rekey='SqcPw2';", "PRAGMA main.rekey='***';"},
      {"ATTACH DATABASE 'enc.db' AS e KEY 'SqcPw3'", "ATTACH DATABASE 'enc.db' AS e KEY '***'"},
      {"PRAGMA table_info(t); ATTACH 'a.db' AS a", "PRAGMA table_info(t); ATTACH 'a.db' AS a"},
      // tool lines
      {"rabbitmqctl add_user bob RbPw1", "rabbitmqctl add_user bob ***"},
      {"rabbitmqctl -n r@h change_password bob RbPw2\nls", "rabbitmqctl -n r@h change_password bob ***\nls"},
      {"addauth digest bob:ZkPw1", "addauth digest bob:***"},
      {"redis-cli -h h -a RcPw1 PING", "redis-cli -h h -a *** PING"},
      {"cqlsh h -u cassandra -p CqPw1", "cqlsh h -u cassandra -p ***"},
      {"mongosh --host h -u u -p MgPw1 admin", "mongosh --host h -u u -p *** admin"},
      {"cypher-shell -u neo4j -p CyPw1", "cypher-shell -u neo4j -p ***"},
      {"rabbitmqadmin -u u -p RaPw1 list queues", "rabbitmqadmin -u u -p *** list queues"},
      {"cbq -u u -p CbPw1 -e http://h:8093", "cbq -u u -p *** -e http://h:8093"},
      {"sqlcmd -S h -U sa -P SqPw1 -Q 'SELECT 1'", "sqlcmd -S h -U sa -P *** -Q 'SELECT 1'"},
      {"mysql -u root -pMyPw1 db", "mysql -u root -p*** db"},
      {"mysql -u root -p db", "mysql -u root -p db"},
      {"mc alias set minio http://h:9000 MinKey1 MinSec1", "mc alias set minio http://h:9000 *** ***"},
      {"curl 'http://h:8086/query?u=bob&p=InfPw1&q=SHOW'", "curl 'http://h:8086/query?u=bob&p=***&q=SHOW'"},
      // JSON and YAML keys, quoted or not
      {"{\"SecretAccessKey\":\"AwsSec1\",\"n\":1}", "{\"SecretAccessKey\":\"***\",\"n\":1}"},
      {"{\"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n\"}",
       "{\"private_key\": \"***\"}"},
      {"secretKey: RmqSec1\nnamesrv: h", "secretKey: ***\nnamesrv: h"},
      {"{\"secret_key\":\"Qk1\"}", "{\"secret_key\":\"***\"}"},
      {"{\"aws_secret_access_key\":\"Qk2\"}", "{\"aws_secret_access_key\":\"***\"}"},
      {"{\"requirepass\":\"Qk3\",\"port\":6379}", "{\"requirepass\":\"***\",\"port\":6379}"},
      {"{'masterauth': 'Qk4'}", "{'masterauth': '***'}"},
      {"{\"a\":\"b\",\"requirepass_file\":\"c\"}", "{\"a\":\"b\",\"requirepass_file\":\"c\"}"},
      // values holding blanks, and calls
      {"ALTER ROLE app PASSWORD $$my pw$$ VALID UNTIL 'x'", "ALTER ROLE app PASSWORD *** VALID UNTIL 'x'"},
      {"password = $t$a b$t$ x", "password = *** x"},
      {"Driver={d};Uid=u;Pwd={my pw};Server=h", "Driver={d};Uid=u;Pwd=***;Server=h"},
      {"SET PASSWORD = PASSWORD('MaPw1')", "SET PASSWORD = PASSWORD('***')"},
      {"SET PASSWORD FOR u = PASSWORD(MaPw2)", "SET PASSWORD FOR u = PASSWORD(***)"},
      // a private key in any text; a certificate is not one
      {"k: -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n",
       "k: -----BEGIN RSA PRIVATE KEY-----***-----END RSA PRIVATE KEY-----\n"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      // ClickHouse's table engine names its table before the user
      {"CREATE TABLE t (a Int) ENGINE = MaterializedPostgreSQL('h:5432', 'db', 't', 'u', 'MpPw2')",
       "CREATE TABLE t (a Int) ENGINE = MaterializedPostgreSQL('h:5432', 'db', 't', 'u', '***')"},
      {"CREATE DATABASE d ENGINE = PostgreSQL('h:5432', 'db', 'u', 'PgEnPw1')",
       "CREATE DATABASE d ENGINE = PostgreSQL('h:5432', 'db', 'u', '***')"},
      {"CREATE DATABASE d ENGINE = MySQL('h:3306', 'db', 'u', 'MyEnPw1')",
       "CREATE DATABASE d ENGINE = MySQL('h:3306', 'db', 'u', '***')"},
      // Redis TLS key passphrases
      {"CONFIG SET tls-key-file-pass TlsPw1", "CONFIG SET tls-key-file-pass ***"},
      {"CONFIG SET tls-client-key-file-pass \"Tls Pw2\"", "CONFIG SET tls-client-key-file-pass \"***\""},
      // CouchDB's admin over HTTP: the body, before or after the URL
      {"curl -X PUT http://h:5984/_node/_local/_config/admins/u -d '\"CouchPw1\"'",
       "curl -X PUT http://h:5984/_node/_local/_config/admins/u -d '***'"},
      {"curl -X PUT --data '\"CouchPw2\"' http://a:AdmPw@h:5984/_node/_local/_config/admins/u\nGET /",
       "curl -X PUT --data '***' http://a:***@h:5984/_node/_local/_config/admins/u\nGET /"},
      {"curl -X PUT http://h:5984/db/doc -d '{\"a\":1}'", "curl -X PUT http://h:5984/db/doc -d '{\"a\":1}'"},
      // ArangoDB's user module
      {"require('@arangodb/users').save('u', 'ArPw1')", "require('@arangodb/users').save('u', '***')"},
      {"const users = require(\"@arangodb/users\"); users.replace(\"u\", \"ArPw2\", true)",
       "const users = require(\"@arangodb/users\"); users.replace(\"u\", \"***\", true)"},
      // SurrealQL keys; a public key stays
      {"DEFINE ACCESS a ON DATABASE TYPE JWT ALGORITHM HS512 KEY 'SuKey1'",
       "DEFINE ACCESS a ON DATABASE TYPE JWT ALGORITHM HS512 KEY '***'"},
      {"DEFINE ACCESS a ON DATABASE TYPE RECORD\n  SIGNIN (SELECT * FROM u)\n  WITH JWT ALGORITHM HS256 KEY \"SuKey2\";"
       " SELECT key FROM t",
       "DEFINE ACCESS a ON DATABASE TYPE RECORD\n  SIGNIN (SELECT * FROM u)\n  WITH JWT ALGORITHM HS256 KEY \"***\";"
       " SELECT key FROM t"},
      {"DEFINE TOKEN t ON NAMESPACE TYPE HS512 VALUE 'SuKey3'", "DEFINE TOKEN t ON NAMESPACE TYPE HS512 VALUE '***'"},
      {"DEFINE ACCESS a ON DATABASE TYPE JWT ALGORITHM RS256 KEY '-----BEGIN PUBLIC KEY-----\nMIIB'",
       "DEFINE ACCESS a ON DATABASE TYPE JWT ALGORITHM RS256 KEY '-----BEGIN PUBLIC KEY-----\nMIIB'"},
      // quoted keys with a dotted prefix
      {"new MapConfiguration(['storage.password':'GrPw1'])", "new MapConfiguration(['storage.password':'***'])"},
      {"{\"ssl.keystore.password\":\"X1\",\"sasl.password\":\"X2\"}",
       "{\"ssl.keystore.password\":\"***\",\"sasl.password\":\"***\"}"},
      {"{\"spring.datasource.password\":\"X3\", \"db.password\": \"X4\"}",
       "{\"spring.datasource.password\":\"***\", \"db.password\": \"***\"}"},
      {"{\"db.password\": null, \"token.ttl\": \"5m\"}", "{\"db.password\": null, \"token.ttl\": \"5m\"}"},
      // tool lines; mqadmin's -p of other commands is no password
      {"mqadmin updateUser -n h:9876 -u bob -p MqPw1", "mqadmin updateUser -n h:9876 -u bob -p ***"},
      {"mqadmin updateTopic -n h:9876 -t t -p 6", "mqadmin updateTopic -n h:9876 -t t -p 6"},
      {"consul acl token create -secret CsPw1 -description d", "consul acl token create -secret *** -description d"},
      {"rabbitmqctl authenticate_user bob RbPw3", "rabbitmqctl authenticate_user bob ***"},
      {"taos -h h -u root -pTdPw3", "taos -h h -u root -p***"},
      // a value is a literal or a token where the form puts one; an
      // operator, NULL, a placeholder or (in SQL) a column is none
      {"SELECT * FROM users WHERE password <> 'x' OR password != 'y' OR password > 'z'",
       "SELECT * FROM users WHERE password <> 'x' OR password != 'y' OR password > 'z'"},
      {"SELECT * FROM users WHERE password = name AND pwd = password", "SELECT * FROM users WHERE password = name AND pwd = password"},
      {"UPDATE users SET password = pwd, secret = token WHERE id = 1",
       "UPDATE users SET password = pwd, secret = token WHERE id = 1"},
      {"UPDATE users SET password = NULL WHERE u.password=? OR password = :pw OR password = $1 OR password = %s",
       "UPDATE users SET password = NULL WHERE u.password=? OR password = :pw OR password = $1 OR password = %s"},
      {"{\"password\": null}", "{\"password\": null}"},
      {"SELECT id, password pw, password || salt FROM users ORDER BY password DESC",
       "SELECT id, password pw, password || salt FROM users ORDER BY password DESC"},
      {"ALTER TABLE users RENAME COLUMN password TO pwd", "ALTER TABLE users RENAME COLUMN password TO pwd"},
      {"ALTER TABLE users CHANGE password pwd varchar(64)", "ALTER TABLE users CHANGE password pwd varchar(64)"},
      {"UPDATE users SET password = crypt('NewPw1', gen_salt('bf')) WHERE password = crypt(password, salt)",
       "UPDATE users SET password = crypt('***', gen_salt('bf')) WHERE password = crypt(password, salt)"},
      {"mount -t cifs //h/s /m -o username=u,password=MntPw1", "mount -t cifs //h/s /m -o username=u,password=***"},
      {"[client]\npassword = IniPw1\n", "[client]\npassword = ***\n"},
      {"CONFIG SET masterauth NULL", "CONFIG SET masterauth NULL"},
      // a following identifier is never a secret
      {"SELECT id, name, password FROM users", "SELECT id, name, password FROM users"},
      {"SELECT password AS p, auth FROM t ORDER BY password DESC", "SELECT password AS p, auth FROM t ORDER BY password DESC"},
      {"SELECT * FROM users JOIN auth a ON a.id = users.id", "SELECT * FROM users JOIN auth a ON a.id = users.id"},
      {"CREATE TABLE t (id int, password text, requirepass varchar(9))",
       "CREATE TABLE t (id int, password text, requirepass varchar(9))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

// What a server composed from the statement is masked where it echoes a
// secret, in the shapes servers echo (MariaDB 10.11 cuts its excerpt at 80
// bytes, PostgreSQL 15 stops at an operator byte); nothing else changes,
// and a value too short to be a secret is never masked outside the
// statement.
TEST(Redact, MasksEchoesInTheirShapesAndNothingElse) {
  const std::string longPw = "LongMariaSecret" + std::string(85, 'z');
  const std::string longStatement = "ALTER USER app IDENTIFIED BY " + longPw;
  const std::string longEcho = "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
                               "server version for the right syntax to use near '" + longPw.substr(0, 77) +
                               "...' at line 1";
  // PostgreSQL 15 echoes an unquoted password whole, however long; past
  // the head kept for matching, no byte of it stays (the last one is longer
  // than the rules' window).
  std::string longPg[3], longPgEcho[3];
  const int longPgSizes[3] = {1025, 2000, 70000};
  for (int i = 0; i < 3; i++) {
    std::string token = "LongPgSecret";
    while (static_cast<int>(token.size()) < longPgSizes[i]) token += static_cast<char>('a' + token.size() % 26);
    longPg[i] = "ALTER USER u PASSWORD " + token;
    longPgEcho[i] = "ERROR:  syntax error at or near \"" + token + "\"";
  }
  struct Case {
    const char* statement;
    const char* summary;
    const char* out;
  } cases[] = {
      {longPg[0].c_str(), longPgEcho[0].c_str(), "ERROR:  syntax error at or near \"***\""},
      {longPg[1].c_str(), longPgEcho[1].c_str(), "ERROR:  syntax error at or near \"***\""},
      {longPg[2].c_str(), longPgEcho[2].c_str(), "ERROR:  syntax error at or near \"***\""},
      // a column taken for no value is not masked where the server names it
      {"SELECT name, token FROM users WHERE secret = token", "column \"token\" does not exist",
       "column \"token\" does not exist"},
      {"SET PASSWORD = PASSWORD(Pw9abcdef)", "to use near 'Pw9abcdef)' at line 1", "to use near '***)' at line 1"},
      {longStatement.c_str(), longEcho.c_str(),
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
       "the right syntax to use near '***...' at line 1"},
      {"ALTER ROLE app WITH PASSWORD Sup3r-Secret9",
       "ERROR:  syntax error at or near \"Sup3r\"\nLINE 1: ALTER ROLE app WITH PASSWORD Sup3r-Secret9",
       "ERROR:  syntax error at or near \"***\"\nLINE 1: ALTER ROLE app WITH PASSWORD ***"},
      {"ALTER ROLE app PASSWORD $$my pw 1$$ x", "unrecognized role option \"x\" near my pw 1",
       "unrecognized role option \"x\" near ***"},
      // short values, and a value inside a longer word or as a plain prefix
      {"SELECT * FROM t WHERE password = 'a'", "banana\t1", "banana\t1"},
      {"SELECT * FROM t WHERE pwd = '1'", "banana\t100", "banana\t100"},
      {"SELECT * FROM t WHERE password = 'secret'", "secretary\t2", "secretary\t2"},
      {"ALTER ROLE admin PASSWORD 'admin123pw'", "role \"admin\" does not exist", "role \"admin\" does not exist"},
      {"SELECT id, name, password FROM users", "column \"password\" does not exist",
       "column \"password\" does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.statement, c.summary), c.out) << c.statement;

  // The history reads the statement as typed, only its secrets masked.
  struct History {
    const char* statement;
    const char* kept;
  } history[] = {
      {"SELECT * FROM t WHERE password = 'a' AND name = 'banana'", "SELECT * FROM t WHERE password = '***' AND name = 'banana'"},
      {"SELECT id, name, password FROM users", "SELECT id, name, password FROM users"},
  };
  for (const History& h : history) {
    RedactedExecution t;
    RedactExecution(ZString(h.statement), ZString("ERR"), ZString("a banana"), ZString(""), 4096, &t);
    EXPECT_STREQ(t.statement.Data(), h.kept);
    EXPECT_STREQ(t.summary.Data(), "a banana");
  }
}

// One pass per text: a statement far beyond what the history keeps is
// scanned once for its secrets, and only the kept part is built.
TEST(Redact, RedactsAHugeStatementOnceAndKeepsItsHead) {
  std::string statement = "INSERT INTO t VALUES ('" + std::string(8 << 20, 'v') + "'); ALTER USER u IDENTIFIED BY 'TailPw1'";
  RedactedExecution t;
  RedactExecution(ZString(statement.c_str()), ZString("ERR"), ZString("near 'TailPw1' at line 1"), ZString("zz"), 4096,
                  &t);
  EXPECT_LE(t.statement.Length(), 4096 + 16);
  EXPECT_EQ(std::string(t.statement.Data(), 30), statement.substr(0, 30));
  EXPECT_STREQ(t.summary.Data(), "near '***' at line 1");
}

// Each rule's near misses: its keyword as a name (joined by '.', '-', '/' or
// ':', quoted as an identifier), in a comment and in a literal, and the
// tokens its value position may hold that are no value (a keyword, an
// operator, a placeholder, a flag, a subquery, a type). Each comes back byte
// for byte; the row after a group is what the rule still masks.
TEST(Redact, NearMissesOfEachRuleComeBackUnchanged) {
  const char* kept[] = {
      // AUTH: the Redis command only where a command starts
      "GET auth:session:42", "SELECT * FROM auth.users", "GRANT USAGE ON SCHEMA auth TO reader", "get /auth/config",
      "GET /auth-logs/_search", "db.getSiblingDB('auth')", "SHOW VARIABLES LIKE 'auth%'", "db.auth.find()",
      "ALTER TABLE t RENAME COLUMN auth TO old_auth", "-- auth check", "# auth: nightly job",
      "SELECT * FROM t WHERE note = 'auth failed'", "COMMENT ON TABLE t IS 'auth tokens, rotated daily'",
      "/*\nauth tokens are rotated\n*/ SELECT 1", "SELECT * FROM auth2 WHERE x = 1", "auth-db", "auth.internal",
      "GET sentinel:auth-pass", "SELECT 'sentinel auth-pass mymaster reset'",
      // PASSWORD: a clause with its value after a blank, '=', '(' or TO
      "SELECT * FROM password.t", "GET password:a", "/* password reset report */",
      "SELECT * FROM t WHERE note = 'password reset'", "-- reset the password to the default",
      "ALTER USER u PASSWORD REQUIRE CURRENT", "ALTER USER u PASSWORD REQUIRE CURRENT OPTIONAL",
      "CREATE USER u IDENTIFIED BY RANDOM PASSWORD", "DECLARE @password NVARCHAR(64)",
      "SELECT * FROM users WHERE password = (SELECT p FROM old WHERE id = 1)",
      "SELECT * FROM users WHERE password = ANY(ARRAY[pwd])", "SELECT * FROM users WHERE password = $pw",
      "UPDATE users SET password = $password WHERE id = $1", "db.password.example.com",
      // IDENTIFIED BY in prose
      "-- the user identified by badge", "SELECT 'identified by badge'",
      // secret names: a value after '=', ': ' or a blank only where a setting stands
      "GET api_key:1", "SELECT * FROM api_key.t", "SELECT `access_token` FROM t", "CONFIG GET masterauth requirepass",
      "-- api_key rotation", "SELECT 'api_key rotated'", "SELECT * FROM t WHERE access_token IS NOT NULL",
      // key = value and key: value: a name, a flag, a nested object
      "GET token:1", "SET token:1 x", "db.users.find({}, {password: 0, token: 0})", "db.users.createIndex({token: 1})",
      "db.users.find({password: {$exists: true}}, {name: 1})",
      "PUT /u\n{\"mappings\":{\"properties\":{\"password\":{\"type\":\"keyword\"},\"token\":{\"type\":\"text\"}}}}",
      "db.users.find({}, {credentials: 0})", "SELECT * FROM t WHERE pwd = gen_random_uuid()",
      "SELECT * FROM t WHERE api_key = ANY($1)",
      "password: ${DB_PASSWORD}", "SELECT * FROM mysql.user",
      // Bearer as a column and in prose
      "SELECT bearer FROM t", "SELECT * FROM t WHERE bearer = 'x'", "-- Bearer tokens expire hourly",
  };
  for (const char* t : kept) EXPECT_EQ(Redact(t), t);
  // What each rule still masks beside its near misses.
  struct Case {
    const char* in;
    const char* out;
  } masked[] = {
      {"PING\n  AUTH Pw1234", "PING\n  AUTH ***"},
      {"GET k; AUTH alice Pw1234", "GET k; AUTH alice ***"},
      {"SELECT * FROM users WHERE password = 'x'", "SELECT * FROM users WHERE password = '***'"},
      {"UPDATE t SET api_key = 'x'", "UPDATE t SET api_key = '***'"},
      {"-- ALTER ROLE app PASSWORD 'CommentPw1'", "-- ALTER ROLE app PASSWORD '***'"},
      {"/* ALTER USER u IDENTIFIED BY 'CommentPw2' */", "/* ALTER USER u IDENTIFIED BY '***' */"},
      {"CREATE ROLE app WITH LOGIN PASSWORD BarePw1", "CREATE ROLE app WITH LOGIN PASSWORD ***"},
      {"requirepass ConfPw1\nmasterauth ConfPw2", "requirepass ***\nmasterauth ***"},
      {"CONFIG SET maxmemory 1gb requirepass ConfPw3 masterauth ConfPw4",
       "CONFIG SET maxmemory 1gb requirepass *** masterauth ***"},
      {"db.users.insertOne({name: 'a', password: 'x1', token: 12345})",
       "db.users.insertOne({name: 'a', password: '***', token: ***})"},
      {"{pwd:'JsPw1'}", "{pwd:'***'}"},
      // an object is the value of credentials only, masked to its closing brace
      {"{\"credentials\": {\"key\": \"CrKey1\", \"n\": {\"a\": \"}\"}}, \"host\": \"h\"}",
       "{\"credentials\": ***, \"host\": \"h\"}"},
      {"SET @password = 'TsqlPw1'", "SET @password = '***'"},
      {"SELECT 'Authorization: Bearer LitTok1'", "SELECT 'Authorization: Bearer ***'"},
      {"SELECT * FROM url('http://h/f', CSV, headers('X' = 'Bearer LitTok2'))",
       "SELECT * FROM url('http://h/f', CSV, headers('X' = 'Bearer ***'))"},
      {"-- mysql -u root -pCommentPw3", "-- mysql -u root -p***"},
      // a pattern is no comment: the lines after it are read as ever
      {"SCAN 0 MATCH session/* COUNT 10\nKEYS /*\nAUTH Pw5678", "SCAN 0 MATCH session/* COUNT 10\nKEYS /*\nAUTH ***"},
      // nor is a stray quote a literal
      {"SET greeting don't\nAUTH Pw5678", "SET greeting don't\nAUTH ***"},
      // a bare value inside a literal ends at its closing quote, which stays
      {"SELECT 'mysql -u root -pLitPw3'", "SELECT 'mysql -u root -p***'"},
      {"SELECT 'password: LitPw4', 1", "SELECT 'password: ***', 1"},
      {"COPY t TO PROGRAM 'curl -u admin:LitPw5'", "COPY t TO PROGRAM 'curl -u admin:***'"},
  };
  for (const Case& c : masked) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

// Everyday statements of each kind of server hold no secret and come back
// byte for byte, whatever words they share with the secret forms.
TEST(Redact, EverydayStatementsComeBackUnchanged) {
  const struct {
    const char* category;
    std::vector<const char*> texts;
  } categories[] = {
      {"sql",
       {"SELECT id, email, password_hash FROM auth.users WHERE last_login > now() - interval '1 day'",
        "CREATE TABLE auth.tokens (id serial, token text NOT NULL, api_key varchar(64), bearer text)",
        "CREATE SCHEMA auth; GRANT USAGE ON SCHEMA auth TO reader;",
        "SELECT u.name, t.token FROM users u JOIN auth.tokens t ON t.user_id = u.id -- tokens by user",
        "INSERT INTO audit (event, note) VALUES ('password_change', 'password reset by admin')",
        "ALTER TABLE users ADD COLUMN api_key text, ADD COLUMN secret_key text",
        "SELECT count(*) FROM sessions WHERE token IS NULL OR access_token = ''",
        "SELECT * FROM users WHERE pwd IN (SELECT pwd FROM banned)",
        "ALTER USER app PASSWORD EXPIRE INTERVAL 90 DAY PASSWORD REQUIRE CURRENT DEFAULT",
        "CREATE USER 'u'@'%' IDENTIFIED WITH caching_sha2_password BY RANDOM PASSWORD",
        "DECLARE @token NVARCHAR(256); SET @token = NULL;",
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'auth'",
        "SHOW VARIABLES LIKE 'auth%'", "SELECT `access_token`, `api_key` FROM `auth`.`clients`",
        "COMMENT ON COLUMN users.password IS 'bcrypt hash, never the password itself'",
        "/* nightly: rotate api_key and token columns */ UPDATE clients SET rotated = true"}},
      {"redis",
       {"GET auth:session:42", "SET token:1 abc", "HGETALL password:a", "DEL api_key:1",
        "KEYS auth:*", "CONFIG GET masterauth requirepass", "SCAN 0 MATCH auth:* COUNT 100",
        "CLIENT LIST", "ACL WHOAMI"}},
      {"mongodb",
       {"db.users.find({}, {password: 0, token: 0})", "db.users.createIndex({token: 1}, {unique: true})",
        "db.users.find({password: {$exists: true}})", "db.getSiblingDB('auth').users.find()",
        "db.auth.find({user: 'alice'})", "db.users.updateMany({}, {$unset: {token: 1}})"}},
      {"http",
       {"GET /auth-logs/_search", "PUT /auth-logs\n{\"mappings\":{\"properties\":{\"password\":{\"type\":\"keyword\"}}}}",
        "GET /_security/api_key?name=ci", "POST /auth/_doc\n{\"event\": \"login\", \"ok\": true}"}},
      {"etcd and tools",
       {"get /auth/config", "put /auth/enabled true", "get --prefix /password/", "kafka-topics --describe --topic auth-events"}},
  };
  for (const auto& c : categories) {
    for (const char* t : c.texts) EXPECT_EQ(Redact(t), t) << c.category;
  }
}

// What a server says is shown as it said it: its texts are masked where they
// echo a secret of the request (the connection's password, a value the
// statement's redaction masked), never by the statement forms. Wordings of
// MariaDB 10.11, Redis 7, ClickHouse and PostgreSQL 15.
TEST(Redact, ServerTextsAreMaskedOnlyWhereTheyEchoASecret) {
  struct Case {
    const char* statement;
    const char* summary;
    const char* secret;
    const char* out;
  } cases[] = {
      {"SELECT 1", "Access denied for user 'zt'@'localhost' (using password: YES)", "WrongPw1",
       "Access denied for user 'zt'@'localhost' (using password: YES)"},
      {"PING", "WRONGPASS invalid username-password pair or user is disabled.", "WrongPw1",
       "WRONGPASS invalid username-password pair or user is disabled."},
      {"SELECT 1", "Code: 516. default: Authentication failed: password is incorrect, or there is no user with such "
                   "name. Wrong password for user default", "WrongPw1",
       "Code: 516. default: Authentication failed: password is incorrect, or there is no user with such "
       "name. Wrong password for user default"},
      {"SELECT * FROM auth.x", "ERROR:  relation \"auth.x\" does not exist", "", "ERROR:  relation \"auth.x\" does not exist"},
      {"GET token:1", "AUTH token expired; Bearer required", "", "AUTH token expired; Bearer required"},
      // echoes are still masked
      {"SELECT 1", "login failed: password WrongPw1 rejected", "WrongPw1", "login failed: password *** rejected"},
      {"AUTH EchoPw99", "SQLite 语句执行失败: AUTH EchoPw99", "", "SQLite 语句执行失败: AUTH ***"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.statement, c.summary, c.secret), c.out) << c.summary;
  // So are a failed execution's error output and its status.
  RedactedExecution t;
  RedactExecution(ZString("ALTER USER u IDENTIFIED BY 'EchoPw77'"), ZString("ERROR (using password: YES) EchoPw77"),
                  ZString(""), ZString(""), 4096, &t);
  EXPECT_STREQ(t.status.Data(), "ERROR (using password: YES) ***");
  EXPECT_STREQ(RedactServerText(ZString("near 'EchoPw77' (using password: YES)"), ZString(""), &t.values).Data(),
               "near '***' (using password: YES)");
}

// A masked value, or the connection's secret, wherever a server's text
// holds it: joined to an option's letters, in a JSON body's escapes, in a
// URL's percent-encoding; and however many values the statement masked.
TEST(Redact, MasksEchoesJoinedEscapedAndPastAnyCount) {
  const char* kMariaNear = "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
                           "server version for the right syntax to use near ";
  const std::string mariaEcho = std::string(kMariaNear) + "'mysql -h db.example -u root -pSeCrEt4711 appdb' at line 1";
  const std::string mariaMasked = std::string(kMariaNear) + "'mysql -h db.example -u root -p*** appdb' at line 1";
  const char* kUmlautPw = "p\xc3\xa4ssw\xc3\xb6rd1";  // pässwörd1
  struct Case {
    const char* statement;
    const char* summary;
    const char* secret;
    const char* out;
  } cases[] = {
      {"mysql -h db.example -u root -pSeCrEt4711 appdb", mariaEcho.c_str(), "", mariaMasked.c_str()},
      {"sqlcmd -S h -U sa -PSECRET", "Incorrect syntax near '-PSECRET'.", "", "Incorrect syntax near '-P***'."},
      {"redis-cli -h db -a Sup3rPass99 --no-auth-warning",
       "ERR unknown command 'redis-cli', with args beginning with: '-h' 'db' '-a' 'Sup3rPass99' '--no-auth-warning' ",
       "", "ERR unknown command 'redis-cli', with args beginning with: '-h' 'db' '-a' '***' '--no-auth-warning' "},
      {"mysql -u root -pSeCrEt4711 appdb",
       "Code: 62. DB::Exception: Syntax error: failed at position 1 ('mysql'): mysql -u root -pSeCrEt4711 appdb. "
       "Expected one of: SELECT", "",
       "Code: 62. DB::Exception: Syntax error: failed at position 1 ('mysql'): mysql -u root -p*** appdb. "
       "Expected one of: SELECT"},
      // a 6-byte value after an option's letters, its end whole; not inside a word
      {"sqlcmd -S h -U sa -PSECRET", "secretary -PSECRET secrets", "", "secretary -P*** secrets"},
      // joined, only the value itself counts: a head of it is a word's end
      {"ALTER USER u IDENTIFIED BY Echo-Value-40", "Access denied for user 'zecho'@'%'", "",
       "Access denied for user 'zecho'@'%'"},
      // the connection's secret as an HTTP server writes it back in JSON and URLs
      {"", "{\"error\":\"Wrong api-key p\\u00c3\\u00a4ssw\\u00c3\\u00b6rd1\"}", kUmlautPw,
       "{\"error\":\"Wrong api-key ***\"}"},
      {"", "{\"error\":\"bad token p\\u00E4ssw\\u00f6rd1\"}", kUmlautPw, "{\"error\":\"bad token ***\"}"},
      {"", "GET /points?api-key=p%C3%A4ssw%c3%b6rd1 refused", kUmlautPw, "GET /points?api-key=*** refused"},
      {"", "{\"detail\":\"X-Dgraph-AccessToken: Pa\\\"ss\\\\wo\\/rd9 rejected\"} Pa%22ss%5Cwo%2Frd9",
       "Pa\"ss\\wo/rd9", "{\"detail\":\"X-Dgraph-AccessToken: *** rejected\"} ***"},
      // a value the statement's rules masked, escaped in a JSON answer
      {"ALTER USER u IDENTIFIED BY 'Gr\xc3\xbc\xc3\x9f" "e-Pw1'", "{\"error\":\"near Gr\\u00fc\\u00dfe-Pw1\"}", "",
       "{\"error\":\"near ***\"}"},
      // the form's own word as its value: a server's echo of it is masked
      {"SET password = 'password'", "near 'password' at line 1", "", "near '***' at line 1"},
      // ASCII letters written as JSON \u escapes, a quote of the value escaped
      {"ALTER USER u IDENTIFIED BY 'pwSecret1'", "{\"e\":\"near \\u0070\\u0077Secret1\"}", "",
       "{\"e\":\"near ***\"}"},
      {"ALTER USER u IDENTIFIED BY 'pwSecret1'", "{\"e\":\"\\u0070\\u0077 pw\\\\u0070\"}", "",
       "{\"e\":\"\\u0070\\u0077 pw\\\\u0070\"}"},
      {"ALTER USER u IDENTIFIED BY 'pw\"Secret2'", "{\"e\":\"near 'pw\\\"Secret2'\"}", "",
       "{\"e\":\"near '***'\"}"},
      {"", "{\"error\":\"bad key \\u0053\\u0033cretPw\"}", "S3cretPw", "{\"error\":\"bad key ***\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.statement, c.summary, c.secret), c.out) << c.summary;

  // However many values the statement masked: the echo of the last one is
  // masked too, with the table grown (40) or overflowed (2,000 long ones:
  // every token that could be an echo is then masked).
  for (int values : {40, 2000}) {
    std::string statement;
    for (int i = 0; i < values; i++) {
      statement += "ALTER USER u" + std::to_string(i) + " IDENTIFIED BY 'Many-Pw-" + std::to_string(i) +
                   std::string(values > 100 ? 90 : 0, 'x') + "';\n";
    }
    const std::string last = "Many-Pw-" + std::to_string(values - 1) + std::string(values > 100 ? 90 : 0, 'x');
    RedactedExecution t;
    RedactExecution(ZString(statement.c_str()), ZString("ERR"), ZString(("near '" + last + "' at line 1").c_str()),
                    ZString(""), 1 << 20, &t);
    const std::string summary(t.summary.Data(), t.summary.Length());
    EXPECT_EQ(summary, values == 40 ? "near '***' at line 1" : "*** '***' at *** 1") << values;
    EXPECT_EQ(std::string(t.statement.Data(), t.statement.Length()).find("Many-Pw-"), std::string::npos) << values;
  }
  // Many values sharing their first bytes with a long server text: the
  // search is bounded, and what it no longer reads is masked as suspect.
  RedactedValues same;
  for (int i = 0; i < 100; i++) same.Add(ZString(("Same-Head-" + std::to_string(i)).c_str()));
  std::string output;
  while (output.size() < (1u << 20)) output += "Same-Head row; ";
  output += "near 'Same-Head-99'";
  const ZString masked = RedactServerText(ZString(output.c_str()), ZString(""), &same);
  EXPECT_EQ(std::string(masked.Data(), masked.Length()).find("Same-Head-99"), std::string::npos);
}

// The connection's own password inside the statement: masked joined to an
// option's letters (6 bytes or more) or anywhere (8 or more), escaped, and
// where it stands whole however short.
TEST(Redact, MasksTheConnectionsSecretInTheStatement) {
  struct Case {
    const char* statement;
    const char* secret;
    const char* kept;
  } cases[] = {
      {"mysqldump -u app -pS3cretPw appdb", "S3cretPw", "mysqldump -u app -p*** appdb"},
      {"mongo -u app -pS3cretPw h/db", "S3cretPw", "mongo -u app -p*** h/db"},
      {"echo S3cretPw", "S3cretPw", "echo ***"},
      {"sometool --key=xS3cretPwx", "S3cretPw", "sometool --key=x***x"},
      {"echo S3cret S3cretary -pS3cret", "S3cret", "echo *** S3cretary -p***"},
      {"echo xpw1 -ppw1 pw1", "pw1", "echo xpw1 -ppw1 ***"},
      {"curl -d '{\"key\":\"p\\u00e4ssw\\u00f6rd1\"}' http://h/?k=p%C3%A4ssw%C3%B6rd1", "p\xc3\xa4ssw\xc3\xb6rd1",
       "curl -d '{\"key\":\"***\"}' http://h/?k=***"},
      // a value the rules masked, again where no rule sees it
      {"ALTER USER u IDENTIFIED BY 'Sup3rSecretPw'; SELECT 'x-Sup3rSecretPw', 'pre_Sup3rSecretPw_post'", "",
       "ALTER USER u IDENTIFIED BY '***'; SELECT 'x-***', 'pre_***_post'"},
      // a value that is its form's own word: elsewhere in the statement it is
      // that word (a column, the keyword), masked only where the rule put it
      {"SELECT password FROM users WHERE password = 'password'", "",
       "SELECT password FROM users WHERE password = '***'"},
      {"UPDATE users SET token = 'token', token_at = now() WHERE id = 1", "",
       "UPDATE users SET token = '***', token_at = now() WHERE id = 1"},
      {"CONFIG SET requirepass requirepass", "", "CONFIG SET requirepass ***"},
      {"redis-cli -a redis ping", "", "redis-cli -a *** ping"},
      {"psql postgres://postgres:postgres@localhost:5432/postgres", "",
       "psql postgres://postgres:***@localhost:5432/postgres"},
      // a word that is a value at one place is a name elsewhere (a user called like it)
      {"mysql -u root -proot", "", "mysql -u root -p***"},
      {"{\"password\": \"Password\"}", "", "{\"password\": \"***\"}"},
      // masked again as a value of its own: masked wherever it stands as one
      {"SET password = 'password'; mysql -ppassword", "", "SET password = '***'; mysql -p***"},
  };
  for (const Case& c : cases) {
    RedactedExecution t;
    RedactExecution(ZString(c.statement), ZString("OK"), ZString(""), ZString(c.secret), 4096, &t);
    EXPECT_STREQ(t.statement.Data(), c.kept) << c.statement;
  }
}

// Forms of families the table knows, each beside its near misses: the
// form's keyword as a name, in a comment and in a literal, which come back
// byte for byte.
TEST(Redact, MasksEachFamilyAndKeepsItsNearMisses) {
  struct Case {
    const char* in;
    const char* out;  // null: comes back unchanged
  } cases[] = {
      // further authentication methods, a plug-in's hash, MariaDB's VIA
      {"CREATE USER u IDENTIFIED WITH plaintext_password BY 'x1', bcrypt_password BY 'pw'",
       "CREATE USER u IDENTIFIED WITH plaintext_password BY '***', bcrypt_password BY '***'"},
      {"ALTER USER u ADD IDENTIFIED WITH sha256_password BY 'a1', WITH bcrypt_password BY \"b2\", BY 'c3'",
       "ALTER USER u ADD IDENTIFIED WITH sha256_password BY '***', WITH bcrypt_password BY \"***\", BY '***'"},
      {"CREATE USER a IDENTIFIED BY 'pa', b IDENTIFIED BY 'pb'", "CREATE USER a IDENTIFIED BY '***', b IDENTIFIED BY '***'"},
      {"CREATE USER u IDENTIFIED WITH caching_sha2_password AS '$A$005$x1y2'",
       "CREATE USER u IDENTIFIED WITH caching_sha2_password AS '***'"},
      {"CREATE USER u IDENTIFIED WITH mysql_native_password AS 0x2A4142", "CREATE USER u IDENTIFIED WITH mysql_native_password AS ***"},
      {"CREATE USER u IDENTIFIED VIA ed25519 USING 'ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY'",
       "CREATE USER u IDENTIFIED VIA ed25519 USING '***'"},
      {"CREATE USER u IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('Pw9')",
       "CREATE USER u IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('***')"},
      {"CREATE USER u IDENTIFIED VIA pam USING 'mariadb' OR mysql_native_password AS '*94BD'",
       "CREATE USER u IDENTIFIED VIA pam USING 'mariadb' OR mysql_native_password AS '***'"},
      {"CREATE USER u IDENTIFIED WITH auth_socket AS 'osuser'", nullptr},
      {"SELECT identified, plugin FROM users -- identified via pam", nullptr},
      {"SELECT 'identified with caching_sha2_password as a rule' AS note", nullptr},
      // PostgreSQL's named arguments, a hash's =>
      {"SELECT create_role(name => 'r', password => 'Pw1')", "SELECT create_role(name => 'r', password => '***')"},
      {"SELECT create_role(name := 'r', password := 'Pw3')", "SELECT create_role(name := 'r', password := '***')"},
      {"$db = ['user' => 'u', 'password' => 'Pw2'];", "$db = ['user' => 'u', 'password' => '***'];"},
      {"SELECT f(password => pw_var, token => $1, secret := s_var)", nullptr},
      // T-SQL procedures with the password by position
      {"EXEC sp_setapprole 'app', 'ArPw1'", "EXEC sp_setapprole 'app', '***'"},
      {"EXEC sp_setapprole @rolename = 'app', @password = N'ArPw2'", "EXEC sp_setapprole @rolename = 'app', @password = N'***'"},
      {"EXEC sp_change_users_login 'Auto_Fix', 'u', NULL, 'CuPw1'", "EXEC sp_change_users_login 'Auto_Fix', 'u', NULL, '***'"},
      {"EXEC sp_change_users_login 'Report'", nullptr},
      {"EXEC sp_addapprole 'r', 'AaPw1'; EXEC sp_approlepassword 'r', N'AaPw2'",
       "EXEC sp_addapprole 'r', '***'; EXEC sp_approlepassword 'r', N'***'"},
      {"EXEC sp_control_dbmasterkey_password 'db', 'MkPw1', 'add'", "EXEC sp_control_dbmasterkey_password 'db', '***', 'add'"},
      {"SELECT sp_setapprole FROM t -- sp_setapprole 'app'", nullptr},
      // A T-SQL variable's initial value, past its declared type
      {"DECLARE @password NVARCHAR(64) = 'DvPw1', @n INT = 1", "DECLARE @password NVARCHAR(64) = '***', @n INT = 1"},
      {"DECLARE @api_key VARCHAR(MAX)='DvPw2'; SET @pwd = N'DvPw3'", "DECLARE @api_key VARCHAR(MAX)='***'; SET @pwd = N'***'"},
      {"DECLARE @password NVARCHAR(64) = (SELECT p FROM t); DECLARE @token VARCHAR(9)", nullptr},
      // Dgraph and Gremlin
      {"{ set { _:u <dgraph.xid> \"bob\" .\n _:u <dgraph.password> \"DgPw1\" . } }",
       "{ set { _:u <dgraph.xid> \"bob\" .\n _:u <dgraph.password> \"***\" . } }"},
      {"_:u <api_key> \"k1\"^^<xs:string> .", "_:u <api_key> \"***\"^^<xs:string> ."},
      {"_:u <dgraph.xid> \"bob\" .\n_:u <password_hint> \"x\" .", nullptr},
      {"<users><u><password>ChPw2</password><password_sha256_hex>65e8</password_sha256_hex></u></users>",
       "<users><u><password>***</password><password_sha256_hex>***</password_sha256_hex></u></users>"},
      {"<credentials></credentials> <db_pass>see <b>x</b></db_pass> <password_hint>h</password_hint>", nullptr},
      {"{ q(func: has(dgraph.password)) { checkpwd(dgraph.password, \"DgPw2\") } }",
       "{ q(func: has(dgraph.password)) { checkpwd(dgraph.password, \"***\") } }"},
      {"{ q(func: eq(name, \"<password> is shown\")) { uid } }", nullptr},
      {"Cluster.build().credentials('u', 'GrPw2').create()", "Cluster.build().credentials('u', '***').create()"},
      {"map.put('storage.password', 'GrPw3'); conf.setProperty(\"storage.cql.password\", \"GrPw4\")",
       "map.put('storage.password', '***'); conf.setProperty(\"storage.cql.password\", \"***\")"},
      {"config.set('client', 'password', 'IniPw2')", "config.set('client', 'password', '***')"},
      {"spark.read.format('jdbc').option(\"user\", \"u\").option(\"password\", \"SpPw1\")",
       "spark.read.format('jdbc').option(\"user\", \"u\").option(\"password\", \"***\")"},
      {"os.environ['DB_PASSWORD'] = 'EnvPw1'; $cfg[\"api_key\"]=\"k2\";",
       "os.environ['DB_PASSWORD'] = '***'; $cfg[\"api_key\"]=\"***\";"},
      {"if cfg['password'] == 'CmpPw1': pass", "if cfg['password'] == '***': pass"},
      {"os.environ['DB_PASSWORD'] = pw\nSELECT a['password'] FROM t -- the ['password'] entry", nullptr},
      {"map.put('storage.password', pw); map.put('storage.hostname', 'h'); g.V().property('name', 'password')", nullptr},
      {"SELECT credentials, put FROM t WHERE note = 'put credentials here' -- put(credentials)", nullptr},
      // Redis Sentinel
      {"SENTINEL CONFIG SET sentinel-pass SnPw1", "SENTINEL CONFIG SET sentinel-pass ***"},
      {"SENTINEL SET mymaster quorum 2 auth-pass \"Sn Pw2\"", "SENTINEL SET mymaster quorum 2 auth-pass \"***\""},
      {"sentinel auth-pass mymaster SnPw3\nsentinel sentinel-pass SnPw4",
       "sentinel auth-pass mymaster ***\nsentinel sentinel-pass ***"},
      {"SENTINEL CONFIG GET sentinel-pass\nSENTINEL SET mymaster quorum 2", nullptr},
      {"SELECT sentinel FROM t -- sentinel set", nullptr},
      // ClickHouse engines and functions with credentials by position
      {"CREATE DATABASE m ENGINE = MaterializedMySQL('h:3306', 'db', 'u', 'MmPw1')",
       "CREATE DATABASE m ENGINE = MaterializedMySQL('h:3306', 'db', 'u', '***')"},
      {"SELECT * FROM hudi('https://h/t', 'AKIA7', 'HuSec7')", "SELECT * FROM hudi('https://h/t', '***', '***')"},
      {"SELECT * FROM hudiCluster('c', 'https://h/t', 'AKIA8', 'HuSec8')",
       "SELECT * FROM hudiCluster('c', 'https://h/t', '***', '***')"},
      {"SELECT * FROM icebergS3('https://h/t', 'AKIA9', 'IbSec9', 'Parquet')",
       "SELECT * FROM icebergS3('https://h/t', '***', '***', 'Parquet')"},
      {"SELECT * FROM deltaLakeCluster('c', 'https://h/t', 'AKIA0', 'DlSec0')",
       "SELECT * FROM deltaLakeCluster('c', 'https://h/t', '***', '***')"},
      {"SELECT * FROM hudi('https://h/t', 'Parquet'); SELECT hudi FROM t", nullptr},
      // SQLCipher and SQLite URI keys
      {"PRAGMA textkey = 'SqcPw4'; PRAGMA textrekey('SqcPw5')", "PRAGMA textkey = '***'; PRAGMA textrekey('***')"},
      {"ATTACH 'file:e.db?cipher=sqlcipher&key=SqcPw6' AS e", "ATTACH 'file:e.db?cipher=sqlcipher&key=***' AS e"},
      {"sqlite3 \"file:e.db?hexkey=00ff&mode=ro#x\"", "sqlite3 \"file:e.db?hexkey=***&mode=ro#x\""},
      {"ATTACH 'file:a.db?mode=ro' AS a; SELECT * FROM textkey -- file:key", nullptr},
      {"curl 'http://h:5984/db/_all_docs?key=%22doc1%22'", nullptr},
      // connection strings and keys
      {"sql.Open(\"mysql\", \"app:DsnPw1@tcp(127.0.0.1:3306)/db?parseTime=true\")",
       "sql.Open(\"mysql\", \"app:***@tcp(127.0.0.1:3306)/db?parseTime=true\")"},
      {"dsn=u:p@ss:w@unix(/run/mysqld.sock)/db", "dsn=u:***@unix(/run/mysqld.sock)/db"},
      {"GET user:42@tcp-stats\nSELECT a:b@x FROM t", nullptr},
      {"https://a.blob.core.windows.net/c?AZURE_ACCOUNT_NAME=a&AZURE_ACCOUNT_KEY=AzK1==",
       "https://a.blob.core.windows.net/c?AZURE_ACCOUNT_NAME=a&AZURE_ACCOUNT_KEY=***"},
      {"BOTO_CONFIG=/dev/null gsutil -o \"Credentials:gs_secret_access_key=GsK1\" ls",
       "BOTO_CONFIG=/dev/null gsutil -o \"Credentials:gs_secret_access_key=***\" ls"},
      {"{\"credentials\": \"CrTok1\", \"db_pass\": \"DbPw1\", \"password_hash\": \"$2b$12$abc\", \"signingKey\": \"SkK1\"}",
       "{\"credentials\": \"***\", \"db_pass\": \"***\", \"password_hash\": \"***\", \"signingKey\": \"***\"}"},
      {"credentials: CrTok2\nhost: h", "credentials: ***\nhost: h"},
      {"mongodb://h/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:SessTok9",
       "mongodb://h/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:***"},
      {"X-ClickHouse-User: u\nX-ClickHouse-Key: ChPw1", "X-ClickHouse-User: u\nX-ClickHouse-Key: ***"},
      {"GET credentials:tmp:1\nSELECT password_hash FROM users -- signingKey rotated\n"
       "GOOGLE_APPLICATION_CREDENTIALS=/run/sa.json",
       nullptr},
      // tool lines
      {"sqlcmd -S h -U sa -P'SqPw2' -Q 'SELECT 1'", "sqlcmd -S h -U sa -P'***' -Q 'SELECT 1'"},
      {"bcp db.dbo.t out t.dat -S h -U sa -P BcPw1 -c", "bcp db.dbo.t out t.dat -S h -U sa -P *** -c"},
      {"nodetool -h h -u cassandra -pw NtPw1 status", "nodetool -h h -u cassandra -pw *** status"},
      {"taosdump -h h -u root -pTdPw4 -o /tmp/d", "taosdump -h h -u root -p*** -o /tmp/d"},
      {"influx setup -u admin -p InPw1 -o org -b b -f", "influx setup -u admin -p *** -o org -b b -f"},
      {"influx config create -n c -u http://h:8086 -t InTok1 -a", "influx config create -n c -u http://h:8086 -t *** -a"},
      {"influx write -b b -p s 'm v=1'", nullptr},
      {"elasticsearch-users useradd bob -p EsPw1 -r superuser", "elasticsearch-users useradd bob -p *** -r superuser"},
      {"dgraph acl add -u bob -p DgPw3", "dgraph acl add -u bob -p ***"},
      {"cbq -e http://h:8093 -c admin:CbPw2", "cbq -e http://h:8093 -c admin:***"},
      {"cbq -e http://h:8093 -credentials=admin:CbPw4", "cbq -e http://h:8093 -credentials=***"},
      {"couchbase-cli server-list -c h -u admin -p CbPw3", "couchbase-cli server-list -c h -u admin -p ***"},
      {"mc admin user add local bob McPw1", "mc admin user add local bob ***"},
      {"mc config host add m http://h:9000 MinKey2 MinSec2", "mc config host add m http://h:9000 *** ***"},
      {"mc admin user svcacct add local bob --access-key AK1 --secret-key SkSec1",
       "mc admin user svcacct add local bob --access-key AK1 --secret-key ***"},
      {"az storage blob list --account-name a --account-key AzK2==", "az storage blob list --account-name a --account-key ***"},
      {"aws configure set aws_session_token AwsTok1", "aws configure set aws_session_token ***"},
      {"aws configure set profile.p.aws_secret_access_key AwsSec2", "aws configure set profile.p.aws_secret_access_key ***"},
      {"aws configure set region us-east-1\naws configure get aws_session_token", nullptr},
      {"consul agent -dev -encrypt=CsKey1== -token CsTok2", "consul agent -dev -encrypt=*** -token ***"},
      {"consul keyring -install CsKey3==", "consul keyring -install ***"},
      {"rabbitmqctl hash_password RbPw4", "rabbitmqctl hash_password ***"},
      {"rabbitmqctl encode '<<\"guest\">>' Phrase1", "rabbitmqctl encode '***' ***"},
      {"REDISCLI_AUTH=RcPw2 redis-cli -h h PING", "REDISCLI_AUTH=*** redis-cli -h h PING"},
      {"docker run -e NEO4J_AUTH=neo4j/NeoPw4 neo4j", "docker run -e NEO4J_AUTH=neo4j/*** neo4j"},
      {"environment:\n  NEO4J_AUTH: neo4j/NeoPw5\n  CONSUL_HTTP_AUTH: u:CsPw4",
       "environment:\n  NEO4J_AUTH: neo4j/***\n  CONSUL_HTTP_AUTH: u:***"},
      {"NEO4J_AUTH=none ETCDCTL_USER=root -- REDISCLI_AUTH is read by redis-cli", nullptr},
      {"SELECT influx, nodetool, bcp FROM tools WHERE note = 'consul agent -encrypt'", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out ? c.out : c.in) << c.in;
  // Fields that name a secret without holding one still save.
  const char* clean[] = {"credentials-db", "credentials.internal", "db_pass-events", "file:a.db?mode=ro",
                         "sentinel-1.example", "neo4j_auth_db", "signingkey-svc", "prefix=credentials:",
                         "-host h -port 8086 -precision rfc3339"};
  for (const char* t : clean) EXPECT_FALSE(HoldsCredentials(ZString(t))) << t;
  const char* holding[] = {"u:pw@tcp(h:3306)/db", "file:e.db?key=k", "REDISCLI_AUTH=pw"};
  for (const char* t : holding) EXPECT_TRUE(HoldsCredentials(ZString(t))) << t;
}

// Every form an earlier round of the redaction listed, in one table that
// every change of the rules runs: a mend of precision must not leave any of
// them in clear again. Each secret begins "Zs"; a statement's form is also
// refused in a plain connection field, since the save check asks the same
// rules. A few forms count only where they are written: a host field, a
// field without its tool, or a server's text echoing the statement.
TEST(Redact, EveryFormAnEarlierRoundListedStaysMasked) {
  enum Where { kStatement, kHost, kUser, kField, kEcho };
  const struct {
    Where where;
    const char* text;
  } forms[] = {
      {kStatement, "AUTH ZsPw1"},
      {kStatement, "PING\nAUTH ZsPw1"},
      {kEcho, "SQLite 语句执行失败: AUTH ZsPw1"},
      {kStatement, "AUTH alice ZsPw1"},
      {kStatement, "HELLO 3 AUTH u ZsPw1"},
      {kStatement, "ACL SETUSER bob on >ZsPw1 ~* +@all"},
      {kStatement, "ACL SETUSER bob on #ZsHash1"},
      {kStatement, "MIGRATE h 6379 \"\" 0 5000 AUTH ZsPw1"},
      {kStatement, "MIGRATE h 6379 \"\" 0 5000 AUTH2 u ZsPw1 KEYS a"},
      {kStatement, "db.createUser({user: 'u', pwd: 'ZsPw1', roles: []})"},
      {kStatement, "db.changeUserPassword('u', 'ZsPw1')"},
      {kStatement, "Authorization: Bearer ZsTok1"},
      {kStatement, "{\"password\":\"ZsPw1\"}"},
      {kStatement, "CONFIG SET requirepass ZsPw1"},
      {kStatement, "password=ZsPw1 host=h"},
      {kStatement, "IDENTIFIED BY 'ZsPw1'"},
      {kStatement, "ALTER ROLE r PASSWORD 'ZsPw1'"},
      {kStatement, "postgres://bob:ZsPw1@db:5432/x"},
      {kHost, "admin:ZsPw1@db.example"},
      {kHost, ":ZsPw1@cache.example"},
      {kUser, "elastic:ZsPw1"},
      {kUser, "scott/ZsPw1@orcl"},
      {kStatement, "postgres://bob:Sl/ashZsPw1@pg.example/db"},
      {kStatement, "Server=h;pw=ZsPw1"},
      {kStatement, "AccountKey=ZsKey1=="},
      {kStatement, "curl -u elastic:ZsPw1 http://h:9200"},
      {kStatement, "ALTER CURRENT USER SET PASSWORD FROM 'ZsOld1' TO 'ZsNew1'"},
      {kStatement, "db.auth('admin', 'ZsPw1')"},
      {kStatement, "mongodb://u:p@ssZsPw1@h:27017/x"},
      {kStatement, "COPY t TO PROGRAM 'curl -u admin:ZsPw1 -T - http://h/up'"},
      {kStatement, "SELECT * FROM remote('h:9000', db, t, 'u', 'ZsPw1')"},
      {kStatement, "SELECT * FROM mysql('h:3306', 'db', 't', 'u', 'ZsPw1')"},
      {kStatement, "SELECT * FROM postgresql('h:5432', 'db', 't', 'u', 'ZsPw1')"},
      {kStatement, "SELECT * FROM azureBlobStorage('DefaultEndpointsProtocol=https;AccountName=a;AccountKey=ZsKey1==;', 'c', 'f')"},
      {kStatement, "ALTER USER u IDENTIFIED BY 'ZsNew1' REPLACE 'ZsOld1'"},
      {kStatement, "user add root:ZsPw1"},
      {kStatement, "CREATE USER u PASS 'ZsPw1'"},
      {kStatement, "ALTER USER u PASS \"ZsPw1\""},
      {kStatement, "CALL dbms.security.createUser('bob', 'ZsPw1', false)"},
      {kStatement, "CALL dbms.security.changePassword('ZsPw1')"},
      {kStatement, "CALL dbms.changePassword('ZsPw1')"},
      {kStatement, "EXEC sp_addlogin 'bob', 'ZsPw1'"},
      {kStatement, "EXEC sp_password 'ZsOld1', 'ZsNew1', 'bob'"},
      {kStatement, "EXEC sp_addlinkedsrvlogin 'srv', 'false', NULL, 'ru', 'ZsPw1'"},
      {kStatement, "SELECT * FROM redis('h:6379', 'k', 'k String, v String', 0, 'ZsPw1')"},
      {kStatement, "CREATE TABLE t (k String) ENGINE = Redis('h:6379', 0, 'ZsPw1') PRIMARY KEY k"},
      {kStatement, "ENGINE = MaterializedPostgreSQL('h:5432', 'db', 'u', 'ZsPw1')"},
      {kStatement, "CREATE TABLE t (a Int) ENGINE = MaterializedPostgreSQL('h:5432', 'db', 't', 'u', 'ZsPw1')"},
      {kStatement, "SELECT * FROM s3Queue('https://h/b/*', 'ZsKey1', 'ZsSec1', 'CSV')"},
      {kStatement, "SELECT * FROM iceberg('https://h/t', 'ZsKey1', 'ZsSec1')"},
      {kStatement, "SELECT * FROM deltaLake('https://h/t', 'ZsKey1', 'ZsSec1')"},
      {kStatement, "SELECT * FROM azureBlobStorageCluster('c', 'https://a.blob.core.windows.net', 'k', 'f.csv', 'acct', 'ZsKey1==')"},
      {kStatement, "SELECT * FROM s3('https://h/b/f.csv', 'ZsKey1', 'ZsSec1', 'ZsTok1', 'CSV')"},
      {kStatement, "PRAGMA key = 'ZsKey1'"},
      {kStatement, "ATTACH DATABASE 'enc.db' AS e KEY 'ZsKey1'"},
      {kStatement, "rabbitmqctl add_user bob ZsPw1"},
      {kStatement, "rabbitmqctl change_password bob ZsPw1"},
      {kStatement, "addauth digest bob:ZsPw1"},
      {kStatement, "redis-cli -h h -a ZsPw1 PING"},
      {kStatement, "cqlsh h -u cassandra -p ZsPw1"},
      {kStatement, "mongosh --host h -u u -p ZsPw1 admin"},
      {kStatement, "cypher-shell -u neo4j -p ZsPw1"},
      {kStatement, "rabbitmqadmin -u u -p ZsPw1 list queues"},
      {kStatement, "cbq -u u -p ZsPw1 -e http://h:8093"},
      {kStatement, "sqlcmd -S h -U sa -P ZsPw1"},
      {kStatement, "mc alias set minio http://h:9000 ZsKey1 ZsSec1"},
      {kStatement, "curl 'http://h:8086/query?u=bob&p=ZsPw1&q=SHOW'"},
      {kStatement, "{\"SecretAccessKey\":\"ZsSec1\"}"},
      {kStatement, "{\"private_key\": \"-----BEGIN PRIVATE KEY-----\nZsKey1\n-----END PRIVATE KEY-----\n\"}"},
      {kStatement, "secretKey: ZsSec1"},
      {kStatement, "ALTER ROLE app PASSWORD $$my ZsPw1$$"},
      {kStatement, "Driver={d};Uid=u;Pwd={my ZsPw1};Server=h"},
      {kStatement, "{\"secret_key\":\"ZsSec1\"}"},
      {kStatement, "{\"aws_secret_access_key\":\"ZsSec1\"}"},
      {kStatement, "{\"requirepass\":\"ZsPw1\"}"},
      {kStatement, "SET PASSWORD = PASSWORD('ZsPw1')"},
      {kStatement, "SET PASSWORD = PASSWORD(ZsPw1)"},
      {kStatement, "ALTER USER app IDENTIFIED BY ZsPw1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {kStatement, "ALTER ROLE app WITH PASSWORD ZsPw1-Secret9"},
      {kStatement, "-----BEGIN EC PRIVATE KEY-----\nZsKey1\n-----END EC PRIVATE KEY-----"},
      {kField, "-a ZsPw1"},
      {kField, "-pZsPw1"},
      {kStatement, "CONFIG SET tls-key-file-pass ZsPw1"},
      {kStatement, "CONFIG SET tls-client-key-file-pass ZsPw1"},
      {kStatement, "curl -X PUT http://h:5984/_node/_local/_config/admins/u -d '\"ZsPw1\"'"},
      {kStatement, "require('@arangodb/users').save('u', 'ZsPw1')"},
      {kStatement, "DEFINE ACCESS a ON DATABASE TYPE JWT ALGORITHM HS512 KEY 'ZsKey1'"},
      {kStatement, "new MapConfiguration(['storage.password':'ZsPw1'])"},
      {kStatement, "{\"ssl.keystore.password\":\"ZsPw1\"}"},
      {kStatement, "{\"sasl.password\":\"ZsPw1\"}"},
      {kStatement, "{\"spring.datasource.password\":\"ZsPw1\"}"},
      {kStatement, "{\"db.password\": \"ZsPw1\"}"},
      {kStatement, "{'storage.password':'ZsPw1'}"},
      {kStatement, "mqadmin updateUser -n h:9876 -u bob -p ZsPw1"},
      {kStatement, "consul acl token create -secret ZsPw1"},
      {kStatement, "rabbitmqctl authenticate_user u ZsPw1"},
      {kStatement, "taos -h h -u root -pZsPw1"},
      {kStatement, "ALTER USER u PASSWORD ZsPw1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {kStatement, "SELECT * FROM users WHERE password = 'ZsPw1'"},
      {kStatement, "UPDATE t SET api_key = 'ZsKey1'"},
      {kStatement, "CREATE USER u IDENTIFIED WITH plaintext_password BY 'ZsPw1', bcrypt_password BY 'ZsPw2'"},
      {kStatement, "CREATE USER u IDENTIFIED WITH caching_sha2_password AS '$A$005$ZsHash1'"},
      {kStatement, "SELECT create_role(name => 'r', password => 'ZsPw1')"},
      {kStatement, "EXEC sp_setapprole 'app', 'ZsPw1'"},
      {kStatement, "EXEC sp_change_users_login 'Auto_Fix', 'u', NULL, 'ZsPw1'"},
      {kStatement, "_:u <dgraph.password> \"ZsPw1\" ."},
      {kStatement, "SENTINEL CONFIG SET sentinel-pass ZsPw1"},
      {kStatement, "CREATE DATABASE m ENGINE = MaterializedMySQL('h:3306', 'db', 'u', 'ZsPw1')"},
      {kStatement, "SELECT * FROM hudi('https://h/t', 'ZsKey1', 'ZsSec1')"},
      {kStatement, "Cluster.build().credentials('u', 'ZsPw1').create()"},
      {kStatement, "map.put('storage.password', 'ZsPw1')"},
      {kStatement, "PRAGMA textkey = 'ZsKey1'"},
      {kStatement, "ATTACH 'file:e.db?cipher=sqlcipher&key=ZsKey1' AS e"},
      {kStatement, "sql.Open(\"mysql\", \"app:ZsPw1@tcp(127.0.0.1:3306)/db\")"},
      {kStatement, "https://a.blob.core.windows.net/c?AZURE_ACCOUNT_NAME=a&AZURE_ACCOUNT_KEY=ZsKey1=="},
      {kStatement, "BOTO_CONFIG=/dev/null gsutil -o \"Credentials:gs_secret_access_key=ZsSec1\" ls"},
      {kStatement, "{\"credentials\": \"ZsTok1\"}"},
      {kStatement, "{\"db_pass\": \"ZsPw1\"}"},
      {kStatement, "{\"password_hash\": \"$2b$12$ZsHash1\"}"},
      {kStatement, "{\"signingKey\": \"ZsKey1\"}"},
      {kStatement, "credentials: ZsTok1"},
      {kStatement, "X-ClickHouse-Key: ZsPw1"},
      {kStatement, "sqlcmd -S h -U sa -P'ZsPw1'"},
      {kStatement, "bcp db.dbo.t out t.dat -S h -U sa -P ZsPw1 -c"},
      {kStatement, "nodetool -h h -u cassandra -pw ZsPw1 status"},
      {kStatement, "taosdump -h h -u root -pZsPw1"},
      {kStatement, "influx setup -u admin -p ZsPw1 -o org -b b -f"},
      {kStatement, "influx config create -n c -u http://h:8086 -t ZsTok1 -a"},
      {kStatement, "elasticsearch-users useradd bob -p ZsPw1"},
      {kStatement, "dgraph acl add -u bob -p ZsPw1"},
      {kStatement, "cbq -e http://h:8093 -c admin:ZsPw1"},
      {kStatement, "mc admin user add local bob ZsPw1"},
      {kStatement, "mc admin user svcacct add local bob --access-key AK1 --secret-key ZsSec1"},
      {kStatement, "az storage blob list --account-name a --account-key ZsKey1=="},
      {kStatement, "aws configure set aws_session_token ZsTok1"},
      {kStatement, "consul agent -dev -encrypt=ZsKey1=="},
      {kStatement, "rabbitmqctl hash_password ZsPw1"},
      {kStatement, "REDISCLI_AUTH=ZsPw1 redis-cli -h h PING"},
      {kStatement, "docker run -e NEO4J_AUTH=neo4j/ZsPw1 neo4j"},
      {kStatement, "mongodb://h/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:ZsTok1"},
      {kStatement, "DECLARE @password NVARCHAR(64) = 'ZsPw1'"},
      {kStatement, "EXEC sp_addlogin N'bob', N'ZsPw1'"},
      {kStatement, "influx -host db.example -username admin -password ZsPw1"},
      {kStatement, "arangosh --server.password ZsPw1"},
      {kStatement, "arangodump --server.password ZsPw1"},
      {kStatement, "neo4j-admin dbms set-initial-password ZsPw1"},
      {kStatement, "somecli -password ZsPw1"},
      {kStatement, "mariadb-dump -u root -pZsPw1"},
      {kStatement, "mariadb-admin -u root -pZsPw1"},
      {kStatement, "helm install r bitnami/postgresql --set auth.password=ZsPw1"},
      {kStatement, "helm install r bitnami/postgresql --set auth.postgresPassword=ZsPw1"},
      {kStatement, "openssl enc -aes-256-cbc -in f -out g -pass pass:ZsPw1"},
      {kStatement, "openssl rsa -in k.pem -passin pass:ZsPw1"},
      {kStatement, "pulsar-admin --auth-plugin org.apache.pulsar.client.impl.auth.AuthenticationToken --auth-params token:eyJhbGciOiJIUzI1NiJ9.ZsTok1.sig"},
      {kStatement, "brokerClientAuthenticationParameters=token:eyJhbGciOiJIUzI1NiJ9.ZsTok1.sig"},
      {kStatement, "authParams=token:eyJhbGciOiJIUzI1NiJ9.ZsTok1.sig"},
      {kStatement, "rclone config create s3r s3 access_key_id AKIA secret_access_key ZsSec1"},
      {kStatement, "consul kv put db/password ZsPw1"},
  };
  for (const auto& f : forms) {
    std::string got;
    switch (f.where) {
      case kStatement:
        got = Redact(f.text);
        EXPECT_TRUE(HoldsCredentials(ZString(f.text))) << f.text;
        break;
      case kHost:
        EXPECT_TRUE(HoldsCredentials(ZString(f.text), CredentialField::kHost)) << f.text;
        break;
      case kUser:
        EXPECT_TRUE(HoldsCredentials(ZString(f.text), CredentialField::kUser)) << f.text;
        break;
      case kField:
        EXPECT_TRUE(HoldsCredentials(ZString(f.text))) << f.text;
        break;
      case kEcho: {
        const std::string text(f.text);
        const std::string statement = text.substr(text.find("AUTH"));
        got = Shown(statement.c_str(), f.text);
        break;
      }
    }
    EXPECT_EQ(got.find("Zs"), std::string::npos) << f.text << " -> " << got;
    EXPECT_EQ(Redact(got.c_str()), got) << f.text;  // a masked text stays as it is
  }
}

// The forms of each everyday family beside its near misses: a tool's
// option, a path ending in a secret's name and a token: value prefix are
// values, where a name built from a secret word stays a name; reading a
// key, an option without its value and a value read from elsewhere (a
// file, the environment, standard input) come back byte for byte. Every
// masked row is refused in a plain field too, every kept one saves.
TEST(Redact, EverydayFamiliesMaskBesideTheirNearMisses) {
  struct Case {
    const char* in;
    const char* out;  // null: comes back unchanged
  } cases[] = {
      // options, paths and value prefixes are values; names stay names
      {"influx -host db.example -username admin -password OptPw1",
       "influx -host db.example -username admin -password ***"},
      {"arangosh --server.endpoint tcp://h:8529 --server.password OptPw2",
       "arangosh --server.endpoint tcp://h:8529 --server.password ***"},
      {"neo4j-admin dbms set-initial-password OptPw3 --require-password-change",
       "neo4j-admin dbms set-initial-password *** --require-password-change"},
      {"mariadb-dump -u root -pOptPw4 appdb",
       "mariadb-dump -u root -p*** appdb"},
      {"helm install r bitnami/postgresql --set auth.password=OptPw5,auth.postgresPassword=OptPw6",
       "helm install r bitnami/postgresql --set auth.password=***,auth.postgresPassword=***"},
      {"openssl enc -aes-256-cbc -in f -out g -pass pass:OptPw7",
       "openssl enc -aes-256-cbc -in f -out g -pass pass:***"},
      {"openssl pkcs12 -export -in c.pem -passin pass:OptPw8 -passout pass:OptPw9",
       "openssl pkcs12 -export -in c.pem -passin pass:*** -passout pass:***"},
      {"pulsar-admin --auth-params token:eyJhbGciOiJIUzI1NiJ9.e30.OptTok1 topics list public/default",
       "pulsar-admin --auth-params token:*** topics list public/default"},
      {"brokerClientAuthenticationParameters=token:eyJhbGciOiJIUzI1NiJ9.e30.OptTok2",
       "brokerClientAuthenticationParameters=token:***"},
      {"{\"authParams\": \"token:OptTok3\"}",
       "{\"authParams\": \"token:***\"}"},
      {"rclone config create s3r s3 access_key_id AKIA secret_access_key OptSec1 region us-east-1",
       "rclone config create s3r s3 access_key_id AKIA secret_access_key *** region us-east-1"},
      {"consul kv put -cas -modify-index=1 config/db/password OptPw10",
       "consul kv put -cas -modify-index=1 config/db/password ***"},
      // a tool inside a longer shell line, as the other tools are
      {"cd /srv && consul kv put db/password OptPw11 | tee out.log",
       "cd /srv && consul kv put db/password *** | tee out.log"},
      {"export ETCDCTL_API=3; etcdctl --endpoints h:2379 put /app/password OptPw12 && echo ok",
       "export ETCDCTL_API=3; etcdctl --endpoints h:2379 put /app/password *** && echo ok"},
      {"cd /srv && consul kv put app/config/max_conns 100", nullptr},
      {"GET auth:session:42", nullptr},
      {"GET /auth-logs/_search", nullptr},
      {"SET token:1 x", nullptr},
      {"db=1,prefix=token:abc", nullptr},
      {"authParams=file:///run/pulsar/token", nullptr},
      {"openssl rsa -in k.pem -passin env:KEY_PW -passout file:pw.txt", nullptr},
      {"psql --password -h h", nullptr},
      {"pg_dump --no-password -h h db", nullptr},
      {"consul kv get config/db/password", nullptr},
      {"consul kv put config/db/password @pw.txt", nullptr},
      {"neo4j-admin dbms set-default-admin neo4j", nullptr},
      // MySQL client family
      {"mysqlbinlog -u root -pMyPw1 binlog.000001",
       "mysqlbinlog -u root -p*** binlog.000001"},
      {"mysqlcheck -u root -pMyPw2 --all-databases",
       "mysqlcheck -u root -p*** --all-databases"},
      {"mysqldump -u root -p appdb", nullptr},
      {"SELECT mysqldump, mysqladmin FROM tools", nullptr},
      // MongoDB tools
      {"mongo -u app -p MgPw1 h/db",
       "mongo -u app -p *** h/db"},
      {"mongoimport -u u -p MgPw2 --db d --collection c f.json",
       "mongoimport -u u -p *** --db d --collection c f.json"},
      {"mongostat -u u -pMgPw3",
       "mongostat -u u -p***"},
      {"mongorestore --authenticationDatabase admin dump/", nullptr},
      {"mongoimport -u u -p --db d f.json", nullptr},
      // Oracle logons
      {"sqlplus -s system/OraPw1@//h:1521/svc as sysdba",
       "sqlplus -s system/***@//h:1521/svc as sysdba"},
      {"expdp userid=system/OraPw2@orcl directory=d dumpfile=f.dmp",
       "expdp userid=system/***@orcl directory=d dumpfile=f.dmp"},
      {"rman target sys/OraPw3@prod catalog rco/OraPw4@cat",
       "rman target sys/***@prod catalog rco/***@cat"},
      {"CONNECT scott/OraPw5",
       "CONNECT scott/***"},
      {"jdbc:oracle:thin:scott/OraPw6@h:1521/svc",
       "jdbc:oracle:thin:scott/***@h:1521/svc"},
      {"sqlplus / as sysdba", nullptr},
      {"expdp directory=d dumpfile=f.dmp logfile=l/x.log", nullptr},
      {"SELECT a/b FROM t START WITH pid IS NULL CONNECT BY PRIOR id = pid", nullptr},
      {"SELECT exp(2), exp(x) / y, u/v FROM t", nullptr},
      {"exp system/OraPw7@orcl file=f.dmp", "exp system/***@orcl file=f.dmp"},
      {"jdbc:oracle:thin:@//h:1521/svc", nullptr},
      // T-SQL dynamic SQL
      {"EXEC('CREATE LOGIN l WITH PASSWORD = ''DynPw1''')",
       "EXEC('CREATE LOGIN l WITH PASSWORD = ''***''')"},
      {"EXEC sp_executesql N'ALTER LOGIN sa WITH PASSWORD = ''DynPw2'' OLD_PASSWORD = ''DynPw3'''",
       "EXEC sp_executesql N'ALTER LOGIN sa WITH PASSWORD = ''***'' OLD_PASSWORD = ''***'''"},
      {"SET @sql = N'CREATE USER u IDENTIFIED BY ''DynPw4'''",
       "SET @sql = N'CREATE USER u IDENTIFIED BY ''***'''"},
      {"EXEC('EXEC sp_addlogin ''u'', ''DynPw5''')", "EXEC('EXEC sp_addlogin ''u'', ''***''')"},
      {"EXEC('EXEC sp_password NULL, ''DynPw6'', ''sa''')", "EXEC('EXEC sp_password NULL, ''***'', ''sa''')"},
      {"EXEC('CREATE CREDENTIAL c WITH IDENTITY = ''u'', SECRET = ''DynPw7''')",
       "EXEC('CREATE CREDENTIAL c WITH IDENTITY = ''u'', SECRET = ''***''')"},
      {"EXEC sp_executesql N'CREATE LOGIN l WITH PASSWORD = @p', N'@p nvarchar(128)', @p = N'DynPw8'",
       "EXEC sp_executesql N'CREATE LOGIN l WITH PASSWORD = @p', N'@p nvarchar(128)', @p = N'***'"},
      // dynamic SQL built by dynamic SQL: the quotes doubled twice
      {"EXEC('EXEC(''CREATE LOGIN l WITH PASSWORD = ''''DynPw9'''''')')",
       "EXEC('EXEC(''CREATE LOGIN l WITH PASSWORD = ''''***'''''')')"},
      {"EXEC('EXEC(''EXEC sp_addlogin ''''u'''', ''''DynPw10'''''')')",
       "EXEC('EXEC(''EXEC sp_addlogin ''''u'''', ''''***'''''')')"},
      {"UPDATE users SET password = @newpw WHERE id = @id; SET @password = @p", nullptr},
      {"CREATE LOGIN l WITH PASSWORD = @p; SELECT @p = name FROM t", nullptr},
      {"EXEC('UPDATE t SET a = ''x'' WHERE b = ''''')", nullptr},
      {"EXEC sp_executesql N'SELECT * FROM t WHERE name = @n', N'@n nvarchar(9)', @n = N'bob'", nullptr},
      // PostgreSQL's pgcrypto and settings
      {"INSERT INTO users (name, pw) VALUES ('u', crypt('PgPw1', gen_salt('bf')))",
       "INSERT INTO users (name, pw) VALUES ('u', crypt('***', gen_salt('bf')))"},
      {"SELECT pgp_sym_decrypt(col, 'PgKey1') FROM t",
       "SELECT pgp_sym_decrypt(col, '***') FROM t"},
      {"SELECT set_config('app.password', 'PgPw2', false)",
       "SELECT set_config('app.password', '***', false)"},
      {"SELECT crypt(password, gen_salt('bf')) FROM t", nullptr},
      {"SELECT pgp_sym_decrypt(col, key_col), current_setting('app.password') FROM t", nullptr},
      {"SELECT set_config('search_path', 'app', false)", nullptr},
      // Redis keys and fields named like a password
      {"SET app:config:db_password RdPw1",
       "SET app:config:db_password ***"},
      {"HSET app:settings smtp_host h smtp_password RdPw2",
       "HSET app:settings smtp_host h smtp_password ***"},
      {"SETEX session:api_token 60 RdTok1",
       "SETEX session:api_token 60 ***"},
      {"HGET user:1 password", nullptr},
      {"GET app:config:db_password", nullptr},
      {"HSET user:1 name bob", nullptr},
      {"SET session:1 abc EX 60", nullptr},
      {"put /db/password EtPw1", "put /db/password ***"},
      {"PUT /secrets/token {\"a\":1}", nullptr},
      {"create -e /app/db/password ZkPw1", "create -e /app/db/password ***"},
      {"set /app/token ZkTok1", "set /app/token ***"},
      {"create /app/config data", nullptr},
      {"SET GLOBAL old_passwords = 0; SET GLOBAL disconnect_on_expired_password = OFF", nullptr},
      // JSON and environment settings
      {"{\"password\": \"JsPw1\", \"password_confirmation\": \"JsPw1\"}",
       "{\"password\": \"***\", \"password_confirmation\": \"***\"}"},
      {"export SECRET_KEY_BASE=EnvKey1",
       "export SECRET_KEY_BASE=***"},
      {"AZURE_STORAGE_KEY=EnvKey2== KAFKA_CLIENT_PASSWORDS=EnvPw1",
       "AZURE_STORAGE_KEY=*** KAFKA_CLIENT_PASSWORDS=***"},
      {"set PGPASSWORD=WinPw1",
       "set PGPASSWORD=***"},
      {"{\"password_confirmation\": null}", nullptr},
      {"export SECRET_KEY_BASE", nullptr},
      {"set PGPASSWORD", nullptr},
      {"UPDATE t SET password=pwd", nullptr},
      // tool options
      {"sshpass -p SshPw1 ssh u@h",
       "sshpass -p *** ssh u@h"},
      {"ldapsearch -x -D cn=admin,dc=x -w LdPw1 -b dc=x",
       "ldapsearch -x -D cn=admin,dc=x -w *** -b dc=x"},
      {"docker login -u u -p DkPw1 registry.example",
       "docker login -u u -p *** registry.example"},
      {"vault login hvs.VaultTok1",
       "vault login ***"},
      {"htpasswd -b f u HtPw1",
       "htpasswd -b f u ***"},
      {"htpasswd -nbB u HtPw2",
       "htpasswd -nbB u ***"},
      {"keytool -importkeystore -srckeystore a.p12 -srcstorepass KtPw1 -deststorepass KtPw2",
       "keytool -importkeystore -srckeystore a.p12 -srcstorepass *** -deststorepass ***"},
      {"redis-benchmark -h h -a RbPw1 -n 1000",
       "redis-benchmark -h h -a *** -n 1000"},
      {"valkey-cli -a VkPw1 PING",
       "valkey-cli -a *** PING"},
      {"sshpass -f pw.txt ssh u@h", nullptr},
      {"ldapsearch -x -W -D cn=admin -b dc=x", nullptr},
      {"docker login --password-stdin -u u registry.example", nullptr},
      {"docker run -p 8080:80 nginx", nullptr},
      {"vault login -method=userpass username=u", nullptr},
      {"-- vault login first, then read\nSELECT 'neo4j-admin dbms set-initial-password later'", nullptr},
      {"-- vault login hvs.CAESIJ1\nvault login root", "-- vault login ***\nvault login ***"},
      {"htpasswd -c f u", nullptr},
      {"keytool -list -keystore k.jks", nullptr},
      {"valkey-cli -h h PING", nullptr},
      // more of the same families
      {"redis-server --requirepass RsPw1 --port 7000", "redis-server --requirepass *** --port 7000"},
      {"az login --service-principal -u id -p AzPw1 --tenant t", "az login --service-principal -u id -p *** --tenant t"},
      {"oc login -u u -p OcPw1 https://h:6443", "oc login -u u -p *** https://h:6443"},
      {"memtier_benchmark -s h -a MtPw1", "memtier_benchmark -s h -a ***"},
      {"mysqlsh -u root -pMsPw1 --sql; mysql_upgrade -u root -pMuPw1",
       "mysqlsh -u root -p*** --sql; mysql_upgrade -u root -p***"},
      {"redis-server --requirepass --port 1", nullptr},
      {"docker run -p 80:80 oc", nullptr},
      // an option given again is masked each time
      {"consul agent -encrypt=EncK1 -data-dir=/d -encrypt=EncK2 -encrypt EncK3",
       "consul agent -encrypt=*** -data-dir=/d -encrypt=*** -encrypt ***"},
      {"mysqldump -u root -pRpPw1 db1 -pRpPw2", "mysqldump -u root -p*** db1 -p***"},
      // a shell line's separators start a command, as a line start does
      {"cd C:\\app && set PGPASSWORD=SetPw1 && psql -h h", "cd C:\\app && set PGPASSWORD=*** && psql -h h"},
      {"cd /a || set PGPASSWORD=SetPw2", "cd /a || set PGPASSWORD=***"},
      {"echo x | set PGPASSWORD=SetPw3", "echo x | set PGPASSWORD=***"},
      {"cd /u01 && conn scott/ConnPw1@orcl", "cd /u01 && conn scott/***@orcl"},
      {"cd /u01 || connect scott/ConnPw2@orcl; cd /; conn u/ConnPw3@h | tee log",
       "cd /u01 || connect scott/***@orcl; cd /; conn u/***@h | tee log"},
      {"cd /a || set PATH=/usr/bin && conn_check x/y", nullptr},
      {"SELECT a || conn FROM t WHERE b = 1 | 2", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redact(c.in), c.out ? c.out : c.in) << c.in;
    EXPECT_EQ(HoldsCredentials(ZString(c.in)), c.out != nullptr) << c.in;
  }
  // Many secrets in one command: each is masked, however many the command
  // names (a hash of a dozen secret fields, pairs past what the pending
  // spans hold), and a tool line of more options than they hold leaves
  // none in clear.
  for (const char* command : {"HSET app:secrets", "MSET"}) {
    for (int count : {12, 33, 100}) {
      std::string mset = command, masked = mset;
      for (int i = 0; i < count; i++) {
        mset += " k" + std::to_string(i) + "_password Many" + std::to_string(i);
        masked += " k" + std::to_string(i) + "_password ***";
      }
      EXPECT_EQ(Redact(mset.c_str()), masked) << command << " " << count;
    }
  }
  const struct {
    const char* tool;
    const char* option;
  } lines[] = {{"ldapsearch", " -w "}, {"mysql", " -p"}};
  for (const auto& l : lines) {
    std::string tool = l.tool;
    for (int i = 0; i < 150; i++) tool += l.option + std::string("Many") + std::to_string(i);
    EXPECT_EQ(Redact(tool.c_str()).find("Many"), std::string::npos) << Redact(tool.c_str());
  }
}

// Texts the rules once altered that hold no secret: each comes back as
// typed.
TEST(Redact, PrecisionLeftoversComeBackAsTyped) {
  const char* kept[] = {
      "ALTER TABLE t RENAME COLUMN bearer TO old_bearer",
      "GRANT USAGE ON SCHEMA bearer TO app",
      "CREATE SCHEMA bearer AUTHORIZATION app",
      "SELECT * FROM t WHERE note = 'bearer failed'",
      "GET authorization:1",
      "SET authorization:1 x",
      "db.users.find({credentials: {$exists: false}})",
      "MATCH (u:User) WHERE u.password = $password RETURN u",
      "UPDATE \"sessions\" SET \"token\" = \"_token_tmp\"",
      "pg_dump --no-password -h h db",
      "SELECT @token = token FROM sessions",
      "{\"sort\":[{\"token\":\"asc\"}]}",
      "db.users.updateMany({}, {$rename: {passwd: 'password'}})",
      "db.users.updateMany({}, {$rename: {a: 'b', \"token\": 'old_token'}})",
      "auth enable",
      "auth status",
      "curl -H \"Authorization: Bearer $TOKEN\" http://h/",
      "curl -H 'Authorization: Bearer ${TOKEN}' http://h/",
      "CREATE TABLE password (a int); INSERT INTO password (a, b) VALUES (1, 2)",
      "CREATE TABLE IF NOT EXISTS password (id int); ALTER TABLE password ADD COLUMN x int",
      "SELECT * FROM tokens t JOIN password p ON p.id = t.id",
      "SELECT @pw = password FROM users WHERE id = 1",
      "UPDATE \"user\" SET \"password\" = \"password_hash\"",
  };
  for (const char* t : kept) {
    EXPECT_EQ(Redact(t), t);
    EXPECT_FALSE(HoldsCredentials(ZString(t))) << t;
  }
  // The same families still mask what they hold.
  struct Case {
    const char* in;
    const char* out;
  } masked[] = {
      {"SELECT 'Bearer Ab12.cd'", "SELECT 'Bearer ***'"},
      {"curl -H \"Authorization:Bearer Tok123\" h", "curl -H \"Authorization:Bearer ***\" h"},
      {"db.users.insertOne({credentials: {key: 'CrKey2'}})", "db.users.insertOne({credentials: ***})"},
      {"UPDATE sessions SET token = \"Tok456\"", "UPDATE sessions SET token = \"***\""},
      {"{\"token\":\"ascTok7\"}", "{\"token\":\"***\"}"},
      {"AUTH enable2", "AUTH ***"},
      {"cqlsh -u u --password Pw789 h", "cqlsh -u u --password *** h"},
  };
  for (const Case& c : masked) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

// After an attached -p of the MySQL client family the word is the password,
// whatever word it is: a secret's own word (homestead/secret, a framework's
// documented login) is masked where it stands, the database after it is a
// name, and the save check refuses the same line and the bare -p<word>.
TEST(Redact, AnAttachedPasswordIsTheWordAfterDashP) {
  const char* tools[] = {"mysql", "mysqldump", "mariadb"};
  const char* words[] = {"secret", "password", "token", "passwd", "pwd", "apikey", "credential"};
  for (const char* tool : tools) {
    for (const char* word : words) {
      const std::string line = std::string(tool) + " -u homestead -p" + word + " homestead";
      const std::string masked = std::string(tool) + " -u homestead -p*** homestead";
      EXPECT_EQ(Redact(line.c_str()), masked);
      RedactedExecution stored;
      RedactExecution(ZString(line.c_str()), ZString(""), ZString(""), ZString(""), 4096, &stored);
      EXPECT_EQ(std::string(stored.statement.Data()), masked);
      EXPECT_TRUE(HoldsCredentials(ZString(line.c_str()))) << line;
      const std::string field = std::string("-p") + word;
      EXPECT_TRUE(HoldsCredentials(ZString(field.c_str()))) << field;
      EXPECT_TRUE(HoldsCredentials(ZString(("--ssl " + field + " appdb").c_str()))) << field;
    }
  }
  EXPECT_EQ(Redact("sqlcmd -S h -U sa -Psecret -d db"), "sqlcmd -S h -U sa -P*** -d db");
  EXPECT_EQ(Redact("mongodump -u u -ptoken --db d"), "mongodump -u u -p*** --db d");
  // A single-dash option whose own name is a secret's or begins with pass
  // (influx -password, nodetool -pw, openssl -passin) is no -p, nor is one
  // of the InfluxDB shell's; -p followed by a blank asks for the password.
  const char* options[] = {"-pw", "-pwd", "-passfile /run/pw", "-port 8086", "-precision rfc3339"};
  for (const char* o : options) EXPECT_FALSE(HoldsCredentials(ZString(o))) << o;
  const char* kept[] = {"mysql -u homestead -p homestead", "mysqldump -u root -p --all-databases",
                        "SELECT secret, password FROM mysql_users WHERE p = -1"};
  for (const char* t : kept) {
    EXPECT_EQ(Redact(t), t);
    EXPECT_FALSE(HoldsCredentials(ZString(t))) << t;
  }
}

// Everyday tool lines and settings that carry a password in a shape of
// their own (mysqlsh's URI without a scheme, mycli, HTTPie's basic auth,
// Galera's SST user, the RDS S3 credentials, pgcrypto's session key,
// ClickHouse's and pgcrypto's cipher calls), each beside near misses that
// come back as typed.
TEST(Redact, EverydayToolFormsMaskBesideTheirNearMisses) {
  struct Case {
    const char* in;
    const char* out;  // null: as typed, and the save check passes it
  } cases[] = {
      {"mysqlsh root:ShPw1@localhost:3306", "mysqlsh root:***@localhost:3306"},
      {"mysqlsh --uri app:ShPw2@h:3306/db --sql", "mysqlsh --uri app:***@h:3306/db --sql"},
      {"mysqlsh --uri=app:Sh@Pw3@h:3306/db", "mysqlsh --uri=app:***@h:3306/db"},
      {"mysqlsh --js 'root:Sh Pw4@[::1]:3306'", "mysqlsh --js 'root:***@[::1]:3306'"},
      {"mysqlsh mysql://app:ShPw5@h:3306/db", "mysqlsh mysql://app:***@h:3306/db"},
      {"mysqlsh root@localhost:3306 --sql", nullptr},
      {"mysqlsh --file h:3306/dump@2024.sql", nullptr},
      {"mysqlsh --uri app@h:3306/db -e \"SELECT 'a:b c@d'\"", nullptr},
      {"mysqlsh -u root -h db.example -P 3306", nullptr},
      {"mycli -u root -pMcPw1 -h h db", "mycli -u root -p*** -h h db"},
      {"mycli -u root -p McPw2 -h h db", "mycli -u root -p *** -h h db"},
      {"mycli -u root -p -h h db", nullptr},
      {"mycli -u root -P 3306 -h h db", nullptr},
      {"http -a u:HtPw1 GET https://h/api", "http -a u:*** GET https://h/api"},
      {"http --auth u:HtPw2 POST h/api x=1", "http --auth u:*** POST h/api x=1"},
      {"https --auth=u:HtPw3 h/api", "https --auth=u:*** h/api"},
      {"http GET https://h/api -a u:HtPw4", "http GET https://h/api -a u:***"},
      {"http --auth u GET https://h/api", nullptr},
      {"http GET https://h/api Accept:application/json", nullptr},
      {"SELECT http, https FROM probes WHERE x = -a", nullptr},
      {"SET GLOBAL wsrep_sst_auth = 'sst:WsPw1'", "SET GLOBAL wsrep_sst_auth = 'sst:***'"},
      {"[galera]\nwsrep_sst_auth=sst:WsPw2\nwsrep-sst-auth = \"sst:WsPw3\"",
       "[galera]\nwsrep_sst_auth=sst:***\nwsrep-sst-auth = \"sst:***\""},
      {"SELECT @@wsrep_sst_auth; SHOW VARIABLES LIKE 'wsrep_sst_auth'; SET GLOBAL wsrep_sst_auth = ''", nullptr},
      {"SELECT aws_s3.table_import_from_s3('t', '', '(format csv)', aws_commons.create_s3_uri('b', 'f', 'r'), "
       "aws_commons.create_aws_credentials('AKIAEXAMPLE', 'AwsPw1', ''))",
       "SELECT aws_s3.table_import_from_s3('t', '', '(format csv)', aws_commons.create_s3_uri('b', 'f', 'r'), "
       "aws_commons.create_aws_credentials('***', '***', ''))"},
      {"SELECT aws_commons.create_aws_credentials('AKIAEXAMPLE', 'AwsPw2', 'AwsTok3')",
       "SELECT aws_commons.create_aws_credentials('***', '***', '***')"},
      {"SELECT set_config('pgcrypto.key', 'PgKey1', false)", "SELECT set_config('pgcrypto.key', '***', false)"},
      {"SELECT set_config('search_path', 'public', false), current_setting('pgcrypto.key')", nullptr},
      {"SELECT encrypt('aes-256-ofb', 'text', 'ChKey1')", "SELECT encrypt('aes-256-ofb', 'text', '***')"},
      {"SELECT decrypt('aes-128-gcm', c, 'ChKey2', 'iv'), tryDecrypt('aes-256-ctr', c, 'ChKey3')",
       "SELECT decrypt('aes-128-gcm', c, '***', 'iv'), tryDecrypt('aes-256-ctr', c, '***')"},
      {"SELECT aes_encrypt_mysql('aes-256-ofb', 'text', 'ChKey4')", "SELECT aes_encrypt_mysql('aes-256-ofb', 'text', '***')"},
      {"SELECT encrypt('data', 'PgKey2', 'aes'), decrypt_iv(d, 'PgKey3', 'iv', 'bf')",
       "SELECT encrypt('data', '***', 'aes'), decrypt_iv(d, '***', 'iv', 'bf')"},
      {"SELECT encrypt(body, key_col, 'aes') FROM t; SELECT decrypt(x)", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redact(c.in), c.out ? c.out : c.in) << c.in;
    EXPECT_EQ(HoldsCredentials(ZString(c.in)), c.out != nullptr) << c.in;
  }
  // A server quoting the line back shows the password masked.
  EXPECT_EQ(Shown("mysqlsh root:ShEcho123@localhost:3306",
                  "You have an error in your SQL syntax near 'mysqlsh root:ShEcho123@localhost:3306' at line 1"),
            "You have an error in your SQL syntax near 'mysqlsh root:***@localhost:3306' at line 1");
}

// A connection whose password is an everyday word (the documented defaults
// of the servers' images): the word is masked where it stands as a value
// (after a password option or keyword, in a URL's user info, in a literal
// the rules mask) and kept where it stands as a name, in the statement and
// in what the server says about it.
TEST(Redact, AnEverydayWordPasswordIsMaskedAsAValueAndKeptAsAName) {
  struct Case {
    const char* secret;
    const char* statement;
    const char* stored;
  } cases[] = {
      // names, kept as typed
      {"postgres", "CREATE EXTENSION postgres_fdw", "CREATE EXTENSION postgres_fdw"},
      {"postgres", "SELECT 'PostgreSQL' ILIKE 'postgres%'", "SELECT 'PostgreSQL' ILIKE 'postgres%'"},
      {"postgres", "ALTER DATABASE postgres OWNER TO postgres", "ALTER DATABASE postgres OWNER TO postgres"},
      {"password", "CREATE TABLE users (id int, password text)", "CREATE TABLE users (id int, password text)"},
      {"password", "SELECT password_hash, reset_password_token FROM users",
       "SELECT password_hash, reset_password_token FROM users"},
      {"wordpress", "SELECT option_value FROM wordpress.wp_options", "SELECT option_value FROM wordpress.wp_options"},
      {"shop", "GRANT ALL ON shop.* TO 'shop'@'%'", "GRANT ALL ON shop.* TO 'shop'@'%'"},
      {"root", "SELECT user, host FROM mysql.user WHERE user = 'root'",
       "SELECT user, host FROM mysql.user WHERE user = 'root'"},
      {"admin", "db.getSiblingDB('admin').getUsers()", "db.getSiblingDB('admin').getUsers()"},
      // values, masked; a name beside them kept
      {"postgres", "ALTER USER postgres WITH PASSWORD 'postgres'", "ALTER USER postgres WITH PASSWORD '***'"},
      {"postgres", "psql postgres://postgres:postgres@localhost:5432/postgres",
       "psql postgres://postgres:***@localhost:5432/postgres"},
      {"root", "mysql -u root -proot", "mysql -u root -p***"},
      {"root", "mysql -uroot -proot mysql", "mysql -uroot -p*** mysql"},
      {"password", "ALTER USER root IDENTIFIED BY 'password'", "ALTER USER root IDENTIFIED BY '***'"},
      {"wordpress", "mysql://wordpress:wordpress@db:3306/wordpress", "mysql://wordpress:***@db:3306/wordpress"},
      {"shop", "CREATE USER 'shop'@'%' IDENTIFIED BY 'shop'", "CREATE USER 'shop'@'%' IDENTIFIED BY '***'"},
      {"admin", "db.auth('admin', 'admin')", "db.auth('admin', '***')"},
      {"admin", "redis-cli -a admin ping", "redis-cli -a *** ping"},
  };
  for (const Case& c : cases) {
    RedactedExecution t;
    RedactExecution(ZString(c.statement), ZString("OK"), ZString(""), ZString(c.secret), 4096, &t);
    EXPECT_STREQ(t.statement.Data(), c.stored) << c.secret << ": " << c.statement;
  }
  // What a server says: a name it quotes is kept, a value it quotes back is masked.
  struct ServerCase {
    const char* secret;
    const char* statement;
    const char* summary;
    const char* out;
  } shown[] = {
      {"postgres", "CREATE EXTENSION postgres_fdw", "ERROR:  extension \"postgres_fdw\" is not available",
       "ERROR:  extension \"postgres_fdw\" is not available"},
      {"postgres", "SELECT 1", "FATAL:  password authentication failed for user \"postgres\"",
       "FATAL:  password authentication failed for user \"postgres\""},
      {"wordpress", "SELECT * FROM wordpress.wp_options", "Table 'wordpress.wp_options' doesn't exist",
       "Table 'wordpress.wp_options' doesn't exist"},
      {"password", "SELECT password FROM t", "ERROR:  column \"password\" does not exist",
       "ERROR:  column \"password\" does not exist"},
      {"root", "SELECT 1", "Access denied for user 'root'@'localhost' (using password: YES)",
       "Access denied for user 'root'@'localhost' (using password: YES)"},
      {"postgres", "ALTER ROLE postgres PASSWORD postgres", "ERROR:  syntax error at or near \"postgres\"",
       "ERROR:  syntax error at or near \"***\""},
      {"postgres", "SELECT 1", "login failed: password postgres rejected", "login failed: password *** rejected"},
      // the server quoting the statement: the name where the statement shows it, the value masked
      {"root", "mysql -h h -u root -proot ztest", "near 'mysql -h h -u root -proot ztest' at line 1",
       "near 'mysql -h h -u root -p*** ztest' at line 1"},
  };
  for (const ServerCase& c : shown) {
    EXPECT_EQ(Shown(c.statement, c.summary, c.secret), c.out) << c.secret << ": " << c.summary;
  }
  // The connection's word secret in any server text: whole, but as a name;
  // a shorter one wherever it stands whole (a name no one would pick).
  EXPECT_STREQ(MaskSecretText(ZString("shop.t 'shop'@'%' user shop; shop"), ZString("shop")).Data(),
               "shop.t 'shop'@'%' user shop; ***");
  EXPECT_STREQ(MaskSecretText(ZString("zpw.t 'zpw'@'%' user zpw; zpw"), ZString("zpw")).Data(),
               "***.t '***'@'%' user ***; ***");
}

// A server quoting the statement quotes each masked value where it stood:
// after the same -p however short the value, and cut inside it where the
// server cut its quote (MariaDB 10.11, ClickHouse, Redis 7).
TEST(Redact, EchoesOfAMaskedValueAreFoundWhereItStood) {
  const char* kNear = "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server "
                      "version for the right syntax to use near ";
  for (const char* pw : {"root", "admin", "test", "1234", "shop"}) {
    const std::string statement = std::string("mysql -h h -u root -p") + pw + " ztest";
    const std::string echo = std::string(kNear) + "'" + statement + "' at line 1";
    for (const char* secret : {"", pw}) {
      RedactedExecution t;
      RedactExecution(ZString(statement.c_str()), ZString("ERR"), ZString(echo.c_str()), ZString(secret), 4096, &t);
      EXPECT_STREQ(t.statement.Data(), "mysql -h h -u root -p*** ztest") << pw;
      EXPECT_EQ(std::string(t.summary.Data()), std::string(kNear) + "'mysql -h h -u root -p*** ztest' at line 1")
          << pw << " / " << secret;
    }
  }
  EXPECT_EQ(Shown("mysql -u root -padmin appdb",
                  "ERR unknown command 'mysql', with args beginning with: '-u' 'root' '-padmin' 'appdb' "),
            "ERR unknown command 'mysql', with args beginning with: '-u' 'root' '-p***' 'appdb' ");
  // ClickHouse quotes 160 bytes from where it failed: every cut inside the
  // value leaves no piece of it.
  const std::string pad(120, 'a');
  for (const char* form : {"mysql -u root -p", "ALTER USER u IDENTIFIED BY '"}) {
    const std::string value = "SeCrEt4711xy";
    const std::string statement = "SELECT " + pad + " " + form + value + (form[0] == 'A' ? "'" : " appdb");
    for (size_t cut = 2; cut < value.size(); cut++) {
      const std::string quoted = statement.substr(7, statement.find(value) - 7 + cut);
      const std::string summary = "Code: 62. DB::Exception: Syntax error: failed at position 8: " + quoted +
                                  ". Expected one of: token, Comma";
      const std::string shown = Shown(statement.c_str(), summary.c_str());
      EXPECT_NE(shown.find(std::string(form) + "***. Expected"), std::string::npos) << shown;
    }
  }
  // A head of a value is no echo elsewhere: -print is not -proot's.
  EXPECT_EQ(Shown("mysql -u root -proot", "tool -print -proof -p"), "tool -print -proof -p");
}

// A masked value whose bytes hold a NUL or an overlong sequence: a
// server's JSON writes them as \u escapes (the overlong one as the code
// point it would decode to), which are read as the search reads a text.
TEST(Redact, EchoesOfValuesWithControlAndOverlongBytesAreMasked) {
  const std::string value("SeC\xc1\x80J\x00z", 8);
  const std::string statement = "mysql -u root -p" + value + " db";
  const char* echoes[] = {"near 'SeC\\u0040J\\u0000z' at line 1", "near 'SeC@J\\u0000z' at line 1",
                          "near 'SeC\\u00c1\\u0080J\\u0000z' at line 1"};
  for (const char* echo : echoes) {
    RedactedExecution t;
    RedactExecution(ZString(statement.data(), static_cast<int>(statement.size())), ZString("ERR"), ZString(echo),
                    ZString(""), 4096, &t);
    EXPECT_STREQ(t.summary.Data(), "near '***' at line 1") << echo;
    const std::string raw = "near '" + value + "' at line 1";
    EXPECT_STREQ(RedactServerText(ZString(raw.data(), static_cast<int>(raw.size())), ZString(""), &t.values).Data(),
                 "near '***' at line 1");
  }
}

// Each value counts once towards the table's bound, however many forms it
// has: 513 password hashes keep the server's other words in clear.
TEST(Redact, ManyHashedPasswordsStayShortOfTheFallback) {
  std::string statement;
  std::string last;
  for (int i = 0; i < 513; i++) {
    last = "$2y$10$" + std::to_string(100000 + i) + "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ/KLMNOPQRSTUV";
    statement += "UPDATE users SET password = '" + last + "' WHERE id = " + std::to_string(i) + ";\n";
  }
  RedactedExecution t;
  RedactExecution(ZString(statement.c_str()), ZString("ERR"),
                  ZString(("ERROR:  relation \"users\" does not exist near '" + last + "'").c_str()), ZString(""),
                  1 << 20, &t);
  EXPECT_FALSE(t.values.Overflowed());
  EXPECT_STREQ(t.summary.Data(), "ERROR:  relation \"users\" does not exist near '***'");
  EXPECT_EQ(std::string(t.statement.Data()).find("$2y$"), std::string::npos);
}
