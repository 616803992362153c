// End to end through `zdev bridge`: request texts in, the page's answers out,
// against a fresh application folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "ZClasses/Platform/ZPlatformFile.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

namespace {

class ZDevBridge : public ::testing::Test {
 protected:
  void SetUp() override { home_ = ztest::MakeTempDir("bridge"); }
  void TearDown() override { ztest::RemoveTree(home_); }

  // Runs the requests; returns the answer lines.
  std::vector<std::string> Run(const std::vector<std::string>& requests, const std::string& flags = "") {
    std::string input = home_ + "/in.txt";
    std::string text;
    for (const std::string& r : requests) text += r + "\n";
    ztest::WriteFile(input, text);
    std::string out;
    // `timeout` bounds a bridge that would not exit; its exit code 124 fails.
    int rc = ztest::RunCommand("timeout 60 env XDG_CONFIG_HOME=" + ztest::ShellQuote(home_ + "/config") +
                                   " XDG_DATA_HOME=" + ztest::ShellQuote(home_ + "/data") + " " +
                                   ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " bridge " + flags + " < " +
                                   ztest::ShellQuote(input),
                               &out);
    EXPECT_EQ(rc, 0);
    std::vector<std::string> lines;
    std::istringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }

  std::string home_;
};

}  // namespace

TEST_F(ZDevBridge, ConnectionsSnippetsAndHistoryScript) {
  std::vector<std::string> lines = Run({
      R"({"t":"req","id":1,"m":"db.connSave","a":{"id":"db1","name":"pg","typeKey":"postgres","secret":"hunter2"}})",
      R"({"t":"req","id":2,"m":"db.connSave","a":{"id":"db2","name":"local","dbType":"sqlite","target":"/tmp/x.db"}})",
      R"({"t":"req","id":3,"m":"db.connections"})",
      R"({"t":"req","id":4,"m":"db.snippetSave","a":{"id":"sn1","title":"all","typeKey":"sqlite","statement":"SELECT 1"}})",
      R"({"t":"req","id":5,"m":"db.snippetSave","a":{"title":"no type","statement":"SELECT 1"}})",
      R"({"t":"req","id":6,"m":"db.snippets"})",
      R"({"t":"req","id":7,"m":"db.history"})",
      R"({"t":"req","id":8,"m":"db.connSave","a":{"id":"db1","name":"pg2","typeKey":"postgres","clearSecret":true,"secret":"x"}})",
      R"({"t":"req","id":9,"m":"db.connRemove","a":{"id":"db2"}})",
      R"({"t":"req","id":10,"m":"db.connRemove","a":{"id":"db2"}})",
      R"({"t":"req","id":11,"m":"db.connections"})",
      R"({"t":"req","id":12,"m":"db.connSave","a":{"name":"x","typeKey":"nosuch"}})",
      R"({"t":"req","id":13,"m":"app.openUrl","a":{"url":"HTTP://x"}})",
      R"({"t":"req","id":14,"m":"i18n.setLang","a":{"lang":"fr"}})",
      R"({"t":"req","id":15,"m":"db.historyClear"})",
      R"({"t":"req","id":16,"m":"no.such"})",
  });
  std::vector<std::string> want = {
      R"({"t":"res","id":1,"r":{"id":"db1","secretStored":true}})",
      R"({"t":"res","id":2,"r":{"id":"db2","secretStored":false}})",
      R"({"t":"res","id":3,"r":[{"id":"db1","name":"pg","typeKey":"postgres","host":"127.0.0.1","port":5432,"username":"","target":"postgres","extra":"","hasSecret":true},{"id":"db2","name":"local","typeKey":"sqlite","host":"local","port":0,"username":"","target":"/tmp/x.db","extra":"","hasSecret":false}]})",
      R"({"t":"res","id":4,"r":{"id":"sn1"}})",
      R"({"t":"err","id":5,"c":"ESTORE","e":"保存代码片段失败: 未选择数据库类型"})",
      R"({"t":"res","id":6,"r":[{"id":"sn1","title":"all","typeKey":"sqlite","action":"","statement":"SELECT 1","payload":""}]})",
      R"({"t":"res","id":7,"r":[]})",
      R"({"t":"res","id":8,"r":{"id":"db1","secretStored":false}})",
      R"({"t":"res","id":9,"r":{}})",
      R"({"t":"err","id":10,"c":"EREMOVE","e":"删除数据库连接失败: 未找到该记录"})",
      R"({"t":"res","id":11,"r":[{"id":"db1","name":"pg2","typeKey":"postgres","host":"127.0.0.1","port":5432,"username":"","target":"postgres","extra":"","hasSecret":false}]})",
      R"({"t":"err","id":12,"c":"ETYPE","e":"未知的数据库类型"})",
      R"({"t":"err","id":13,"c":"ESCHEME","e":"只允许 http/https"})",
  };
  ASSERT_EQ(lines.size(), 16u);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(lines[i], want[i]) << i;
  EXPECT_EQ(lines[13].rfind(R"({"t":"res","id":14,"r":{)", 0), 0u) << lines[13];
  EXPECT_EQ(lines[14], R"({"t":"res","id":15,"r":{}})");
  EXPECT_EQ(lines[15], R"({"t":"err","id":16,"c":"ENOMETHOD","e":"no such method"})");
  // The secret never reaches the store file; the language is stored as given.
  std::string store = ztest::ReadFile(home_ + "/config/TKDB/connections.json");
  EXPECT_EQ(store.find("hunter2"), std::string::npos);
  EXPECT_NE(store.find("\"lang\":\"fr\""), std::string::npos);
}

