// Connection resolution of the engine requests: the stored connection first,
// then the fields the arguments carry.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "StoreFixture.h"
#include "support/ZLab.h"
#include "TKDB/Bridge/AppMethods.h"
#include "TKDB/Text/AppDictionary.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZulvarUI/UIWeb/ZHeadlessWebEngine.h"
#include "ZulvarUI/UIWeb/ZWebReply.h"
#include "ZulvarUI/UIWeb/ZWebView.h"

using zulvar::ZString;

class ResolveTest : public StoreTest {};

TEST_F(ResolveTest, ArgumentsOverrideTheStoredConnection) {
  ConnectionRecord stored;
  stored.id = "c1";
  stored.name = "pg";
  stored.typeKey = "postgres";
  stored.host = "db.local";
  stored.port = 5432;
  stored.username = "u";
  stored.target = "t";
  stored.extra = "x";
  ASSERT_FALSE(StoreSaveConnection(stored, ZString(""), nullptr).IsEmpty());

  struct Case {
    const char* args;
    // Expected id, name, typeKey, host, port, username, target, extra.
    const char* id;
    const char* name;
    const char* type;
    const char* host;
    int32_t port;
    const char* user;
    const char* target;
    const char* extra;
    bool refused = false;  // a port no 16-bit port can be
  } cases[] = {
      {R"({"connId":"c1"})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      {R"({"id":"c1"})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      {R"({"connId":"","id":"c1","name":null,"host":""})", "c1", "", "postgres", "", 5432, "u", "t", "x"},
      // An empty type does not replace a stored one; "typeKey" present wins over "dbType".
      {R"({"connId":"c1","typeKey":"","dbType":"redis"})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      {R"({"connId":"c1","dbType":"redis"})", "c1", "pg", "redis", "db.local", 5432, "u", "t", "x"},
      {R"({"connId":"c1","user":"v","database":"d","extra":"e"})", "c1", "pg", "postgres", "db.local", 5432, "v", "d", "e"},
      {R"({"connId":"c1","username":null,"user":"v"})", "c1", "pg", "postgres", "db.local", 5432, "", "t", "x"},
      // Ports: a whole number from 0 to 65535, or null/missing for the stored one.
      {R"({"connId":"c1","port":0})", "c1", "pg", "postgres", "db.local", 0, "u", "t", "x"},
      {R"({"connId":"c1","port":null})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      // Anything else: refused, the stored port kept, never truncated or wrapped.
      {R"({"connId":"c1","port":80.9})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x", true},
      {R"({"connId":"c1","port":"80"})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x", true},
      {R"({"connId":"c1","port":-1})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x", true},
      {R"({"connId":"c1","port":4294967301})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x", true},
      {R"({"connId":"c1","port":65536})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x", true},
      {R"({"connId":"c1","port":65535})", "c1", "pg", "postgres", "db.local", 65535, "u", "t", "x"},
      // Unsaved: the id never comes from the arguments.
      {R"({"connId":"nosuch","typeKey":"redis","port":6380})", "", "", "redis", "", 6380, "", "", ""},
      {"not json", "", "", "", "", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    ConnectionRecord r;
    EXPECT_EQ(ResolveConnection(c.args, &r), !c.refused) << c.args;
    EXPECT_STREQ(r.id.Data(), c.id) << c.args;
    EXPECT_STREQ(r.name.Data(), c.name) << c.args;
    EXPECT_STREQ(r.typeKey.Data(), c.type) << c.args;
    EXPECT_STREQ(r.host.Data(), c.host) << c.args;
    EXPECT_EQ(r.port, c.port) << c.args;
    EXPECT_STREQ(r.username.Data(), c.user) << c.args;
    EXPECT_STREQ(r.target.Data(), c.target) << c.args;
    EXPECT_STREQ(r.extra.Data(), c.extra) << c.args;
  }
}

// Start-up installs the application's own dictionary: every pair translates
// in English, and the page's bundle lists exactly those pairs in their order.
TEST_F(ResolveTest, StartInstallsTheApplicationsDictionary) {
  RegisterAppMethods(nullptr, nullptr);
  int count = 0;
  const zulvar::I18nPair* pairs = AppDictionary(&count);
  ASSERT_GT(count, 0);
  zulvar::I18nSetLanguage(zulvar::kI18nEn);
  std::string want = "\"dict\":{";
  for (int i = 0; i < count; i++) {
    EXPECT_STREQ(zulvar::I18nTranslate(pairs[i].key), pairs[i].text) << pairs[i].key;
    want += std::string(i ? "," : "") + "\"" + pairs[i].key + "\":\"" + pairs[i].text + "\"";
  }
  std::string bundle = zulvar::I18nBundleJson().Data();
  EXPECT_NE(bundle.find(want + "}"), std::string::npos) << bundle;
  zulvar::I18nSetLanguage(zulvar::kI18nAuto);
}

// Engine calls answered from the worker threads while the bridge stops and
// starts again: every request gets exactly one answer (its result, or
// "EDROPPED" for a call the stop released before it started), on the local
// worker and the network pool alike.
class BridgeConcurrency : public StoreTest {};

TEST_F(BridgeConcurrency, EveryCallIsAnsweredOnceAcrossStops) {
  zulvar::ZHeadlessWebEngine::Install();
  zulvar::ZWebView shell;
  int window = 0;
  ASSERT_TRUE(shell.Create(reinterpret_cast<zulvar::ZUIWindow*>(&window)));
  zulvar::ZHeadlessWebEngine* engine = zulvar::ZHeadlessWebEngine::Current();
  AppHost host;
  RegisterAppMethods(&shell, &host);
  const std::string missing = dir_ + "/missing.sqlite";
  const std::string args[] = {
      R"("typeKey":"sqlite","target":")" + missing + "\"",
      R"("typeKey":"nosuch")",
      R"("typeKey":"redis","host":"127.0.0.1","port":1)",  // refused at once
  };
  const int kCalls = 90;
  for (int i = 1; i <= kCalls; i++) {
    std::string req = "{\"t\":\"req\",\"id\":" + std::to_string(i) + ",\"m\":\"db.execute\",\"a\":{" + args[i % 3] + "}}";
    engine->PostMessageFromPage(req.c_str());
    if (i % 30 == 0) StopWorkerPool(0);  // the next call starts the workers again
  }
  StopWorkerPool(0);
  // Every reply state ends once its task ended or was dropped; the history
  // is written before the answer, so nothing touches the store afterwards.
  for (int turn = 0; turn < 1000 && zulvar::ZWebReply::LiveCount(&shell) > 0; turn++) engine->Pump(20);
  engine->Pump(0);
  ASSERT_EQ(zulvar::ZWebReply::LiveCount(&shell), 0);
  std::vector<int> answers(kCalls + 1, 0);
  for (int s = 0; s < engine->ExecutedScriptCount(); s++) {
    std::string script = engine->ExecutedScript(s).Data();
    for (int i = 1; i <= kCalls; i++) {
      if (script.find("\\\"id\\\":" + std::to_string(i) + ",") != std::string::npos) answers[i]++;
    }
  }
  for (int i = 1; i <= kCalls; i++) EXPECT_EQ(answers[i], 1) << "request " << i;
  shell.Close();
}

namespace {

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A headless shell with the application's methods: posts requests as the
// page does and collects each request's answer by id.
class BridgeRun {
 public:
  BridgeRun() {
    zulvar::ZHeadlessWebEngine::Install();
    shell_.Create(reinterpret_cast<zulvar::ZUIWindow*>(&window_));
    engine_ = zulvar::ZHeadlessWebEngine::Current();
    RegisterAppMethods(&shell_, &host_);
  }
  ~BridgeRun() {
    StopWorkerPool(0);
    shell_.Close();
  }
  void Post(int id, const char* method, const std::string& args) {
    std::string req = "{\"t\":\"req\",\"id\":" + std::to_string(id) + ",\"m\":\"" + method + "\",\"a\":" + args + "}";
    engine_->PostMessageFromPage(req.c_str());
  }
  void PostRaw(const std::string& message) { engine_->PostMessageFromPage(message.c_str()); }
  // Waits until every request is answered; then every answer, in order.
  std::vector<std::string> Answers() {
    for (int turn = 0; turn < 3000 && zulvar::ZWebReply::LiveCount(&shell_) > 0; turn++) engine_->Pump(20);
    engine_->Pump(0);
    std::vector<std::string> all;
    for (int s = 0; s < engine_->ExecutedScriptCount(); s++) all.push_back(engine_->ExecutedScript(s).Data());
    return all;
  }
  // The answer script of the request with this id ("" when none).
  std::string AnswerOf(int id) {
    for (const std::string& a : Answers()) {
      if (a.find("\\\"id\\\":" + std::to_string(id) + ",") != std::string::npos) return a;
    }
    return "";
  }

 private:
  zulvar::ZWebView shell_;
  int window_ = 0;
  zulvar::ZHeadlessWebEngine* engine_ = nullptr;
  AppHost host_;
};

}  // namespace

// Statements whose secrets the servers echo, and every form the redaction
// knows, run through the bridge against the lab's PostgreSQL and MariaDB
// (most fail, and a failed execution is kept too): afterwards no secret is
// in any file of the application folder, in any case, and the page was not
// shown the echoed ones.
class EchoedSecrets : public StoreTest {};

TEST_F(EchoedSecrets, NoSecretReachesTheApplicationFolder) {
  int pg = 0, maria = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", pg);
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", maria);
  BridgeRun bridge;
  bridge.Post(1, "db.connSave", "{\"id\":\"pg\",\"name\":\"pg\",\"typeKey\":\"postgres\",\"port\":" + std::to_string(pg) +
                                    ",\"username\":\"zscram\",\"target\":\"ztest\",\"secret\":\"spw\"}");
  bridge.Post(2, "db.connSave", "{\"id\":\"my\",\"name\":\"my\",\"typeKey\":\"mariadb\",\"port\":" +
                                    std::to_string(maria) + ",\"username\":\"zt\",\"target\":\"ztest\",\"secret\":\"zpw\"}");
  ASSERT_NE(bridge.AnswerOf(2).find("secretStored\\\":true"), std::string::npos) << bridge.AnswerOf(2);
  const std::string longMaria = "ALTER USER app IDENTIFIED BY LongMariaSecret15" + std::string(85, 'z');
  struct Case {
    const char* conn;
    const char* statement;
    const char* secrets;  // the secrets the statement carries, separated by spaces
    bool echoed;          // the server's error text quotes one
  } cases[] = {
      {"pg", "ALTER ROLE app WITH PASSWORD Sup3rSecretPw", "Sup3rSecretPw", true},
      {"my", "ALTER USER app IDENTIFIED BY Sup3rMariaPw", "Sup3rMariaPw", true},
      {"my", "ALTER USER nobody18 IDENTIFIED BY 'NewMy1' REPLACE 'OldMy2'", "NewMy1 OldMy2", false},
      {"pg", "ALTER CURRENT USER SET PASSWORD FROM 'NeoOld3' TO 'NeoNew4'", "NeoOld3 NeoNew4", false},
      {"pg", "db.auth('admin', 'MongoPw5')", "MongoPw5", false},
      {"pg", "SELECT 'postgres://bob:Sl/ashPw6@pg.example/db' FROM no_such18", "Sl/ashPw6", false},
      {"pg", "SELECT 'mongodb://u:p@ssPw7@h/x' FROM no_such18", "p@ssPw7", false},
      {"pg", "COPY no_such18 TO PROGRAM 'curl -u admin:CurlPw8 http://127.0.0.1:1/'", "CurlPw8", false},
      {"pg", "SELECT * FROM remote('h:9000', db, t, 'u', 'ChPw9')", "ChPw9", false},
      {"pg", "SELECT * FROM mysql('h:3306', 'db', 't', 'u', 'ChPw10')", "ChPw10", false},
      {"pg", "SELECT * FROM postgresql('h:5432', 'db', 't', 'u', 'ChPw11')", "ChPw11", false},
      {"pg", "SELECT * FROM azureBlobStorage('AccountName=a;AccountKey=AzKey12==;', 'c', 'f')", "AzKey12", false},
      {"pg", "user add root:EtcdPw13", "EtcdPw13", false},
      // echoes in other shapes: inside a call, cut by the server at 80
      // bytes, stopped at an operator byte
      {"my", "SET PASSWORD = PASSWORD(CallMariaPw14)", "CallMariaPw14", true},
      {"my", longMaria.c_str(), "LongMariaSecret15", true},
      {"pg", "ALTER ROLE app WITH PASSWORD Sup3rPg16-RestPw16", "Sup3rPg16 RestPw16", true},
      {"pg", "ALTER ROLE app PASSWORD $$Dollar pw17$$ x", "pw17", false},
      // forms the servers refuse, kept in the history all the same
      {"pg", "CREATE USER u PASS 'TdPw18'", "TdPw18", false},
      {"pg", "CALL dbms.security.createUser('bob', 'NeoPw19', false)", "NeoPw19", false},
      {"my", "EXEC sp_addlogin 'bob', 'SqlPw20'", "SqlPw20", false},
      {"pg", "{\"secret_key\":\"QuotedKeyPw21\"}", "QuotedKeyPw21", false},
      {"my", "PRAGMA key = 'CipherPw22'", "CipherPw22", false},
      {"pg", "SELECT * FROM s3('https://h/b/f', 'AKIA23', 'S3Sec23', 'SessTok23', 'CSV')", "S3Sec23 SessTok23", false},
      {"my", "rabbitmqctl add_user bob RabbitPw24", "RabbitPw24", false},
  };
  int id = 10;
  for (const Case& c : cases) {
    bridge.Post(id++, "db.execute",
                std::string("{\"connId\":\"") + c.conn + "\",\"action\":\"query\",\"statement\":" + JsonText(c.statement) + "}");
  }
  std::vector<std::string> answers = bridge.Answers();
  id = 10;
  for (const Case& c : cases) {
    const std::string answer = bridge.AnswerOf(id++);
    ASSERT_FALSE(answer.empty()) << c.statement;
    EXPECT_NE(answer.find("\\\"ok\\\":false"), std::string::npos) << answer;
    if (c.echoed) {
      EXPECT_NE(answer.find("***"), std::string::npos) << answer;
    }
    std::istringstream words(c.secrets);
    for (std::string secret; words >> secret;) {
      if (c.echoed) {
        EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
      }
      const int rc = ztest::RunCommand("grep -r -i -l -F -e " + ztest::ShellQuote(secret) + " " + ztest::ShellQuote(dir_));
      EXPECT_EQ(rc, 1) << secret << " is in a file of " << dir_;
    }
  }
  ASSERT_EQ(StoreHistoryCount(), static_cast<int>(sizeof cases / sizeof cases[0]));
}

// A value too short to be a secret is masked in the statement kept in the
// history, never in what the server sent back: ClickHouse's raw output and
// PostgreSQL's rows read as sent.
TEST_F(EchoedSecrets, ShortValuesLeaveResultsAsSent) {
  int ch = 0, pg = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", ch);
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", pg);
  BridgeRun bridge;
  bridge.Post(1, "db.connSave", "{\"id\":\"ch\",\"name\":\"ch\",\"typeKey\":\"clickhouse\",\"port\":" +
                                    std::to_string(ch) + ",\"username\":\"default\"}");
  bridge.Post(2, "db.connSave", "{\"id\":\"pg\",\"name\":\"pg\",\"typeKey\":\"postgres\",\"port\":" +
                                    std::to_string(pg) + ",\"username\":\"zscram\",\"target\":\"ztest\",\"secret\":\"spw\"}");
  ASSERT_FALSE(bridge.AnswerOf(2).empty());
  const char* statements[] = {
      "SELECT 'banana' AS fruit, 100 AS n FROM (SELECT 'a' AS password) WHERE password = 'a'",
      "SELECT 'banana' AS fruit, 100 AS n FROM (SELECT '1' AS pwd) t WHERE pwd = '1'",
  };
  bridge.Post(3, "db.execute", std::string("{\"connId\":\"ch\",\"action\":\"query\",\"statement\":") +
                                   JsonText(statements[0]) + "}");
  bridge.Post(4, "db.execute", std::string("{\"connId\":\"pg\",\"action\":\"query\",\"statement\":") +
                                   JsonText(statements[1]) + "}");
  bridge.Answers();
  for (int id : {3, 4}) {
    const std::string answer = bridge.AnswerOf(id);
    EXPECT_NE(answer.find("\\\"ok\\\":true"), std::string::npos) << answer;
    EXPECT_NE(answer.find("banana"), std::string::npos) << answer;
    EXPECT_NE(answer.find("100"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("***"), std::string::npos) << answer;
  }
  ASSERT_EQ(StoreHistoryCount(), 2);
  HistoryRecord h;
  ASSERT_TRUE(StoreHistoryAt(0, &h));
  ASSERT_TRUE(StoreHistoryAt(h.connId.Data() == std::string("pg") ? 0 : 1, &h));
  EXPECT_STREQ(h.statement.Data(), "SELECT 'banana' AS fruit, 100 AS n FROM (SELECT '1' AS pwd) t WHERE pwd = '***'");
}

// Requests the bridge must answer, and answer truthfully: an id it cannot
// use, a port no 16-bit port can be, a secret the store cannot keep.
class BridgeEdges : public StoreTest {};

TEST_F(BridgeEdges, EveryRequestIsAnsweredTruthfully) {
  BridgeRun bridge;
  const std::string big(1 << 20, 'p');
  struct Case {
    std::string message;
    std::vector<std::string> answer;  // parts of the answer script
  } cases[] = {
      {R"({"t":"req","id":"7","m":"db.connections","a":{}})", {R"(\"id\":\"7\",\"c\":\"EBADID\")"}},
      {R"({"t":"req","id":-3,"m":"db.connections","a":{}})", {R"(\"id\":-3,\"c\":\"EBADID\")"}},
      {R"({"t":"req","id":1.5,"m":"db.connections","a":{}})", {R"(\"id\":1.5,\"c\":\"EBADID\")"}},
      {R"({"t":"req","id":18446744073709551617,"m":"db.connections","a":{}})",
       {R"(\"id\":18446744073709551617,\"c\":\"EBADID\")"}},
      // Text no string can carry: refused naming the argument, not read as
      // no arguments at all.
      {"{\"t\":\"req\",\"id\":16,\"m\":\"db.connSave\",\"a\":{\"id\":\"q\",\"name\":\"n\",\"typeKey\":\"postgres\","
       "\"extra\":\"a\x01\"}}",
       {R"(\"id\":16,\"c\":\"EARGS\")", "「extra」"}},
      {R"({"t":"req","id":17,"m":"db.execute","a":{"typeKey":"sqlite","statement":"SELECT '\ud800'"}})",
       {R"(\"id\":17,\"c\":\"EARGS\")", "「statement」"}},
      // An escaped NUL would be kept whole and listed cut at it: refused as
      // a raw control byte is.
      {R"({"t":"req","id":21,"m":"db.connSave","a":{"id":"q","name":"n\u0000x","typeKey":"postgres"}})",
       {R"(\"id\":21,\"c\":\"EARGS\")", "「name」"}},
      // An object the parser refuses is refused saying what is wrong with
      // it, not read as one without a name.
      {R"({"t":"req","id":18,"m":"db.connSave","a":{"id":"q","name":"n","typeKey":"postgres",}})",
       {R"(\"id\":18,\"c\":\"EARGS\")", "多余的逗号"}},
      {R"({"t":"req","id":19,"m":"db.connSave","a":{"id":"q","name":"n","typeKey":"postgres","port":01}})",
       {R"(\"id\":19,\"c\":\"EARGS\")", "01"}},
      {R"({"t":"req","id":20,"m":"db.connSave","a":{"id":"q","name":"n","typeKey":"postgres","port":1e400}})",
       {R"(\"id\":20,\"c\":\"EARGS\")", "1e400"}},
      // Ports that are not a whole number from 0 to 65535: refused, never
      // saved as the default port or as another number.
      {R"({"t":"req","id":11,"m":"db.connSave","a":{"id":"q","name":"n","typeKey":"postgres","port":-1}})",
       {R"(\"id\":11,\"c\":\"ECONN\")", "65535"}},
      {R"({"t":"req","id":12,"m":"db.connSave","a":{"id":"q","name":"n","typeKey":"postgres","port":"5432"}})",
       {R"(\"id\":12,\"c\":\"ECONN\")", "65535"}},
      {R"({"t":"req","id":13,"m":"db.connSave","a":{"id":"q","name":"n","typeKey":"postgres","port":5432.5}})",
       {R"(\"id\":13,\"c\":\"ECONN\")", "65535"}},
      {R"({"t":"req","id":14,"m":"db.testConn","a":{"typeKey":"redis","port":-1}})",
       {R"(\"id\":14,\"c\":\"ECONN\")", "65535"}},
      {R"({"t":"req","id":15,"m":"db.execute","a":{"typeKey":"postgres","port":"80"}})",
       {R"(\"id\":15,\"c\":\"ECONN\")", "65535"}},
      {R"({"t":"req","id":3,"m":"db.connSave","a":{"id":"p","name":"n","typeKey":"postgres","port":70000}})",
       {R"(\"id\":3,\"c\":\"ECONN\")", "65535"}},
      {R"({"t":"req","id":4,"m":"db.execute","a":{"typeKey":"postgres","port":4294967301}})",
       {R"(\"id\":4,\"c\":\"ECONN\")", "65535"}},
      {R"({"t":"req","id":5,"m":"db.testConn","a":{"typeKey":"redis","port":65536}})",
       {R"(\"id\":5,\"c\":\"ECONN\")", "65535"}},
      {R"({"t":"req","id":6,"m":"db.connSave","a":{"id":"big","name":"n","typeKey":"postgres","secret":")" + big +
           R"("}})",
       {R"(\"id\":6,\"c\":\"ESTORE\")", "65536"}},
      {R"({"t":"req","id":7,"m":"db.connSave","a":{"id":"p","name":"n","typeKey":"postgres","port":65535}})",
       {R"(\"id\":7,\"r\":{\"id\":\"p\")"}},
  };
  for (const Case& c : cases) bridge.PostRaw(c.message);
  std::vector<std::string> answers = bridge.Answers();
  ASSERT_EQ(answers.size(), sizeof cases / sizeof cases[0]);
  // Engine calls answer from their workers: matched by id, not by order.
  for (const Case& c : cases) {
    int matches = 0;
    for (const std::string& a : answers) {
      if (a.find(c.answer[0]) == std::string::npos) continue;
      matches++;
      for (const std::string& part : c.answer) EXPECT_NE(a.find(part), std::string::npos) << part << " in " << a;
    }
    EXPECT_EQ(matches, 1) << c.answer[0];
  }
  ConnectionRecord r;
  EXPECT_FALSE(StoreFindConnection(ZString("q"), &r));
  EXPECT_FALSE(StoreFindConnection(ZString("big"), &r));
  ASSERT_TRUE(StoreFindConnection(ZString("p"), &r));
  EXPECT_EQ(r.port, 65535);
}

