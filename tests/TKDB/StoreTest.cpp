#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "StoreFixture.h"
#include "TKDB/Registry/DbRegistry.h"
#include "TKDB/Store/Redact.h"
#include "TKDB/Text/AppText.h"
#include "support/ZTestSupport.h"

using zulvar::ZString;

namespace {

ConnectionRecord Conn(const char* id, const char* name, const char* type = "postgres") {
  ConnectionRecord c;
  c.id = id;
  c.name = name;
  c.typeKey = type;
  c.host = "127.0.0.1";
  c.port = 5432;
  return c;
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

}  // namespace

TEST(RecordIds, ValidationTable) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"db1", true},       {"", false},         {".", false},  {"..", false},     {"a/b", false},
      {"a:b", false},      {"a\\b", false},     {"a\x01", false}, {"x\x7F", true}, {"caf\xC3\xA9", true},
      {std::string(128, 'a'), true},            {std::string(129, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidRecordId(c.id.c_str()), c.valid) << c.id;
  EXPECT_FALSE(IsValidRecordId(nullptr));
  ZString a = NewRecordId("db"), b = NewRecordId("db");
  EXPECT_FALSE(StringEquals(a, b));
  EXPECT_EQ(std::string(a.Data()).rfind("db", 0), 0u);
}

TEST_F(StoreTest, SavesAndReloadsEverything) {
  bool stored = false;
  EXPECT_STREQ(StoreSaveConnection(Conn("c1", "one"), ZString("pw1"), &stored).Data(), "c1");
  EXPECT_TRUE(stored);
  EXPECT_STREQ(StoreSaveConnection(Conn("c2", "two"), ZString(""), &stored).Data(), "c2");
  EXPECT_FALSE(stored);
  SnippetRecord s;
  s.title = "t";
  s.typeKey = "sqlite";
  s.statement = "SELECT 1";
  ZString sid = StoreSaveSnippet(s);
  EXPECT_FALSE(sid.IsEmpty());
  HistoryRecord h;
  h.typeKey = "redis";
  h.statement = "AUTH secret";
  h.summary = "ERR wrong password for AUTH secret";
  h.timestampSec = 42;
  EXPECT_TRUE(StoreAddHistory(h));
  EXPECT_TRUE(StoreSetLanguage("en"));

  Reopen();
  ASSERT_EQ(StoreConnectionCount(), 2);
  ConnectionRecord c;
  ASSERT_TRUE(StoreFindConnection(ZString("c2"), &c));
  EXPECT_STREQ(c.name.Data(), "two");
  EXPECT_EQ(c.port, 5432);
  EXPECT_EQ(StoreSnippetCount(), 1);
  ASSERT_EQ(StoreHistoryCount(), 1);
  HistoryRecord got;
  ASSERT_TRUE(StoreHistoryAt(0, &got));
  EXPECT_STREQ(got.statement.Data(), "AUTH ***");
  EXPECT_STREQ(got.summary.Data(), "ERR wrong password for AUTH ***");
  EXPECT_EQ(got.timestampSec, 42);
  EXPECT_STREQ(StoreGetLanguage().Data(), "en");

  // The password lives in its own protected file, never in the store file.
  std::string file = ztest::ReadFile(StoreFile());
  EXPECT_EQ(file.find("pw1"), std::string::npos);
  EXPECT_STREQ(ReadConnectionSecret(ZString("c1")).Data(), "pw1");
  EXPECT_TRUE(HasConnectionSecret(ZString("c1")));
  EXPECT_FALSE(HasConnectionSecret(ZString("c2")));
  EXPECT_EQ(Mode(AppFolder()), 0700);
  EXPECT_EQ(Mode(StoreFile()), 0600);
  EXPECT_EQ(Mode(AppFolder() + "/secrets"), 0700);
  EXPECT_EQ(Mode(SecretFilePath(ZString("c1")).Data()), 0600);
}

TEST_F(StoreTest, UpdatesInPlaceRemovesInOrderAndDeletesSecrets) {
  StoreSaveConnection(Conn("a", "A"), ZString("pa"), nullptr);
  StoreSaveConnection(Conn("b", "B"), ZString("pb"), nullptr);
  StoreSaveConnection(Conn("c", "C"), ZString(""), nullptr);
  StoreSaveConnection(Conn("a", "A2"), ZString(""), nullptr);  // keeps its place and its secret
  ConnectionRecord c;
  ASSERT_TRUE(StoreConnectionAt(0, &c));
  EXPECT_STREQ(c.name.Data(), "A2");
  EXPECT_TRUE(HasConnectionSecret(ZString("a")));
  EXPECT_TRUE(StoreRemoveConnection(ZString("b")));
  EXPECT_FALSE(HasConnectionSecret(ZString("b")));
  ASSERT_EQ(StoreConnectionCount(), 2);
  StoreConnectionAt(1, &c);
  EXPECT_STREQ(c.id.Data(), "c");
  EXPECT_FALSE(StoreRemoveConnection(ZString("b")));
  EXPECT_FALSE(StoreRemoveConnection(ZString("../x")));
  EXPECT_TRUE(StoreSaveConnection(Conn("bad:id", "X"), ZString(""), nullptr).IsEmpty());
  EXPECT_TRUE(StoreSaveConnection(Conn("", "", "x"), ZString(""), nullptr).IsEmpty());
  // Ids that would leave the secrets folder never reach the file system.
  EXPECT_STREQ(ReadConnectionSecret(ZString("a\\b")).Data(), "");
  EXPECT_FALSE(DeleteConnectionSecret(ZString("a:b")));
}

TEST_F(StoreTest, TablesHold128Rows) {
  for (int i = 0; i < 128; i++) {
    std::string id = "c" + std::to_string(i);
    ASSERT_FALSE(StoreSaveConnection(Conn(id.c_str(), "n"), ZString(""), nullptr).IsEmpty()) << i;
  }
  EXPECT_TRUE(StoreSaveConnection(Conn("c128", "n"), ZString(""), nullptr).IsEmpty());
  EXPECT_EQ(StoreLastRefusal(), StoreRefusal::kConnectionsFull);
  EXPECT_FALSE(StoreSaveConnection(Conn("c5", "renamed"), ZString(""), nullptr).IsEmpty());
  for (int i = 0; i < 130; i++) {
    HistoryRecord h;
    h.typeKey = "redis";
    h.statement = ZString(("GET k" + std::to_string(i)).c_str());
    StoreAddHistory(h);
  }
  ASSERT_EQ(StoreHistoryCount(), 128);
  HistoryRecord newest, oldest;
  StoreHistoryAt(0, &newest);
  StoreHistoryAt(127, &oldest);
  EXPECT_STREQ(newest.statement.Data(), "GET k129");
  EXPECT_STREQ(oldest.statement.Data(), "GET k2");
}

