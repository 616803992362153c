// Connection resolution of the engine requests: the stored connection first,
// then the fields the arguments carry.
#include <string>

#include "StoreFixture.h"
#include "TKDB/Bridge/AppMethods.h"
#include "TKDB/Text/AppDictionary.h"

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
  } cases[] = {
      {R"({"connId":"c1"})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      {R"({"id":"c1"})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      {R"({"connId":"","id":"c1","name":null,"host":""})", "c1", "", "postgres", "", 5432, "u", "t", "x"},
      // An empty type does not replace a stored one; "typeKey" present wins over "dbType".
      {R"({"connId":"c1","typeKey":"","dbType":"redis"})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      {R"({"connId":"c1","dbType":"redis"})", "c1", "pg", "redis", "db.local", 5432, "u", "t", "x"},
      {R"({"connId":"c1","user":"v","database":"d","extra":"e"})", "c1", "pg", "postgres", "db.local", 5432, "v", "d", "e"},
      {R"({"connId":"c1","username":null,"user":"v"})", "c1", "pg", "postgres", "db.local", 5432, "", "t", "x"},
      // Ports: numbers only, truncated to 32 bits, taken when 0 or more.
      {R"({"connId":"c1","port":80.9})", "c1", "pg", "postgres", "db.local", 80, "u", "t", "x"},
      {R"({"connId":"c1","port":0})", "c1", "pg", "postgres", "db.local", 0, "u", "t", "x"},
      {R"({"connId":"c1","port":"80"})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      {R"({"connId":"c1","port":-1})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      {R"({"connId":"c1","port":4294967301})", "c1", "pg", "postgres", "db.local", 5, "u", "t", "x"},
      {R"({"connId":"c1","port":3000000000})", "c1", "pg", "postgres", "db.local", 5432, "u", "t", "x"},
      // Unsaved: the id never comes from the arguments.
      {R"({"connId":"nosuch","typeKey":"redis","port":6380})", "", "", "redis", "", 6380, "", "", ""},
      {"not json", "", "", "", "", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    ConnectionRecord r;
    ResolveConnection(c.args, &r);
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