// Another instance stalls holding the folder lock: a request that reads
// every row (each row's secret check is a store access) waits for the lock
// once, not once per row, and a change is refused saying why. The lock is
// held here through a second open of the lock file, which conflicts as
// another process's would.
TEST_F(BridgeEdges, AStalledInstanceCostsARequestOneWait) {
  constexpr int kRows = 12;
  constexpr int kWaitMs = 400;
  for (int i = 0; i < kRows; i++) {
    ConnectionRecord c;
    c.id = ("c" + std::to_string(i)).c_str();
    c.name = "n";
    c.typeKey = "postgres";
    ASSERT_FALSE(StoreSaveConnection(c, ZString("pw"), nullptr).IsEmpty());
  }
  BridgeRun bridge;
  StoreSetFolderLockWaitMs(kWaitMs);
  const int lock = zulvar::OpenFilePath((AppFolder() + "/connections.lock").c_str(), zulvar::kOpenReadWrite);
  ASSERT_GE(lock, 0);
  ASSERT_TRUE(zulvar::LockFileHandleWithin(lock, 0));
  const auto start = std::chrono::steady_clock::now();
  bridge.Post(1, "db.connections", "{}");
  const std::string list = bridge.AnswerOf(1);
  const auto waited = std::chrono::steady_clock::now() - start;
  bridge.Post(2, "db.connSave", R"({"id":"c0","name":"m","typeKey":"postgres"})");
  const std::string save = bridge.AnswerOf(2);
  zulvar::UnlockFileHandle(lock);
  zulvar::CloseFileHandle(lock);
  StoreSetFolderLockWaitMs(0);
  size_t rows = 0;
  for (size_t at = 0; (at = list.find("\\\"hasSecret\\\":true", at)) != std::string::npos; at++) rows++;
  EXPECT_EQ(rows, static_cast<size_t>(kRows)) << list;
  // One wait per row would take kRows + 1 waits; one per request takes one.
  EXPECT_LT(waited, std::chrono::milliseconds(kWaitMs * kRows / 2));
  EXPECT_NE(save.find("ESTORE"), std::string::npos) << save;
  EXPECT_NE(save.find(StoreRefusalText(StoreRefusal::kBusy)), std::string::npos) << save;
}