TEST_F(StoreTest, DamagedFileIsLeftUntouchedAndReadOnly) {
  const char* contents[] = {"not json", "[1,2]", ""};
  for (const char* text : contents) {
    Reopen();
    ztest::RunCommand("mkdir -p " + ztest::ShellQuote(AppFolder()));
    ASSERT_TRUE(ztest::WriteFile(StoreFile(), text));
    EXPECT_EQ(StoreConnectionCount(), 0);
    EXPECT_FALSE(StoreIsWritable());
    EXPECT_TRUE(StoreSaveConnection(Conn("c1", "one"), ZString("pw"), nullptr).IsEmpty());
    EXPECT_FALSE(StoreSetLanguage("en"));
    EXPECT_FALSE(StoreClearHistory());
    EXPECT_EQ(ztest::ReadFile(StoreFile()), text);
  }
}

TEST_F(StoreTest, LoadKeepsOnlyCompleteValidRows) {
  ztest::RunCommand("mkdir -p " + ztest::ShellQuote(AppFolder()));
  std::string longId(129, 'x'), okId(128, 'y');
  ASSERT_TRUE(ztest::WriteFile(
      StoreFile(), "{\"ids\":[\"a/b\",\"..\",\"" + longId + "\",\"" + okId +
                       "\",\"z\"],\"names\":[\"1\",\"2\",\"3\",\"4\",\"5\"],\"dbTypes\":[\"t\",\"t\",\"t\",\"t\",\"t\"],"
                       "\"hosts\":[\"h\",\"h\",\"h\",\"h\",\"h\"],\"ports\":[1,2,3,4],\"users\":[\"\",\"\",\"\",\"\",\"\"],"
                       "\"targets\":[\"\",\"\",\"\",\"\",\"\"],\"extras\":[\"\",\"\",\"\",\"\",\"\"],\"custom\":{\"k\":1},"
                       "\"historyIds\":[\"h1\"],\"historyConnIds\":[\"\"],\"historyConnNames\":[\"\"],\"historyTypes\":[\"x\"],"
                       "\"historyActions\":[\"\"],\"historyStatements\":[\"s\"],\"historyStatuses\":[\"OK\"],"
                       "\"historySummaries\":[\"\"],\"historyDurations\":[5],\"historyTimestamps\":[6]}"));
  ASSERT_EQ(StoreConnectionCount(), 1);  // four candidate rows, one valid id
  ConnectionRecord c;
  StoreConnectionAt(0, &c);
  EXPECT_STREQ(c.id.Data(), okId.c_str());
  ASSERT_EQ(StoreHistoryCount(), 1);
  HistoryRecord h;
  StoreHistoryAt(0, &h);
  EXPECT_EQ(h.rowCount, 0);
  EXPECT_EQ(h.durationMs, 5);
  // Members the store does not know are written back unchanged.
  ASSERT_TRUE(StoreSetLanguage("zh"));
  EXPECT_NE(ztest::ReadFile(StoreFile()).find("\"custom\":{\"k\":1}"), std::string::npos);
}

TEST_F(StoreTest, FailedSaveRollsBack) {
  StoreSaveConnection(Conn("a", "A"), ZString(""), nullptr);
  SnippetRecord s;
  s.id = "s1";
  s.title = "t";
  s.typeKey = "sqlite";
  ASSERT_FALSE(StoreSaveSnippet(s).IsEmpty());
  // The folder becomes a file: no temporary file can be written beside the store.
  ztest::RemoveTree(AppFolder());
  ASSERT_TRUE(ztest::WriteFile(AppFolder(), "x"));
  EXPECT_TRUE(StoreSaveConnection(Conn("b", "B"), ZString(""), nullptr).IsEmpty());
  EXPECT_EQ(StoreLastRefusal(), StoreRefusal::kNoFolder);
  EXPECT_TRUE(StoreSaveConnection(Conn("a", "renamed"), ZString(""), nullptr).IsEmpty());
  EXPECT_FALSE(StoreRemoveConnection(ZString("a")));
  EXPECT_FALSE(StoreRemoveSnippet(ZString("s1")));
  EXPECT_FALSE(StoreResetAll());
  ASSERT_EQ(StoreConnectionCount(), 1);
  ConnectionRecord c;
  StoreConnectionAt(0, &c);
  EXPECT_STREQ(c.name.Data(), "A");
  EXPECT_EQ(StoreSnippetCount(), 1);
  ::unlink(AppFolder().c_str());
}

// A save whose secret file or store file cannot be written rolls back: the
// connection keeps its fields and its secret (a new one is not added), and no
// file of the failed save is left. Files are cut off by the file-size limit
// (which holds for root too): below any secret file, or between the secret
// file and the store file.
TEST_F(StoreTest, ASaveThatCannotWriteItsFilesRollsBack) {
  struct Case {
    const char* id;        // "a" is stored, "b" is new
    bool storeFileFails;   // else the secret file fails
    StoreRefusal why;
  } cases[] = {
      {"a", false, StoreRefusal::kSecretWriteFailed},
      {"a", true, StoreRefusal::kWriteFailed},
      {"b", false, StoreRefusal::kSecretWriteFailed},
      {"b", true, StoreRefusal::kWriteFailed},
  };
  ConnectionRecord a = Conn("a", "A");
  a.extra = std::string(400, 'x').c_str();  // the store file is far larger than a secret file
  ASSERT_FALSE(StoreSaveConnection(a, ZString("old"), nullptr).IsEmpty());
  const std::string before = ztest::ReadFile(StoreFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.storeFileFails ? " store file" : " secret file"));
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit cut = saved;
    cut.rlim_cur = c.storeFileFails ? before.size() / 2 : 8;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    bool stored = true;
    const ZString id = StoreSaveConnection(Conn(c.id, "new"), ZString("new-secret"), &stored);
    const StoreRefusal why = StoreLastRefusal();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(id.IsEmpty());
    EXPECT_FALSE(stored);
    EXPECT_EQ(why, c.why);
    for (int pass = 0; pass < 2; pass++) {  // as loaded, then as a new start reads it
      EXPECT_EQ(StoreConnectionCount(), 1);
      ConnectionRecord got;
      ASSERT_TRUE(StoreFindConnection(ZString("a"), &got));
      EXPECT_STREQ(got.name.Data(), "A");
      EXPECT_STREQ(ReadConnectionSecret(ZString("a")).Data(), "old");
      Reopen();
    }
    EXPECT_EQ(ztest::ReadFile(StoreFile()), before);
    EXPECT_EQ(FolderNames(AppFolder() + "/secrets").size(), 1u);
    for (const std::string& f : FolderNames(AppFolder())) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  }
}