TEST_F(ZDevBridge, RepliesAreStrictJsonWithKeysInOrder) {
  std::vector<std::string> lines = Run({
      R"({"t":"req","id":1,"m":"db.types"})",
      R"({"t":"req","id":2,"m":"db.categories"})",
      R"({"t":"req","id":3,"m":"app.info"})",
      R"({"t":"req","id":4,"m":"i18n.bundle"})",
      R"({"t":"req","id":5,"m":"db.connSave","a":{"id":"c","name":"ctl\u0001","typeKey":"redis"}})",
      R"({"t":"req","id":6,"m":"db.connections"})",
      R"({"t":"req","id":7,"m":"db.execute","a":{"typeKey":"redis","statement":"AUTH pw"}})",
      // Ids the bridge refuses, in shapes that only start like a number.
      R"({"t":"req","id":1.,"m":"i18n.bundle"})",
      R"({"t":"req","id":1.e5,"m":"i18n.bundle"})",
      R"({"t":"req","id":1e,"m":"i18n.bundle"})",
      R"({"t":"req","id":1e+,"m":"i18n.bundle"})",
      R"({"t":"req","id":01.5,"m":"i18n.bundle"})",
  });
  ASSERT_EQ(lines.size(), 12u);
  size_t refused = 0;
  for (const std::string& l : lines) refused += l.rfind(R"({"t":"err","id":null,"c":"EBADID",)", 0) == 0;
  EXPECT_EQ(refused, 5u);
  // A second run: the execution above has been recorded by now.
  std::vector<std::string> later = Run({R"({"t":"req","id":8,"m":"db.history"})"});
  ASSERT_EQ(later.size(), 1u);
  lines.push_back(later[0]);
  std::string file = home_ + "/answers.txt";
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  ztest::WriteFile(file, text);
  // Strict: no NaN/Infinity, no control characters inside strings.
  std::string script =
      "import json,sys\n"
      "def bad(x): raise ValueError(x)\n"
      "rows=[json.loads(l, parse_constant=bad) for l in open(sys.argv[1])]\n"
      "types=[r for r in rows if r['id']==1][0]['r']\n"
      "assert len(types)==53\n"
      "assert list(types[0].keys())==['key','name','categoryKey','zulvarClass','defaultHost','defaultPort','protocol',"
      "'authMode','targetLabel','defaultTarget','extraLabel','defaultExtra','actionsCsv','defaultAction',"
      "'sampleStatement','samplePayload'], list(types[0].keys())\n"
      "assert all(isinstance(t['defaultPort'], int) for t in types)\n"
      "conns=[r for r in rows if r['id']==6][0]['r']\n"
      "assert conns[0]['name']=='ctl\\x01' and conns[0]['port']==6379\n"
      "ex=[r for r in rows if r['id']==7][0]['r']\n"
      "assert list(ex.keys())==['ok','status','summary','rawOutput','columns','rows','rowCount','affectedRows',"
      "'durationMs','truncated'], list(ex.keys())\n"
      "print('ok')\n";
  ztest::WriteFile(home_ + "/check.py", script);
  std::string out;
  EXPECT_EQ(ztest::RunPython(home_ + "/check.py", {file}, &out), 0) << out;
  EXPECT_NE(text.find("\"name\":\"ctl\\u0001\""), std::string::npos);
  // The execution was recorded with its statement redacted.
  EXPECT_NE(text.find("\"statement\":\"AUTH ***\""), std::string::npos);
}