// Another instance stalls holding the folder lock while this one starts:
// start-up reads the store without waiting, so the dictionary is answered
// before one wait for the lock could have run out, in the language the
// store file names.
TEST_F(BridgeEdges, StartUpBehindAStalledInstanceWaitsForNothing) {
  constexpr int kWaitMs = 3000;
  ASSERT_TRUE(StoreSetLanguage("en"));
  StoreUnload();  // as a new process
  StoreSetFolderLockWaitMs(kWaitMs);
  const int lock = zulvar::OpenFilePath((AppFolder() + "/connections.lock").c_str(), zulvar::kOpenReadWrite);
  ASSERT_GE(lock, 0);
  ASSERT_TRUE(zulvar::LockFileHandleWithin(lock, 0));
  const auto start = std::chrono::steady_clock::now();
  std::string bundle;
  {
    BridgeRun bridge;
    bridge.Post(1, "i18n.bundle", "{}");
    bundle = bridge.AnswerOf(1);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  zulvar::UnlockFileHandle(lock);
  zulvar::CloseFileHandle(lock);
  StoreSetFolderLockWaitMs(0);
  zulvar::I18nSetLanguage(zulvar::kI18nAuto);
  EXPECT_NE(bundle.find(R"(\"lang\":\"en\")"), std::string::npos) << bundle;
  EXPECT_LT(waited, std::chrono::milliseconds(kWaitMs));
}

// An application folder that cannot be made (a file stands where it
// belongs) is named as the reason, not taken for a busy instance.
TEST_F(BridgeEdges, AnAppFolderThatCannotBeMadeSaysSo) {
  StoreUnload();
  ztest::RemoveTree(AppFolder());
  ASSERT_TRUE(ztest::WriteFile(AppFolder(), "x"));
  BridgeRun bridge;
  bridge.Post(1, "db.connSave", R"({"id":"c0","name":"m","typeKey":"postgres"})");
  const std::string save = bridge.AnswerOf(1);
  EXPECT_NE(save.find(StoreRefusalText(StoreRefusal::kNoFolder)), std::string::npos) << save;
}