TEST_F(StoreTest, NeverWritesAFileItCannotReadBack) {
  // Huge history entries are capped, and when even the capped texts (control
  // bytes grow sixfold when escaped) pass the limit the oldest are dropped:
  // the file stays loadable.
  std::string big(20000, '\x01');
  for (int i = 0; i < 48; i++) {
    HistoryRecord h;
    h.typeKey = "redis";
    h.statement = ZString(big.c_str());
    h.summary = ZString(big.c_str());
    EXPECT_TRUE(StoreAddHistory(h));
  }
  EXPECT_LT(ztest::ReadFile(StoreFile()).size(), static_cast<size_t>(kStoreFileLimit));
  // A snippet that alone exceeds the limit is refused.
  SnippetRecord s;
  s.title = "t";
  s.typeKey = "sqlite";
  s.statement = ZString(std::string(kStoreFileLimit, 'q').c_str());
  EXPECT_TRUE(StoreSaveSnippet(s).IsEmpty());
  const int kept = StoreHistoryCount();
  EXPECT_LT(kept, 48);
  EXPECT_GT(kept, 10);
  Reopen();
  EXPECT_TRUE(StoreIsWritable());
  EXPECT_EQ(StoreHistoryCount(), kept);
}

TEST_F(StoreTest, OutOfRangeNumbersInAHandEditedFileLoadSaturated) {
  // Numbers no integer holds (a hand-edited file) must neither crash the load
  // nor wrap: 64-bit fields saturate, 32-bit fields keep the low 32 bits of
  // the saturated value.
  ztest::RunCommand("mkdir -p " + ztest::ShellQuote(AppFolder()));
  ASSERT_TRUE(ztest::WriteFile(
      StoreFile(),
      "{\"ids\":[\"a\",\"b\"],\"names\":[\"A\",\"B\"],\"dbTypes\":[\"t\",\"t\"],\"hosts\":[\"h\",\"h\"],"
      "\"ports\":[1e300,4294967301],\"users\":[\"\",\"\"],\"targets\":[\"\",\"\"],\"extras\":[\"\",\"\"],"
      "\"historyIds\":[\"h1\"],\"historyConnIds\":[\"\"],\"historyConnNames\":[\"\"],\"historyTypes\":[\"x\"],"
      "\"historyActions\":[\"\"],\"historyStatements\":[\"s\"],\"historyStatuses\":[\"OK\"],"
      "\"historySummaries\":[\"\"],\"historyRowCounts\":[-1e300],\"historyDurations\":[1e300],"
      "\"historyTimestamps\":[-1e300]}"));
  ASSERT_EQ(StoreConnectionCount(), 2);
  ConnectionRecord c;
  ASSERT_TRUE(StoreConnectionAt(1, &c));
  EXPECT_EQ(c.port, 5);
  ASSERT_EQ(StoreHistoryCount(), 1);
  HistoryRecord h;
  ASSERT_TRUE(StoreHistoryAt(0, &h));
  EXPECT_EQ(h.durationMs, INT64_MAX);
  EXPECT_EQ(h.timestampSec, INT64_MIN);
  EXPECT_EQ(h.rowCount, 0);  // the low 32 bits of INT64_MIN
  EXPECT_TRUE(StoreIsWritable());
}

TEST_F(StoreTest, ALanguageTooLargeToStoreIsNotKept) {
  // A language text the file cannot hold is refused and forgotten; keeping it
  // for the next save would make every later change fail.
  ASSERT_TRUE(StoreSetLanguage("en"));
  EXPECT_FALSE(StoreSetLanguage(std::string(kStoreFileLimit, 'x').c_str()));
  EXPECT_EQ(StoreGetLanguage().Compare("en"), 0);
  EXPECT_FALSE(StoreSaveConnection(Conn("c1", "one"), ZString(""), nullptr).IsEmpty());
  Reopen();
  EXPECT_EQ(StoreConnectionCount(), 1);
  EXPECT_STREQ(StoreGetLanguage().Data(), "en");
}

TEST_F(StoreTest, IdsWithANulByteAreRefused) {
  // A NUL is a byte below 0x20: an id carrying one (a "\u0000" in a request or
  // in the file) must not pass as the text before it, or two such ids would
  // share one secret file.
  const ZString nulId("ab\0x", 4);
  ASSERT_EQ(nulId.Length(), 4);
  EXPECT_TRUE(StoreSaveConnection(Conn("", "one"), ZString("pw"), nullptr).Length() > 0);
  ConnectionRecord c = Conn("", "two");
  c.id = nulId;
  EXPECT_TRUE(StoreSaveConnection(c, ZString("pw"), nullptr).IsEmpty());
  EXPECT_FALSE(StoreRemoveConnection(nulId));
  EXPECT_TRUE(ReadConnectionSecret(nulId).IsEmpty());
  EXPECT_FALSE(HasConnectionSecret(nulId));
  EXPECT_FALSE(DeleteConnectionSecret(nulId));
  SnippetRecord s;
  s.id = nulId;
  s.title = "t";
  s.typeKey = "sqlite";
  EXPECT_TRUE(StoreSaveSnippet(s).IsEmpty());
  EXPECT_FALSE(StoreRemoveSnippet(nulId));
  EXPECT_EQ(StoreConnectionCount(), 1);

  // The same ids in a hand-edited file are dropped at load.
  Reopen();
  ztest::RemoveTree(AppFolder());
  ztest::RunCommand("mkdir -p " + ztest::ShellQuote(AppFolder()));
  ASSERT_TRUE(ztest::WriteFile(
      StoreFile(), "{\"ids\":[\"a\\u0000b\",\"ok\"],\"names\":[\"1\",\"2\"],\"dbTypes\":[\"t\",\"t\"],"
                   "\"hosts\":[\"h\",\"h\"],\"ports\":[1,2],\"users\":[\"\",\"\"],\"targets\":[\"\",\"\"],"
                   "\"extras\":[\"\",\"\"],\"snippetIds\":[\"s\\u0000\"],\"snippetTitles\":[\"t\"],"
                   "\"snippetTypes\":[\"t\"],\"snippetActions\":[\"\"],\"snippetStatements\":[\"\"],"
                   "\"snippetPayloads\":[\"\"]}"));
  ASSERT_EQ(StoreConnectionCount(), 1);
  ASSERT_TRUE(StoreConnectionAt(0, &c));
  EXPECT_STREQ(c.id.Data(), "ok");
  EXPECT_EQ(StoreSnippetCount(), 0);
}