TEST_F(ZDevBridge, SequentialAwaitsEachAnswer) {
  // Each request's answer (here one from a worker thread) comes before the
  // next request is read, so the history already holds the execution.
  std::vector<std::string> lines = Run({
      R"({"t":"req","id":1,"m":"db.execute","a":{"typeKey":"redis","statement":"GET k"}})",
      R"({"t":"req","id":2,"m":"db.history"})",
  }, "--sequential");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(R"({"t":"res","id":1,)", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("\"statement\":\"GET k\""), std::string::npos) << lines[1];
}

TEST_F(ZDevBridge, ReadOnlyStoreRefusesEveryChange) {
  // A store file that cannot be loaded makes the store read-only: every
  // change is refused with its code, the history clear still answers {}, and
  // the file is left as it was.
  const std::string folder = home_ + "/config/TKDB";
  ztest::RunCommand("mkdir -p " + ztest::ShellQuote(folder));
  ASSERT_TRUE(ztest::WriteFile(folder + "/connections.json", "[1,2]"));
  std::vector<std::string> lines = Run({
      R"({"t":"req","id":1,"m":"db.connSave","a":{"name":"pg","typeKey":"postgres"}})",
      R"({"t":"req","id":2,"m":"db.snippetSave","a":{"title":"t","typeKey":"sqlite","statement":"SELECT 1"}})",
      R"({"t":"req","id":3,"m":"i18n.setLang","a":{"lang":"en"}})",
      R"({"t":"req","id":4,"m":"db.connRemove","a":{"id":"x"}})",
      R"({"t":"req","id":5,"m":"db.snippetRemove","a":{"id":"x"}})",
      R"({"t":"req","id":6,"m":"db.historyClear"})",
      R"({"t":"req","id":7,"m":"db.connections"})",
  });
  std::vector<std::string> want = {
      R"({"t":"err","id":1,"c":"ESTORE","e":"保存数据库连接失败: 配置文件无法读取，已以只读方式打开"})",
      R"({"t":"err","id":2,"c":"ESTORE","e":"保存代码片段失败: 配置文件无法读取，已以只读方式打开"})",
      R"({"t":"err","id":3,"c":"ESTORE","e":"无法保存语言设置: 配置文件无法读取，已以只读方式打开"})",
      R"({"t":"err","id":4,"c":"EREMOVE","e":"删除数据库连接失败: 配置文件无法读取，已以只读方式打开"})",
      R"({"t":"err","id":5,"c":"EREMOVE","e":"删除代码片段失败: 配置文件无法读取，已以只读方式打开"})",
      R"({"t":"res","id":6,"r":{}})",
      R"({"t":"res","id":7,"r":[]})",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(ztest::ReadFile(folder + "/connections.json"), "[1,2]");
}

// A FIFO, a character device and a directory as SQLite targets: every
// request on them fails at once (two at a time on the two workers), and the
// request after them is answered.
TEST_F(ZDevBridge, SpecialFilesAsSqliteTargetsFailAtOnce) {
  std::string fifo = home_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string targets[] = {fifo, "/dev/null", home_};
  std::vector<std::string> requests;
  int id = 1;
  for (const std::string& t : targets) {
    const char* methods[] = {"db.execute", "db.explore", "db.testConn"};
    for (const char* m : methods) {
      requests.push_back("{\"t\":\"req\",\"id\":" + std::to_string(id++) + ",\"m\":\"" + m +
                         "\",\"a\":{\"typeKey\":\"sqlite\",\"target\":\"" + t + "\"}}");
    }
  }
  requests.push_back(R"({"t":"req","id":99,"m":"app.info"})");
  std::vector<std::string> lines = Run(requests);
  ASSERT_EQ(lines.size(), requests.size());
  int failures = 0;
  bool answeredLast = false;
  for (const std::string& l : lines) {
    if (l.find("\"ok\":false") != std::string::npos || l.find("\"t\":\"err\"") != std::string::npos) failures++;
    if (l.find("\"id\":99,") != std::string::npos) answeredLast = true;
  }
  EXPECT_EQ(failures, 9);
  EXPECT_TRUE(answeredLast);
}

// Another instance holds the folder lock (here this test, through the lock
// file) while the bridge starts: start-up waits for nothing, so the
// dictionary is answered and the bridge has exited before one wait for the
// lock (10 s) could have run out, in the language the store file names.
TEST_F(ZDevBridge, AStalledInstanceDelaysNoStartUp) {
  ASSERT_EQ(Run({R"({"t":"req","id":1,"m":"i18n.setLang","a":{"lang":"en"}})"}).size(), 1u);
  const int lock = zulvar::OpenFilePath((home_ + "/config/TKDB/connections.lock").c_str(), zulvar::kOpenReadWrite);
  ASSERT_GE(lock, 0);
  ASSERT_TRUE(zulvar::LockFileHandleWithin(lock, 0));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> lines = Run({R"({"t":"req","id":2,"m":"i18n.bundle"})"});
  const auto waited = std::chrono::steady_clock::now() - start;
  zulvar::UnlockFileHandle(lock);
  zulvar::CloseFileHandle(lock);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(R"({"t":"res","id":2,"r":{"lang":"en",)", 0), 0u) << lines[0];
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Two instances on one configuration folder, saving connections with secrets
// at the same time: every connection either acknowledged is in the store
// afterwards, with its secret.
TEST_F(ZDevBridge, TwoInstancesSavingLoseNothing) {
  const int kEach = 60;
  std::string env = "XDG_CONFIG_HOME=" + ztest::ShellQuote(home_ + "/config") +
                    " XDG_DATA_HOME=" + ztest::ShellQuote(home_ + "/data") + " ";
  std::string zdev = ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev");
  std::string script;
  for (int p = 0; p < 2; p++) {
    std::string text;
    for (int i = 0; i < kEach; i++) {
      std::string id = "p" + std::to_string(p) + "c" + std::to_string(i);
      text += "{\"t\":\"req\",\"id\":" + std::to_string(i + 1) + ",\"m\":\"db.connSave\",\"a\":{\"id\":\"" + id +
              "\",\"name\":\"" + id + "\",\"typeKey\":\"redis\",\"secret\":\"s-" + id + "\"}}\n";
    }
    std::string input = home_ + "/in" + std::to_string(p) + ".txt";
    ztest::WriteFile(input, text);
    script += env + zdev + " bridge --sequential < " + ztest::ShellQuote(input) + " > " +
              ztest::ShellQuote(home_ + "/out" + std::to_string(p) + ".txt") + " & ";
  }
  script += "wait";
  std::string out;
  ASSERT_EQ(ztest::RunCommand(script, &out), 0) << out;
  for (int p = 0; p < 2; p++) {
    std::string answers = ztest::ReadFile(home_ + "/out" + std::to_string(p) + ".txt");
    size_t acknowledged = 0;
    for (size_t at = 0; (at = answers.find("\"secretStored\":true", at)) != std::string::npos; at++) acknowledged++;
    EXPECT_EQ(acknowledged, static_cast<size_t>(kEach)) << answers;
  }
  std::vector<std::string> lines = Run({R"({"t":"req","id":1,"m":"db.connections"})"});
  ASSERT_EQ(lines.size(), 1u);
  for (int p = 0; p < 2; p++) {
    for (int i = 0; i < kEach; i++) {
      std::string id = "p" + std::to_string(p) + "c" + std::to_string(i);
      EXPECT_NE(lines[0].find("{\"id\":\"" + id + "\","), std::string::npos) << id;
    }
  }
  size_t withSecret = 0;
  for (size_t at = 0; (at = lines[0].find("\"hasSecret\":true", at)) != std::string::npos; at++) withSecret++;
  EXPECT_EQ(withSecret, static_cast<size_t>(2 * kEach));
}

// Secrets everywhere a user or a server can put them: the secret field, a
// statement, a server's error text quoting it, s3() arguments, a URL and an
// Authorization header in the connection's fields, a secret sent with an
// unsaved connection. Afterwards no file of the application's folders holds
// any of them in clear.
TEST_F(ZDevBridge, NoSecretReachesTheApplicationFolders) {
  const std::string db = home_ + "/people.sqlite";
  ASSERT_EQ(ztest::RunCommand("/usr/bin/python3 -c " +
                              ztest::ShellQuote("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                                "c.execute('create table t(a)'); c.commit()") +
                              " " + ztest::ShellQuote(db)),
            0);
  const std::string conn = R"("typeKey":"sqlite","target":")" + db + "\"";
  std::vector<std::string> lines = Run({
      R"({"t":"req","id":1,"m":"db.connSave","a":{"id":"c1","name":"local",)" + conn + R"(,"secret":"Zq7secretA"}})",
      R"({"t":"req","id":2,"m":"db.connSave","a":{"name":"m","typeKey":"mongodb","target":"mongodb://app:Zq7secretB@h/x"}})",
      R"({"t":"req","id":3,"m":"db.connSave","a":{"name":"e","typeKey":"elasticsearch","extra":"Authorization: Bearer Zq7secretC"}})",
      R"({"t":"req","id":4,"m":"db.execute","a":{"connId":"c1","action":"query","statement":"SELECT Zq7secretA FROM t"}})",
      R"x({"t":"req","id":5,"m":"db.execute","a":{"connId":"c1","action":"query","statement":"SELECT * FROM s3('https://h/b/k', 'AKIAZq7secretD', 'Zq7secretE', 'CSV')"}})x",
      R"({"t":"req","id":6,"m":"db.execute","a":{"name":"adhoc",)" + conn + R"(,"secret":"Zq7secretF","action":"query","statement":"SELECT 'Zq7secretF' AS x"}})",
      R"({"t":"req","id":7,"m":"db.execute","a":{"connId":"c1","action":"query","statement":"CREATE USER u IDENTIFIED BY 'Zq7secretG'"}})",
      R"({"t":"req","id":8,"m":"db.testConn","a":{"connId":"c1"}})",
      R"({"t":"req","id":9,"m":"db.explore","a":{"connId":"c1"}})",
      R"({"t":"req","id":10,"m":"db.history"})",
  }, "--sequential");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], R"({"t":"err","id":2,"c":"ESTORE","e":"保存数据库连接失败: 目标字段中含有密码或令牌，请把它填写在密码栏（加密保存）"})");
  EXPECT_EQ(lines[2].rfind(R"({"t":"err","id":3,"c":"ESTORE")", 0), 0u) << lines[2];
  // The server's error quotes the secret; the page is shown it masked, as
  // the history keeps it.
  EXPECT_EQ(lines[3].find("Zq7secretA"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("no such column: ***"), std::string::npos) << lines[3];
  size_t entries = 0;
  for (size_t at = 0; (at = lines[9].find("\"connId\"", at)) != std::string::npos; at++) entries++;
  EXPECT_EQ(entries, 4u) << lines[9];
  std::string found;
  ASSERT_EQ(ztest::RunCommand("grep -rl -e Zq7secret " + ztest::ShellQuote(home_ + "/config") + " " +
                                  ztest::ShellQuote(home_ + "/data") + "; true",
                              &found),
            0);
  EXPECT_EQ(found, "");
}