TEST_F(StoreTest, DamagedSecretFilesReadAsNoSecret) {
  ASSERT_FALSE(StoreSaveConnection(Conn("a", "A"), ZString("pw"), nullptr).IsEmpty());
  ASSERT_FALSE(StoreSaveConnection(Conn("b", "B"), ZString("pw"), nullptr).IsEmpty());
  const std::string secrets = AppFolder() + "/secrets/";
  const std::string fileA = SecretFilePath(ZString("a")).Data(), fileB = SecretFilePath(ZString("b")).Data();
  std::string blob = ztest::ReadFile(fileB);
  ASSERT_FALSE(blob.empty());
  blob[blob.size() - 1] ^= 1;  // the tag no longer matches
  ASSERT_TRUE(ztest::WriteFile(fileA, ""));
  ASSERT_TRUE(ztest::WriteFile(fileB, blob));
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(ReadConnectionSecret(ZString(id)).IsEmpty()) << id;
    EXPECT_FALSE(HasConnectionSecret(ZString(id))) << id;
  }
  // A stale file of an id no longer stored changes nothing.
  ASSERT_TRUE(ztest::WriteFile(secrets + "gone.sec", "x"));
  EXPECT_EQ(StoreConnectionCount(), 2);
  EXPECT_FALSE(StoreRemoveConnection(ZString("gone")));
}

// Ill-formed UTF-8 in any text reaches the file as U+FFFD, so the file stays
// valid JSON (checked by Python's strict decoder) and reads back the same.
TEST_F(StoreTest, IllFormedUtf8IsStoredRepaired) {
  struct Case {
    const char* name;
    const char* stored;
  } cases[] = {
      {"ok \xE4\xB8\xAD", "ok \xE4\xB8\xAD"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut \xE4\xB8", "cut \xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF/", "\xEF\xBF\xBD\xEF\xBF\xBD/"},
  };
  int i = 0;
  for (const Case& c : cases) {
    ConnectionRecord r = Conn(("u" + std::to_string(i++)).c_str(), c.name);
    r.target = c.name;
    ASSERT_FALSE(StoreSaveConnection(r, ZString(""), nullptr).IsEmpty()) << c.name;
  }
  SnippetRecord s;
  s.title = "t\xFE";
  s.typeKey = "sqlite";
  s.statement = "SELECT '\xC3'";
  ASSERT_FALSE(StoreSaveSnippet(s).IsEmpty());
  HistoryRecord h;
  h.connName = "n\xFF";
  h.action = "\x80";
  h.statement = "x";
  ASSERT_TRUE(StoreAddHistory(h));
  // A supplied id that is not valid UTF-8 is refused rather than changed.
  EXPECT_TRUE(StoreSaveConnection(Conn("id\xFF", "x"), ZString(""), nullptr).IsEmpty());

  std::string out;
  EXPECT_EQ(ztest::RunCommand("/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\", "
                              "errors=\"strict\"))' " + ztest::ShellQuote(StoreFile()) + " 2>&1",
                              &out),
            0)
      << out;
  Reopen();
  i = 0;
  for (const Case& c : cases) {
    ConnectionRecord got;
    ASSERT_TRUE(StoreFindConnection(ZString(("u" + std::to_string(i++)).c_str()), &got));
    EXPECT_STREQ(got.name.Data(), c.stored) << c.name;
    EXPECT_STREQ(got.target.Data(), c.stored) << c.name;
  }
}

// Every refusal says why: the reason of the calling thread's last refused
// change, with a text for the page.
TEST_F(StoreTest, RefusalsNameTheirReason) {
  SnippetRecord sn;
  sn.title = "t";
  sn.statement = "SELECT 1";
  EXPECT_TRUE(StoreSaveSnippet(sn).IsEmpty());
  EXPECT_EQ(StoreLastRefusal(), StoreRefusal::kNoType);
  ConnectionRecord noType = Conn("a", "n", "");
  EXPECT_TRUE(StoreSaveConnection(noType, ZString(""), nullptr).IsEmpty());
  EXPECT_EQ(StoreLastRefusal(), StoreRefusal::kNoType);
  EXPECT_TRUE(StoreSaveConnection(Conn("a:b", "n"), ZString(""), nullptr).IsEmpty());
  EXPECT_EQ(StoreLastRefusal(), StoreRefusal::kBadId);
  EXPECT_FALSE(StoreRemoveConnection(ZString("nosuch")));
  EXPECT_EQ(StoreLastRefusal(), StoreRefusal::kNotFound);
  // A change that succeeds clears the reason.
  EXPECT_FALSE(StoreSaveConnection(Conn("a", "n"), ZString(""), nullptr).IsEmpty());
  EXPECT_EQ(StoreLastRefusal(), StoreRefusal::kNone);
  for (StoreRefusal r : {StoreRefusal::kReadOnly, StoreRefusal::kBusy, StoreRefusal::kNoFolder, StoreRefusal::kNoName, StoreRefusal::kNoType,
                         StoreRefusal::kBadId, StoreRefusal::kNotFound, StoreRefusal::kConnectionsFull,
                         StoreRefusal::kSnippetsFull, StoreRefusal::kTooLarge, StoreRefusal::kWriteFailed,
                         StoreRefusal::kCredentialsInHost, StoreRefusal::kCredentialsInUser,
                         StoreRefusal::kCredentialsInTarget, StoreRefusal::kCredentialsInExtra}) {
    EXPECT_NE(*StoreRefusalText(r), '\0') << static_cast<int>(r);
  }
}

// Credentials typed into a connection's text fields would reach the store
// file in clear: the save is refused and names the field they are in.
TEST_F(StoreTest, CredentialsInTextFieldsAreRefused) {
  using R = StoreRefusal;
  struct Case {
    const char* host;
    const char* target;
    const char* extra;
    StoreRefusal why;  // kNone: saved
  } cases[] = {
      {"127.0.0.1", "mongodb://app:s3cr3t@db:27017/x", "", R::kCredentialsInTarget},
      {"127.0.0.1", "postgres", "Authorization: Bearer tok123", R::kCredentialsInExtra},
      {"127.0.0.1", "db", "password=s3cr3t", R::kCredentialsInExtra},
      {"http://u:s3cr3t@h:8080", "", "", R::kCredentialsInHost},
      {"127.0.0.1", "mongodb://app@db:27017/x", "admin", R::kNone},
      {"127.0.0.1", "/home/u/people.sqlite", "us-east-1", R::kNone},
      {"admin:HostPw1@db.example", "", "", R::kCredentialsInHost},
      {"127.0.0.1", "postgres://bob:Sl/ashPw2@pg.example/db", "", R::kCredentialsInTarget},
      {"127.0.0.1", "Server=h;Uid=u;pw=PwEq1", "", R::kCredentialsInTarget},
      {"127.0.0.1", "", "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=Key0==", R::kCredentialsInExtra},
      {"127.0.0.1", "", "SharedAccessSignature=sv=1&sig=Sig0", R::kCredentialsInExtra},
      {"127.0.0.1", "", "curl -u elastic:CurlPw1 http://h:9200", R::kCredentialsInExtra},
      {"db.example:5432", "u@host", "", R::kNone},
  };
  for (const Case& c : cases) {
    ConnectionRecord r = Conn("c", "n");
    r.host = c.host;
    r.target = c.target;
    r.extra = c.extra;
    bool stored = true;
    const bool refused = c.why != R::kNone;
    EXPECT_EQ(StoreSaveConnection(r, ZString("pw"), &stored).IsEmpty(), refused) << c.target << c.extra;
    if (refused) {
      EXPECT_EQ(StoreLastRefusal(), c.why) << c.host << c.target << c.extra;
      EXPECT_FALSE(stored);
    }
  }
  // No type's own defaults look like credentials.
  for (int i = 0; i < DbTypeCount(); i++) {
    const DbType* t = DbTypeAt(i);
    EXPECT_FALSE(HoldsCredentials(ZString(t->defaultTarget))) << t->key;
    EXPECT_FALSE(HoldsCredentials(ZString(t->defaultExtra))) << t->key;
    EXPECT_FALSE(HoldsCredentials(ZString(DbTypeDefaultHost(*t)))) << t->key;
  }
  std::string file = ztest::ReadFile(StoreFile());
  for (const char* secret : {"s3cr3t", "tok123", "HostPw1", "Sl/ashPw2", "PwEq1", "Key0", "Sig0", "CurlPw1"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(Mode(StoreFile()), 0600);
}

// The user-name field is checked like the host, and the extra field knows
// the forms written there without a tool or a key=value: each refused naming
// its field, none in the store file. Values that only look like a rule's key
// are saved: a local engine's target is a path, a principal's colon is not
// user:password, an option naming a password file is not the password.
TEST_F(StoreTest, CredentialFormsOfEachFieldAreRefused) {
  using R = StoreRefusal;
  struct Case {
    zulvar::ZString ConnectionRecord::*field;
    const char* text;
    StoreRefusal why;  // kNone: saved
    const char* type = "postgres";
  } cases[] = {
      {&ConnectionRecord::username, "elastic:FieldPw1", R::kCredentialsInUser},
      {&ConnectionRecord::username, "scott/FieldPw2@orcl", R::kCredentialsInUser},
      {&ConnectionRecord::username, "a:b@c", R::kCredentialsInUser},
      {&ConnectionRecord::host, ":FieldPw3@cache.example", R::kCredentialsInHost},
      {&ConnectionRecord::extra, "-----BEGIN PRIVATE KEY-----\nFieldPw4\n-----END PRIVATE KEY-----\n", R::kCredentialsInExtra},
      {&ConnectionRecord::extra, "{\"type\":\"service_account\",\"private_key\":\"FieldPw5\"}", R::kCredentialsInExtra},
      {&ConnectionRecord::extra, "{\"AccessKeyId\":\"AKIA\",\"SecretAccessKey\":\"FieldPw6\"}", R::kCredentialsInExtra},
      {&ConnectionRecord::extra, "accessKey: ak\nsecretKey: FieldPw7", R::kCredentialsInExtra},
      {&ConnectionRecord::extra, "PRAGMA key = 'FieldPw8'", R::kCredentialsInExtra},
      {&ConnectionRecord::extra, "--tls -a FieldPw9", R::kCredentialsInExtra},
      {&ConnectionRecord::extra, "-pFieldPw10", R::kCredentialsInExtra},
      // an attached password that is a secret's word is still the password
      {&ConnectionRecord::extra, "-psecret", R::kCredentialsInExtra, "mysql"},
      {&ConnectionRecord::extra, "--ssl -ppassword appdb", R::kCredentialsInExtra, "mariadb"},
      {&ConnectionRecord::extra, "mysqlsh root:FieldPw18@localhost:3306", R::kCredentialsInExtra, "mysql"},
      {&ConnectionRecord::extra, "-pw -port 3306", R::kNone, "mysql"},
      {&ConnectionRecord::extra, "--password-file=/run/secrets/db --password=FieldPw11", R::kCredentialsInExtra},
      {&ConnectionRecord::target, "file:/data/x.db?password=FieldPw12", R::kCredentialsInTarget, "sqlite"},
      {&ConnectionRecord::target, "file:/data/e.db?cipher=sqlcipher&key=FieldPw16", R::kCredentialsInTarget, "sqlite"},
      {&ConnectionRecord::target, "/data/e.db?hexkey=FieldPw17", R::kCredentialsInTarget, "sqlite"},
      {&ConnectionRecord::target, "postgres://u:FieldPw13@h/db", R::kCredentialsInTarget, "sqlite"},
      {&ConnectionRecord::target, "/data/token=FieldPw14.db", R::kCredentialsInTarget},  // not a path here
      {&ConnectionRecord::username, "User:alice token=FieldPw15", R::kCredentialsInUser},
      {&ConnectionRecord::username, "app_user", R::kNone},
      {&ConnectionRecord::username, "u@example.com", R::kNone},
      {&ConnectionRecord::username, "User:alice", R::kNone},
      {&ConnectionRecord::username, "User:alice@EXAMPLE.COM", R::kNone},
      {&ConnectionRecord::username, "arn:aws:iam::123456789012:user/alice", R::kNone},
      {&ConnectionRecord::extra, "--tls -c 5", R::kNone},
      {&ConnectionRecord::extra, "accessKey: ak", R::kNone},
      {&ConnectionRecord::extra, "--password-file=/run/secrets/db", R::kNone},
      {&ConnectionRecord::extra, "--password-stdin --tls", R::kNone},
      {&ConnectionRecord::target, "/home/u/my password.db", R::kNone, "sqlite"},
      {&ConnectionRecord::target, "/data/pass:word.db", R::kNone, "sqlite"},
      {&ConnectionRecord::target, "/data/token=1.db", R::kNone, "sqlite"},
      {&ConnectionRecord::target, "file:/data/key=1.db?mode=ro", R::kNone, "sqlite"},
      {&ConnectionRecord::target, "/data/secret=kv", R::kNone, "leveldb"},
  };
  for (const Case& c : cases) {
    ConnectionRecord r = Conn("c", "n", c.type);
    r.*c.field = c.text;
    bool stored = true;
    const bool refused = c.why != R::kNone;
    EXPECT_EQ(StoreSaveConnection(r, ZString("pw"), &stored).IsEmpty(), refused) << c.text;
    if (refused) {
      EXPECT_EQ(StoreLastRefusal(), c.why) << c.text;
    } else {
      ConnectionRecord saved;
      ASSERT_TRUE(StoreFindConnection(ZString("c"), &saved));
      EXPECT_STREQ((saved.*c.field).Data(), c.text);
    }
  }
  EXPECT_EQ(ztest::ReadFile(StoreFile()).find("FieldPw"), std::string::npos);
}

// A name built from a secret word is no credential: hosts, users, topics,
// buckets and options that hold no password are saved as typed. A field is
// refused only for a credential in a credential's shape.
TEST_F(StoreTest, NamesBuiltFromSecretWordsAreSaved) {
  struct Case {
    zulvar::ZString ConnectionRecord::*field;
    const char* text;
    const char* type;
  } cases[] = {
      {&ConnectionRecord::host, "auth-db", "postgres"},
      {&ConnectionRecord::host, "auth.internal", "postgres"},
      {&ConnectionRecord::host, "db.auth.example.com", "mysql"},
      {&ConnectionRecord::host, "password.internal", "redis"},
      {&ConnectionRecord::host, "db.password.example.com", "mongodb"},
      {&ConnectionRecord::host, "token-svc.example:8443", "elasticsearch"},
      {&ConnectionRecord::username, "auth-svc", "postgres"},
      {&ConnectionRecord::username, "password_reader", "mysql"},
      {&ConnectionRecord::target, "auth-events", "kafka"},
      {&ConnectionRecord::target, "auth-logs", "object_storage"},
      {&ConnectionRecord::target, "auth", "mongodb"},
      {&ConnectionRecord::extra, "db=0;prefix=auth:", "redis"},
      {&ConnectionRecord::extra, "prefix=password:", "redis"},
      {&ConnectionRecord::extra, "sasl.jaas.config=com.sun.security.auth.module.Krb5LoginModule required useKeyTab=true;",
       "kafka"},
      {&ConnectionRecord::extra, "authSource=auth", "mongodb"},
      {&ConnectionRecord::host, "api-key.internal", "redis"},
      {&ConnectionRecord::host, "bearer.example.com", "elasticsearch"},
      {&ConnectionRecord::extra, "prefix=token:", "redis"},
      {&ConnectionRecord::extra, "db=1,prefix=token:abc", "redis"},
      {&ConnectionRecord::target, "auth:events", "kafka"},
      // options without a secret, and a secret read from elsewhere
      {&ConnectionRecord::extra, "authParams=file:///run/pulsar/token", "pulsar"},
      {&ConnectionRecord::extra, "--server.endpoint tcp://h:8529 --server.authentication false", "arangodb"},
      {&ConnectionRecord::extra, "-passin env:KEY_PW -passout file:pw.txt", "postgres"},
      {&ConnectionRecord::extra, "--no-password -h h", "postgres"},
      {&ConnectionRecord::extra, "--password -h h", "postgres"},
      {&ConnectionRecord::extra, "-password", "influxdb"},
      {&ConnectionRecord::extra, "prefix=app:config:db_password", "redis"},
  };
  for (const Case& c : cases) {
    ConnectionRecord r = Conn("c", "n", c.type);
    r.*c.field = c.text;
    EXPECT_FALSE(StoreSaveConnection(r, ZString("pw"), nullptr).IsEmpty()) << c.text;
    ConnectionRecord saved;
    ASSERT_TRUE(StoreFindConnection(ZString("c"), &saved));
    EXPECT_STREQ((saved.*c.field).Data(), c.text);
  }
  // The same words holding a password in a credential's shape are refused.
  const struct {
    zulvar::ZString ConnectionRecord::*field;
    const char* text;
    StoreRefusal why;
  } refused[] = {
      {&ConnectionRecord::host, "auth:AuthPw1@auth-db", StoreRefusal::kCredentialsInHost},
      {&ConnectionRecord::extra, "prefix=auth:;password=AuthPw2", StoreRefusal::kCredentialsInExtra},
      {&ConnectionRecord::extra, "authMechanismProperties=AWS_SESSION_TOKEN:AuthPw4", StoreRefusal::kCredentialsInExtra},
      {&ConnectionRecord::extra,
       "sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required username=\"u\" "
       "password=\"AuthPw3\";",
       StoreRefusal::kCredentialsInExtra},
      // an option's value, a token: value and a pass: phrase
      {&ConnectionRecord::extra, "authParams=token:eyJhbGciOiJIUzI1NiJ9.e30.AuthPw5", StoreRefusal::kCredentialsInExtra},
      {&ConnectionRecord::extra, "--server.password AuthPw6", StoreRefusal::kCredentialsInExtra},
      {&ConnectionRecord::extra, "--set auth.password=AuthPw7", StoreRefusal::kCredentialsInExtra},
      {&ConnectionRecord::extra, "-username admin -password AuthPw8", StoreRefusal::kCredentialsInExtra},
      {&ConnectionRecord::extra, "-passin pass:AuthPw9", StoreRefusal::kCredentialsInExtra},
      {&ConnectionRecord::extra, "--auth-params token:AuthPw10", StoreRefusal::kCredentialsInExtra},
      {&ConnectionRecord::extra, "set PGPASSWORD=AuthPw11", StoreRefusal::kCredentialsInExtra},
  };
  for (const auto& c : refused) {
    ConnectionRecord r = Conn("d", "n", "kafka");
    r.*c.field = c.text;
    EXPECT_TRUE(StoreSaveConnection(r, ZString("pw"), nullptr).IsEmpty()) << c.text;
    EXPECT_EQ(StoreLastRefusal(), c.why) << c.text;
  }
  EXPECT_EQ(ztest::ReadFile(StoreFile()).find("AuthPw"), std::string::npos);
}

// The connection's own secret is masked wherever it stands in a history
// entry, also inside words no redaction rule knows (a server's error text).
TEST_F(StoreTest, HistoryMasksTheConnectionsOwnSecret) {
  HistoryRecord h;
  h.connName = "pg xyzzy42";
  h.typeKey = "postgres";
  h.action = "query";
  h.statement = "SELECT 'xyzzy42'";
  h.status = "ERR";
  h.summary = "ERROR: syntax error at or near \"xyzzy42\" (XYZZY42), not xyzzy42x";
  ASSERT_TRUE(StoreAddHistory(h, ZString("xyzzy42")));
  HistoryRecord got;
  ASSERT_TRUE(StoreHistoryAt(0, &got));
  EXPECT_STREQ(got.statement.Data(), "SELECT '***'");
  // Whole tokens and literals only: a longer word holding it is another word.
  EXPECT_STREQ(got.summary.Data(), "ERROR: syntax error at or near \"***\" (***), not xyzzy42x");
  EXPECT_STREQ(got.connName.Data(), "pg ***");
  const std::string file = ztest::ReadFile(StoreFile());
  const size_t only = file.find("xyzzy42");
  ASSERT_NE(only, std::string::npos);
  EXPECT_EQ(file.compare(only, 8, "xyzzy42x"), 0);
  EXPECT_EQ(file.find("xyzzy42", only + 1), std::string::npos);
}

// What a process killed during a save leaves behind is removed at the next
// start and at the next save: the store's temporary files, a secret's
// temporary file and the secret file of a connection that was never saved.
TEST_F(StoreTest, LeftoversOfAnInterruptedSaveAreRemoved) {
  ASSERT_FALSE(StoreSaveConnection(Conn("kept", "n"), ZString("pw"), nullptr).IsEmpty());
  const std::string secrets = AppFolder() + "/secrets";
  const std::string keptFile = SecretFilePath(ZString("kept")).Data();
  const std::string leftovers[] = {AppFolder() + "/connections.json.tmp-0011223344556677",
                                   secrets + "/gone.sec", secrets + "/kept.sec.tmp", secrets + "/x.sec.tmp"};
  auto plant = [&]() {
    for (const std::string& p : leftovers) ASSERT_TRUE(ztest::WriteFile(p, "x"));
  };
  auto expectClean = [&](const char* when) {
    for (const std::string& p : leftovers) EXPECT_FALSE(ztest::FileExists(p)) << when << " " << p;
    EXPECT_STREQ(ReadConnectionSecret(ZString("kept")).Data(), "pw") << when;
    EXPECT_TRUE(ztest::FileExists(StoreFile())) << when;
  };
  plant();
  Reopen();
  EXPECT_EQ(StoreConnectionCount(), 1);
  expectClean("start");
  plant();
  ASSERT_TRUE(StoreSetLanguage("en"));
  expectClean("save");
  // A store that cannot be read knows no ids: secrets are left alone.
  ASSERT_TRUE(ztest::WriteFile(StoreFile(), "[1]"));
  Reopen();
  EXPECT_EQ(StoreConnectionCount(), 0);
  EXPECT_TRUE(ztest::FileExists(keptFile));
}

namespace {

// Generation g of connection "c" in the kill test: its fields name g, its
// secret is "s<g>", except every fourth generation, which clears it, and
// every seventh, which removes the connection.
bool ClearsSecret(int g) { return g % 4 == 3; }
bool Removes(int g) { return g % 7 == 6; }

void SaveGeneration(int g) {
  if (Removes(g)) {
    StoreRemoveConnection(ZString("c"));
    return;
  }
  ConnectionRecord r = Conn("c", ("n" + std::to_string(g)).c_str());
  r.host = ("h" + std::to_string(g)).c_str();
  StoreSaveConnection(r, ZString(ClearsSecret(g) ? "" : ("s" + std::to_string(g)).c_str()), nullptr,
                      ClearsSecret(g));
}


}  // namespace

// A process killed at any point of a save, an update with a new secret, a
// cleared secret or a removal: the next start finds the old connection with
// its old secret or the new one with its new secret, and no file the store
// does not name. The child reports each finished save on a pipe; the parent
// kills it after 0 to 2 of them and a random delay, so the kill lands at
// every point of a save.
TEST_F(StoreTest, AKillAtAnyPointOfASaveLeavesAConsistentPair) {
  SaveGeneration(0);
  std::mt19937 rng(73);
  int generation = 0;  // the last generation a start found
  for (int round = 0; round < 120; round++) {
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const int first = generation + 1;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      StoreUnload();
      for (int g = first; g < first + 1000; g++) {
        SaveGeneration(g);
        if (write(done[1], "s", 1) != 1) _exit(1);
      }
      _exit(0);
    }
    close(done[1]);
    const int wanted = static_cast<int>(rng() % 3);
    char c;
    for (int heard = 0; heard < wanted && read(done[0], &c, 1) == 1;) heard++;
    // The kill point itself is what is random (after the reported saves, a
    // moment into the next one); nothing is waited for here.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(done[0]);

    Reopen();
    ConnectionRecord got;
    const bool found = StoreFindConnection(ZString("c"), &got);  // the start: leftovers go
    const std::vector<std::string> secrets = FolderNames(AppFolder() + "/secrets");
    if (found) {
      const std::string name = got.name.Data(), host = got.host.Data();
      ASSERT_EQ(name.substr(1), host.substr(1)) << "round " << round;
      generation = std::stoi(host.substr(1));
      const std::string want = ClearsSecret(generation) ? "" : "s" + std::to_string(generation);
      ASSERT_EQ(std::string(ReadConnectionSecret(ZString("c")).Data()), want) << "round " << round;
      if (want.empty()) {
        EXPECT_TRUE(secrets.empty()) << "round " << round;
      } else {
        ASSERT_EQ(secrets.size(), 1u) << "round " << round;
        EXPECT_EQ(AppFolder() + "/secrets/" + secrets[0], SecretFilePath(ZString("c")).Data());
      }
    } else {
      // Removed: the last generation that landed was a removal.
      while (!Removes(generation)) generation++;
      EXPECT_TRUE(secrets.empty()) << "round " << round;
    }
    for (const std::string& f : FolderNames(AppFolder())) {
      EXPECT_EQ(f.find(".tmp"), std::string::npos) << "round " << round << ": " << f;
    }
  }
}

// A store written before secret files had tags: its connections keep their
// "<id>.sec" files; a new secret moves to a tagged file and the old one goes.
TEST_F(StoreTest, ReadsSecretsOfAStoreWithoutTags) {
  ASSERT_EQ(mkdir(AppFolder().c_str(), 0700), 0);
  ASSERT_TRUE(ztest::WriteFile(StoreFile(),
                               "{\"ids\":[\"old\"],\"names\":[\"n\"],\"dbTypes\":[\"postgres\"],\"hosts\":[\"h\"],"
                               "\"ports\":[5432],\"users\":[\"\"],\"targets\":[\"\"],\"extras\":[\"\"]}"));
  ASSERT_TRUE(WriteSecretFile(ZString(AppFolder().c_str()), ZString("old"), ZString(""), ZString("legacy")));
  Reopen();
  EXPECT_STREQ(ReadConnectionSecret(ZString("old")).Data(), "legacy");
  ASSERT_FALSE(StoreSaveConnection(Conn("old", "n2"), ZString(""), nullptr).IsEmpty());
  Reopen();
  EXPECT_STREQ(ReadConnectionSecret(ZString("old")).Data(), "legacy");
  ASSERT_FALSE(StoreSaveConnection(Conn("old", "n3"), ZString("fresh"), nullptr).IsEmpty());
  Reopen();
  EXPECT_STREQ(ReadConnectionSecret(ZString("old")).Data(), "fresh");
  EXPECT_FALSE(ztest::FileExists(AppFolder() + "/secrets/old.sec"));
  EXPECT_EQ(FolderNames(AppFolder() + "/secrets").size(), 1u);
}

// A store rewritten by a build that keeps no secret tags (the member gone)
// or keeps them stale (tags of other rows, files already replaced) beside
// this build's tagged files: a start keeps every file a stored connection
// may own and adopts it, so every secret still reads, before and after the
// next save; only the file of a removed connection goes.
TEST_F(StoreTest, AStoreRewrittenWithoutItsTagsKeepsEverySecret) {
  const char* rewrites[] = {"no member", "stale tags"};
  for (const char* rewrite : rewrites) {
    SCOPED_TRACE(rewrite);
    ASSERT_FALSE(StoreSaveConnection(Conn("a", "A"), ZString("pw-a"), nullptr).IsEmpty());
    ASSERT_FALSE(StoreSaveConnection(Conn("b", "B"), ZString("pw-b"), nullptr).IsEmpty());
    ASSERT_FALSE(StoreSaveConnection(Conn("none", "N"), ZString(""), nullptr).IsEmpty());
    std::string text = ztest::ReadFile(StoreFile());
    const size_t at = text.find("\"secretTags\":[");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find(']', at);
    std::string tags;
    if (std::strcmp(rewrite, "stale tags") == 0) {
      // Each row names a file that is not there: another row's tag, or one
      // whose file was replaced since.
      tags = "\"secretTags\":[\"0123456789abcdef\",\"\",\"fedcba9876543210\"]";
    }
    text.replace(at, end + 1 - at, tags);
    if (tags.empty() && text[at] == ',') text.erase(at, 1);
    else if (tags.empty() && text[at - 1] == ',') text.erase(at - 1, 1);
    ASSERT_TRUE(ztest::WriteFile(StoreFile(), text));
    // A connection the other build removed: its file goes.
    const std::string goneFile = AppFolder() + "/secrets/gone.0011223344556677.sec";
    ASSERT_TRUE(ztest::WriteFile(goneFile, ztest::ReadFile(SecretFilePath(ZString("a")).Data())));
    Reopen();
    ASSERT_EQ(StoreConnectionCount(), 3) << text;  // the start, and its sweep
    EXPECT_STREQ(ReadConnectionSecret(ZString("a")).Data(), "pw-a");
    EXPECT_STREQ(ReadConnectionSecret(ZString("b")).Data(), "pw-b");
    EXPECT_FALSE(HasConnectionSecret(ZString("none")));
    EXPECT_FALSE(ztest::FileExists(goneFile));
    ASSERT_TRUE(StoreSetLanguage("en"));  // a save, and the sweep after it
    Reopen();
    EXPECT_STREQ(ReadConnectionSecret(ZString("a")).Data(), "pw-a");
    EXPECT_STREQ(ReadConnectionSecret(ZString("b")).Data(), "pw-b");
    EXPECT_EQ(FolderNames(AppFolder() + "/secrets").size(), 2u);
    ASSERT_TRUE(StoreResetAll());
  }
}

// A secret the protected file cannot keep fails the save with its reason;
// nothing of the connection is saved.
TEST_F(StoreTest, ASecretTheStoreCannotKeepFailsTheSave) {
  struct Case {
    std::string secret;
    StoreRefusal why;
  } cases[] = {
      {std::string(1 << 20, 'p'), StoreRefusal::kSecretTooLarge},
      {std::string(65537, 'p'), StoreRefusal::kSecretTooLarge},
      {std::string("a\0b", 3), StoreRefusal::kSecretHasNul},
  };
  for (const Case& c : cases) {
    bool stored = true;
    EXPECT_TRUE(StoreSaveConnection(Conn("big", "n"), ZString(c.secret.data(), static_cast<int>(c.secret.size())),
                                    &stored)
                    .IsEmpty());
    EXPECT_EQ(StoreLastRefusal(), c.why);
    EXPECT_FALSE(stored);
    EXPECT_EQ(StoreConnectionCount(), 0);
  }
  bool stored = false;
  EXPECT_FALSE(StoreSaveConnection(Conn("big", "n"), ZString(std::string(65536, 'p').c_str()), &stored).IsEmpty());
  EXPECT_TRUE(stored);
}