// Two servers that drip one byte every half second hold both network
// workers; a local SQLite call queued after them is answered anyway, and at
// the end of input the bridge exits after its drain wait instead of waiting
// for the drips to end (two minutes; `timeout` ends a bridge that waits for them
// and the exit code then fails the run).
TEST_F(ZDevBridge, LocalCallsAnswerAndExitWhileServersDrip) {
  ztest::ScriptedPeer peers[2];
  for (ztest::ScriptedPeer& p : peers) {
    p.Send("+");
    for (int i = 0; i < 240; i++) p.Sleep(500).Send("x");
    ASSERT_TRUE(p.Start());
  }
  const std::string db = home_ + "/local.sqlite";
  ASSERT_EQ(ztest::RunCommand("/usr/bin/python3 -c " +
                              ztest::ShellQuote("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                                "c.execute('create table t(a)'); c.execute('insert into t values(42)'); c.commit()") +
                              " " + ztest::ShellQuote(db)),
            0);
  std::vector<std::string> requests;
  for (int i = 0; i < 2; i++) {
    requests.push_back("{\"t\":\"req\",\"id\":" + std::to_string(i + 1) +
                       ",\"m\":\"db.execute\",\"a\":{\"typeKey\":\"redis\",\"host\":\"127.0.0.1\",\"port\":" +
                       std::to_string(peers[i].Port()) + ",\"statement\":\"PING\"}}");
  }
  requests.push_back(R"({"t":"req","id":3,"m":"db.execute","a":{"typeKey":"sqlite","target":")" + db +
                     R"(","action":"query","statement":"SELECT a FROM t"}})");
  std::vector<std::string> lines = Run(requests, "--drain 3000");
  ASSERT_EQ(lines.size(), 1u);  // the two dripping calls are dropped unanswered
  EXPECT_EQ(lines[0].rfind(R"({"t":"res","id":3,"r":{"ok":true,)", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"rowCount\":1,"), std::string::npos) << lines[0];
  EXPECT_EQ(peers[0].Accepted() + peers[1].Accepted(), 2);
}

// Without --sequential an answer is written when it is ready, not when the
// next input line arrives: one request (answered by a worker thread) goes in,
// the input stays open, and its answer is read before anything else is sent.
TEST_F(ZDevBridge, AnswersAreWrittenWhileTheInputStaysOpen) {
  const std::string db = home_ + "/local.sqlite";
  ASSERT_EQ(ztest::RunCommand("/usr/bin/python3 -c " +
                              ztest::ShellQuote("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                                "c.execute('create table t(a)'); c.commit()") +
                              " " + ztest::ShellQuote(db)),
            0);
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  const std::string config = "XDG_CONFIG_HOME=" + home_ + "/config";
  const std::string data = "XDG_DATA_HOME=" + home_ + "/data";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    putenv(const_cast<char*>(config.c_str()));
    putenv(const_cast<char*>(data.c_str()));
    execl(zdev.c_str(), zdev.c_str(), "bridge", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const std::string request = R"({"t":"req","id":1,"m":"db.execute","a":{"typeKey":"sqlite","target":")" + db +
                              R"(","action":"query","statement":"SELECT a FROM t"}})" + "\n";
  ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Waits for the answer line; the bound only keeps a broken bridge from
  // hanging the test.
  std::string answer;
  pollfd p = {out[0], POLLIN, 0};
  while (answer.find('\n') == std::string::npos && poll(&p, 1, 60000) == 1) {
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  const bool stillRunning = waitpid(pid, nullptr, WNOHANG) == 0;
  close(in[1]);  // the end of input: the bridge drains and exits
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(stillRunning);
  EXPECT_EQ(answer.rfind(R"({"t":"res","id":1,"r":{"ok":true,)", 0), 0u) << answer;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
