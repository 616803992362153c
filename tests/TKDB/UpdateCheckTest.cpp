// "app.checkUpdate": the version and URL rules, the reply object (read back
// with Python's json), the arguments and the addresses derived from them,
// the override search through the known folders, and real checks against
// the Python HTTPS update-site peer trusted through the system-store seam.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "../Tls/TlsPeer.h"
#include "TKDB/Bridge/UpdateCheck.h"
#include "ZClasses/Platform/ZPlatformThread.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/Text/ZI18n.h"
#include "ZClasses/X509/ZCertStore.h"
#include "ZulvarUI/UIWeb/ZHeadlessWebEngine.h"
#include "ZulvarUI/UIWeb/ZWebReply.h"
#include "ZulvarUI/UIWeb/ZWebView.h"
#include "support/ZDeliveryScript.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

constexpr char kMax[] = "18446744073709551615";

// Python's reading of reply texts: each must be one JSON object with exactly
// the 19 members in order and "ok" true; the members come back as
// name -> JSON value text (ASCII-escaped). Invalid UTF-8 is replaced as the
// page's bridge does.
std::vector<std::map<std::string, std::string>> ReadReplies(const std::vector<std::string>& replies) {
  ztest::TempDir dir("reply");
  std::string text;
  for (const std::string& r : replies) text += r + "\n";
  ztest::WriteFile(dir.File("r.txt"), text);
  const std::string code =
      "import json\n"
      "K=['ok','checkedOk','hasUpdate','app','version','currentVersion','currentVer','latestVersion','latestVer',"
      "'build','latestBuild','downloadUrl','url','siteUrl','officialUrl','officialUrlZh','officialUrlEn','checkUrl',"
      "'notes']\n"
      "for line in open('" + dir.File("r.txt") + "','rb').read().split(b'\\n')[:-1]:\n"
      "  o=json.loads(line.decode('utf-8','replace'))\n"
      "  ok=list(o)==K and o['ok'] is True and o['currentVer']=='v'+o['currentVersion'] and "
      "o['latestVer']=='v'+o['latestVersion'] and o['version']==o['latestVersion'] and o['url']==o['downloadUrl'] "
      "and o['officialUrl']==o['siteUrl'] and type(o['build'])==int and type(o['latestBuild'])==int\n"
      "  print('\\t'.join(['shape='+str(ok)]+[k+'='+json.dumps(o[k]) for k in K]))\n";
  std::string out;
  EXPECT_EQ(ztest::RunPythonCode(code, &out), 0) << out;
  std::vector<std::map<std::string, std::string>> result;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::map<std::string, std::string> fields;
    std::string line = out.substr(at, end - at);
    for (size_t p = 0; p <= line.size();) {
      size_t tab = line.find('\t', p);
      if (tab == std::string::npos) tab = line.size();
      std::string f = line.substr(p, tab - p);
      size_t eq = f.find('=');
      if (eq != std::string::npos) fields[f.substr(0, eq)] = f.substr(eq + 1);
      p = tab + 1;
    }
    result.push_back(fields);
    at = end + 1;
  }
  EXPECT_EQ(result.size(), replies.size()) << out;
  result.resize(replies.size());
  return result;
}

// What a reply says of the site's answer (JSON value texts), beside its shape.
struct Answer {
  std::string checked;
  std::string hasUpdate;
  std::string version;
  std::string latestBuild;
  std::string download;
  std::string notes;
};

void ExpectAnswer(std::map<std::string, std::string>& r, const Answer& a) {
  EXPECT_EQ(r["shape"], "True");
  EXPECT_EQ(r["checkedOk"], a.checked);
  EXPECT_EQ(r["hasUpdate"], a.hasUpdate);
  EXPECT_EQ(r["latestVersion"], a.version);
  EXPECT_EQ(r["latestBuild"], a.latestBuild);
  EXPECT_EQ(r["downloadUrl"], a.download);
  EXPECT_EQ(r["notes"], a.notes);
}

std::string Q(const std::string& s) { return "\"" + s + "\""; }

TEST(UpdateVersions, VersionToBuild) {
  struct Case {
    const char* text;
    uint64_t build;
  } cases[] = {
      {"", 0},          {"v2.3.4", 20304},   {"V2.3.4", 20304},    {"10", 100000},
      {"2.3", 20300},   {"1.200.3", 30003},  {"1.2.3.4", 10203},   {"1.2beta", 10200},
      {"x1.2", 0},      {"vv1", 0},          {".5", 500},          {"0.0.7", 7},
      // Parts past 64 bits, and products that would pass them: saturated.
      {"99999999999999999999", UINT64_MAX},  {"1844674407370956.0.0", UINT64_MAX},
      {"1844674407370955.16.16", UINT64_MAX}, {"1844674407370955.16.15", UINT64_MAX},
      {"1844674407370955.16.14", UINT64_MAX - 1}, {"1.0.99999999999999999999", UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionToBuild(c.text), c.build) << c.text;
}

TEST(UpdateVersions, BuildFromJsonNumber) {
  struct Case {
    double value;
    uint64_t build;
  } cases[] = {
      {std::nan(""), 0}, {-1, 0},           {0, 0},          {0.99, 0},
      {1, 1},            {10200.9, 10200},  {-1e300, 0},     {9007199254740993.0, 9007199254740992ULL},
      {18446744073709549568.0, 18446744073709549568ULL},     {18446744073709551616.0, UINT64_MAX},
      {1e300, UINT64_MAX}, {INFINITY, UINT64_MAX}, {-INFINITY, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildFromJsonNumber(c.value), c.build) << c.value;
}

TEST(UpdateUrls, IsSafeHttpsUrl) {
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://a.example/dl", true},   {"https://a.example", true},  {"https://a.example:8443/x?y#z", true},
      {"https://a.example/p@q", true},  {"https://a/\xe4\xb8\xad", true},
      {"http://a.example/", false},     {"HTTPS://a.example/", false}, {"https://", false},
      {"https:///x", false},            {"https://#x", false},        {"https://?x", false},
      {"https://@a.example", false},    {"https://u@a.example/", false}, {"https://u:p@a.example", false},
      {"https://a\\b.example/", false}, {"https://a.example/ x", false}, {"https://a.example/\x7f", false},
      {"https://a.example/\t", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeHttpsUrl(c.url), c.safe) << c.url;
  EXPECT_FALSE(IsSafeHttpsUrl(ZString("https://a.example/\0x", 20)));
}

TEST(UpdateUrls, SiteAppId) {
  UpdateSiteSettings site;
  site.updateSiteHost = "site.example";
  site.appSiteDomain = "apps.example.org";
  struct Case {
    const char* url;
    const char* id;
  } cases[] = {
      {"https://site.example/myapp", "myapp"},       {"https://site.example/myapp/docs?x", "myapp"},
      {"https://site.example/my#a", "my"},           {"https://site.example/", ""},
      {"https://app1.apps.example.org/x", "app1"},   {"https://app2.apps.other/", "app2"},
      {"https://.apps.x/", ""},                      {"https://nothing.example/", ""},
      {"no scheme app.apps.x", ""},                  {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(SiteAppId(c.url, site).Data(), c.id) << c.url;
  // Unset settings derive nothing.
  EXPECT_STREQ(SiteAppId("https://site.example/myapp", UpdateSiteSettings()).Data(), "");
  EXPECT_STREQ(SiteAppId("https://a.apps.example.org/", UpdateSiteSettings()).Data(), "");
}

// The reply from a status and a body: which answer members count, and how
// the texts are escaped.
TEST(UpdateReply, FromAnswers) {
  struct Case {
    int status;
    const char* body;
    uint64_t currentBuild;
    // Expected members as JSON value texts.
    const char* checked;
    const char* hasUpdate;
    const char* version;
    const char* latestBuild;
    const char* download;
    const char* notes;
  } cases[] = {
      {200, R"({"version":"v1.2.0","build":10200,"download_url":"https://dl.example/x","notes":"n"})", 10000,
       "true", "true", "\"1.2.0\"", "10200", "\"https://dl.example/x\"", "\"n\""},
      {200, R"({"latest_version":"1.0.1","latest_build":10001,"url":"http://dl.example/x"})", 20000, "true",
       "false", "\"1.0.1\"", "10001", "\"https://o.example\"", "\"\""},
      // "build" below 1 falls back to latest_build, then to the version.
      {200, R"({"version":"2.0.0","build":0,"latest_build":30000})", 10000, "true", "true", "\"2.0.0\"", "30000",
       "\"https://o.example\"", "\"\""},
      {200, R"({"version":"2.0.1","build":-3})", 10000, "true", "true", "\"2.0.1\"", "20001",
       "\"https://o.example\"", "\"\""},
      {200, R"({"version":"V3","build":1e300})", 10000, "true", "true", "\"3\"", kMax, "\"https://o.example\"",
       "\"\""},
      // Same build, no version: nothing changes; an equal build with a version shows it.
      {200, R"({"build":10000})", 10000, "true", "false", "\"1.0.0\"", "10000", "\"https://o.example\"", "\"\""},
      {200, R"({"version":"1.0.0-rc"})", 10000, "true", "false", "\"1.0.0-rc\"", "10000",
       "\"https://o.example\"", "\"\""},
      {200, "\xEF\xBB\xBF{\"version\":\"1.1\",\"changelog\":\"c\\u0001\"}", 10000, "true", "true", "\"1.1\"",
       "10100", "\"https://o.example\"", "\"c\\u0001\""},
      {200, R"({"version":"9","download_url":"https://u@dl.example/"})", 10000, "true", "true", "\"9\"", "90000",
       "\"https://o.example\"", "\"\""},
      {200, "not json", 10000, "true", "false", "\"1.0.0\"", "10000", "\"https://o.example\"", "\"\""},
      {200, "[1]", 10000, "true", "false", "\"1.0.0\"", "10000", "\"https://o.example\"", "\"\""},
      {200, "", 10000, "false", "false", "\"1.0.0\"", "10000", "\"https://o.example\"", "\"\""},
      {404, R"({"version":"9.9.9"})", 10000, "false", "false", "\"1.0.0\"", "10000", "\"https://o.example\"",
       "\"\""},
      {-1, "", UINT64_MAX, "false", "false", "\"1.0.0\"", kMax, "\"https://o.example\"", "\"\""},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) {
    replies.push_back(BuildUpdateReply("app", "1.0.0", c.currentBuild, "https://zh.example/app", "https://o.example",
                                       "https://o.example", "https://chk.example/?a=1", c.status, c.body)
                          .Data());
  }
  auto read = ReadReplies(replies);
  for (size_t i = 0; i < read.size(); i++) {
    const Case& c = cases[i];
    auto& r = read[i];
    SCOPED_TRACE(replies[i]);
    ExpectAnswer(r, {c.checked, c.hasUpdate, c.version, c.latestBuild, c.download, c.notes});
    EXPECT_EQ(r["build"], std::to_string(c.currentBuild));
    EXPECT_EQ(r["checkUrl"], "\"https://chk.example/?a=1\"");
  }
  // The escaper's exact forms: short escapes for quote, backslash, LF, CR,
  // TAB; lower-case \u00xx for other control bytes; DEL and high bytes copied.
  std::string reply = BuildUpdateReply("a", "1", 1, "", "", "", "", 200,
                                       "{\"notes\":\"q\\\" b\\\\ \\n\\r\\t \\u0001\\u001f \\u007f \xc3\xa9\"}")
                          .Data();
  EXPECT_NE(reply.find("\"notes\":\"q\\\" b\\\\ \\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9\"}"), std::string::npos)
      << reply;
  EXPECT_EQ(reply.find(' ', 0), reply.find("q\\\" b") + 3) << "no spaces outside the texts";
}

// A sandbox for the handler: known folders in a temporary home (XDG), the
// settings file, and a web shell on the headless engine that collects the
// answers the page would receive.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ztest::MakeTempDir("update");
    SetEnv("XDG_CONFIG_HOME", home_ + "/config");
    SetEnv("XDG_DATA_HOME", home_ + "/data");
    I18nSetLanguage(kI18nZh);
    ZHeadlessWebEngine::Install();
    shell_ = new ZWebView();
    ASSERT_TRUE(shell_->Create(reinterpret_cast<ZUIWindow*>(&window_)));
    engine_ = ZHeadlessWebEngine::Current();
    engine_->SetScriptObserver(OnScript, this);
  }
  void TearDown() override {
    delete shell_;
    I18nSetLanguage(kI18nAuto);
    SetCaBundlePathsForTest(nullptr, 0);
    for (auto& e : saved_) {
      if (e.second.first) {
        setenv(e.first.c_str(), e.second.second.c_str(), 1);
      } else {
        unsetenv(e.first.c_str());
      }
    }
    ztest::RemoveTree(home_);
  }
  void SetEnv(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = {old != nullptr, old ? old : ""};
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Settings(const std::string& host, const std::string& domain) {
    ztest::RunCommand("mkdir -p " + ztest::ShellQuote(home_ + "/config/TKDB"));
    ASSERT_TRUE(ztest::WriteFile(home_ + "/config/TKDB/update-site.json",
                                 "{\"UpdateSiteHost\":\"" + host + "\",\"AppSiteDomain\":\"" + domain + "\"}"));
  }
  // Writes text as the override file of home/<folder>.
  void Override(const std::string& folder, const std::string& text) {
    ztest::RunCommand("mkdir -p " + ztest::ShellQuote(home_ + "/" + folder));
    ASSERT_TRUE(ztest::WriteFile(home_ + "/" + folder + "/update_override.json", text));
  }
  // Calls the handler and waits (up to 30 s) for its one answer; the reply
  // object, or "" when none came.
  std::string Check(const char* args) {
    const size_t before = answers_.size();
    ZWebReply reply = ZWebReply::CreateForRequest(shell_, ++id_);
    OnAppCheckUpdate(args, &reply, nullptr);
    EXPECT_TRUE(reply.IsEmpty()) << "the handler keeps no reference of its own";
    const uint64_t until = MonotonicMs() + 30000;
    while (answers_.size() == before && MonotonicMs() < until) engine_->Pump(20);
    if (answers_.size() != before + 1) return "";
    const std::string prefix = "{\"t\":\"res\",\"id\":" + std::to_string(id_) + ",\"r\":";
    const std::string& a = answers_.back();
    EXPECT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
    return a.substr(prefix.size(), a.size() - prefix.size() - 1);
  }
  static void OnScript(const char* script, void* user) {
    const std::string out = ztest::DecodeDeliveryScript(script);
    if (out.empty()) return;
    static_cast<UpdateCheckTest*>(user)->answers_.push_back(out);
  }

  std::string home_;
  std::map<std::string, std::pair<bool, std::string>> saved_;
  ZWebView* shell_ = nullptr;
  ZHeadlessWebEngine* engine_ = nullptr;
  int window_ = 0;
  int64_t id_ = 0;
  std::vector<std::string> answers_;
};

// Arguments and the addresses derived from them, answered from an override
// in the configuration folder of the expected app id (so no request leaves).
TEST_F(UpdateCheckTest, ArgumentsAndAddresses) {
  Settings("site.example:8443", "apps.example");
  const std::string a64(64, 'a'), a65(65, 'a');
  struct Case {
    std::string args;
    std::string app;
    std::string version;
    std::string build;
    std::string zh;  // "" = the default page of the app
    std::string en;  // "" = the application site origin
    bool english;    // the check goes to the application site, the English page is chosen
    bool uiEnglish = false;
  } cases[] = {
      {"", "tarvik", "1.0.0", "10000", "", "", false},
      {"not json", "tarvik", "1.0.0", "10000", "", "", false},
      {"[1]", "tarvik", "1.0.0", "10000", "", "", false},
      {R"({"app":"my app"})", "tarvik", "1.0.0", "10000", "", "", false},
      {R"({"app":"my.app"})", "tarvik", "1.0.0", "10000", "", "", false},
      {"{\"app\":\"" + a65 + "\"}", "tarvik", "1.0.0", "10000", "", "", false},
      {"{\"app\":\"" + a64 + "\"}", a64, "1.0.0", "10000", "", "", false},
      {R"({"app":"","appId":"alt_1"})", "alt_1", "1.0.0", "10000", "", "", false},
      {R"({"app":7,"appId":"alt-2"})", "alt-2", "1.0.0", "10000", "", "", false},
      // The id derived from the official pages, which are kept.
      {R"({"urlZh":"https://site.example:8443/derived?x=1"})", "derived", "1.0.0", "10000",
       "https://site.example:8443/derived?x=1", "", false},
      {R"({"url":"https://site.example:8443/fromurl/"})", "fromurl", "1.0.0", "10000",
       "https://site.example:8443/fromurl/", "", false},
      {R"({"urlEn":"https://fromen.apps.example/docs"})", "fromen", "1.0.0", "10000", "",
       "https://fromen.apps.example/docs", false},
      // Pages that are not the site's are replaced by the defaults.
      {R"({"app":"a","urlZh":"http://site.example:8443/a"})", "a", "1.0.0", "10000", "", "", false},
      {R"({"app":"a","urlZh":"https://site.example:8443/a b"})", "a", "1.0.0", "10000", "", "", false},
      {R"({"app":"a","urlZh":"https://site.example:84430/a"})", "a", "1.0.0", "10000", "", "", false},
      {R"({"app":"a","urlEn":"https://a.apps.example.evil/"})", "a", "1.0.0", "10000", "", "", false},
      {R"({"app":"a","urlEn":"https://a.apps.examplex"})", "a", "1.0.0", "10000", "", "", false},
      {R"({"app":"a","urlEn":"https://A.APPS.EXAMPLE/docs"})", "a", "1.0.0", "10000", "",
       "https://A.APPS.EXAMPLE/docs", false},
      {R"({"app":"a","urlEn":"https://a.apps.example"})", "a", "1.0.0", "10000", "", "https://a.apps.example",
       false},
      // Versions and builds.
      {R"({"version":"v2.3.4"})", "tarvik", "2.3.4", "20304", "", "", false},
      {R"({"version":"10"})", "tarvik", "10", "100000", "", "", false},
      {R"({"version":"2.3"})", "tarvik", "2.3", "20300", "", "", false},
      {R"({"currentVersion":"V3"})", "tarvik", "3", "30000", "", "", false},
      {R"({"version":"","currentVersion":"4.5"})", "tarvik", "4.5", "40500", "", "", false},
      {R"({"version":"v"})", "tarvik", "1.0.0", "10000", "", "", false},
      {R"({"version":"a b&c"})", "tarvik", "a b&c", "10000", "", "", false},
      {R"({"version":"99999999999999999999"})", "tarvik", "99999999999999999999", kMax, "", "", false},
      {R"({"build":42})", "tarvik", "1.0.0", "42", "", "", false},
      {R"({"build":42.9})", "tarvik", "1.0.0", "42", "", "", false},
      {R"({"build":0,"currentBuild":7})", "tarvik", "1.0.0", "7", "", "", false},
      {R"({"build":"9"})", "tarvik", "1.0.0", "10000", "", "", false},
      {R"({"build":1e300})", "tarvik", "1.0.0", kMax, "", "", false},
      {R"({"build":-5,"version":"1.2.3"})", "tarvik", "1.2.3", "10203", "", "", false},
      // Language.
      {R"({"lang":"en"})", "tarvik", "1.0.0", "10000", "", "", true},
      {R"({"lang":"en-US"})", "tarvik", "1.0.0", "10000", "", "", true},
      {R"({"lang":"EN"})", "tarvik", "1.0.0", "10000", "", "", false},
      {R"({"lang":"zh"})", "tarvik", "1.0.0", "10000", "", "", true, true},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) {
    Override("config/" + c.app, "{}");
    I18nSetLanguage(c.uiEnglish ? kI18nEn : kI18nZh);
    replies.push_back(Check(c.args.c_str()));
  }
  auto read = ReadReplies(replies);
  for (size_t i = 0; i < read.size(); i++) {
    const Case& c = cases[i];
    auto& r = read[i];
    SCOPED_TRACE(c.args);
    const std::string zh = c.zh.empty() ? "https://site.example:8443/" + c.app : c.zh;
    const std::string en = c.en.empty() ? "https://" + c.app + ".apps.example" : c.en;
    std::string encoded;
    for (char ch : c.version) encoded += ch == ' ' ? "%20" : ch == '&' ? "%26" : std::string(1, ch);
    const std::string check = (c.english ? "https://" + c.app + ".apps.example" : "https://site.example:8443") +
                              "/api/v1/update/check?app=" + c.app + "&version=" + encoded + "&build=" + c.build;
    EXPECT_EQ(r["shape"], "True");
    EXPECT_EQ(r["checkedOk"], "true");
    EXPECT_EQ(r["app"], Q(c.app));
    EXPECT_EQ(r["currentVersion"], Q(c.version));
    EXPECT_EQ(r["build"], c.build);
    EXPECT_EQ(r["officialUrlZh"], Q(zh));
    EXPECT_EQ(r["officialUrlEn"], Q(en));
    EXPECT_EQ(r["siteUrl"], Q(c.english ? en : zh));
    EXPECT_EQ(r["downloadUrl"], Q(c.english ? en : zh));
    EXPECT_EQ(r["checkUrl"], Q(check));
  }
}

// Unset settings: the addresses are incomplete and the check fails like a
// transport failure (no request can leave).
TEST_F(UpdateCheckTest, UnsetSettingsFailTheCheck) {
  auto r = ReadReplies({Check(R"({"app":"x","urlZh":"https:///x","urlEn":"https://x."})")})[0];
  EXPECT_EQ(r["checkedOk"], "false");
  EXPECT_EQ(r["officialUrlZh"], Q("https:///x"));
  EXPECT_EQ(r["officialUrlEn"], Q("https://x."));
  EXPECT_EQ(r["checkUrl"], Q("https:///api/v1/update/check?app=x&version=1.0.0&build=10000"));
}

// The override search: the five folders in order, files of 0 and 65537
// bytes skipped, a data folder name with a dot never searched.
TEST_F(UpdateCheckTest, OverrideFoldersInOrder) {
  Settings("127.0.0.1:1", "apps.example");
  const char* folders[] = {"config/dd", "data/dd", "data/Tarvik/dd", "config/ap", "data/ap"};
  for (int i = 0; i < 5; i++) Override(folders[i], "{\"version\":\"" + std::to_string(i + 2) + "\"}");
  std::vector<std::string> replies;
  for (int i = 0; i < 5; i++) {
    replies.push_back(Check(R"({"app":"ap","dataDir":"dd"})"));
    // The next search must skip the folder that just answered: an empty file
    // and an oversized one are ignored like a missing one.
    Override(folders[i], i % 2 == 0 ? "" : std::string(65537, ' '));
  }
  Override("config/my.dir", "{\"version\":\"9\"}");
  Override("config/ap", "{\"version\":\"8\"}");
  replies.push_back(Check(R"({"app":"ap","dataDir":"my.dir"})"));
  Override("config/ap", std::string(65536 - 15, ' ') + "{\"version\":\"7\"}");  // exactly the cap: read
  replies.push_back(Check(R"({"app":"ap"})"));
  Override("config/ap", std::string("{\"version\":\"6\"}\0garbage", 23));  // the text ends at its NUL
  replies.push_back(Check(R"({"app":"ap"})"));
  Override("config/ap", "this is not json");
  replies.push_back(Check(R"({"app":"ap"})"));
  auto read = ReadReplies(replies);
  const char* want[] = {"\"2\"", "\"3\"", "\"4\"", "\"5\"", "\"6\"", "\"8\"", "\"7\"", "\"6\"", "\"1.0.0\""};
  for (size_t i = 0; i < read.size(); i++) {
    EXPECT_EQ(read[i]["checkedOk"], "true") << i;
    EXPECT_EQ(read[i]["latestVersion"], want[i]) << i;
    EXPECT_EQ(read[i]["hasUpdate"], i < 8 ? "true" : "false") << i;
  }
  // With every override gone the check goes out (and fails: nothing listens).
  Override("config/ap", "");
  EXPECT_EQ(ReadReplies({Check(R"({"app":"ap","dataDir":"dd"})")})[0]["checkedOk"], "false");
}

// Real checks: the update-site peer over HTTPS, its root trusted through the
// system store, so the client's own TLS verifies the chain.
class UpdateCheckPeerTest : public UpdateCheckTest {
 protected:
  void SetUp() override {
    UpdateCheckTest::SetUp();
    ZTEST_REQUIRE_PROGRAM("openssl");
    ASSERT_FALSE(tlstest::Pki().empty());
    Trust("root.pem");
    ASSERT_TRUE(peer_.Start({ztest::Python(), ztest::TestScript("Http/update_peer.py"),
                             tlstest::PkiFile("leaf-p256.chain.pem"), tlstest::PkiFile("leaf-p256.key")},
                            "\n"));
    Settings("localhost:" + std::to_string(peer_.Port()), "apps.example");
  }
  void TearDown() override {
    peer_.Stop();
    UpdateCheckTest::TearDown();
  }
  void Trust(const std::string& name) {
    anchor_ = tlstest::PkiFile(name);
    bundle_[0] = anchor_.c_str();
    SetCaBundlePathsForTest(bundle_, 1);
  }
  std::string Args(int build) const {
    return "{\"app\":\"myapp\",\"appName\":\"My App\",\"build\":" + std::to_string(build) + "}";
  }
  // A thread sends its reply just before it ends.
  static void WaitForChecksToEnd() {
    const uint64_t until = MonotonicMs() + 30000;
    while (UpdateChecksRunning() > 0 && MonotonicMs() < until) SleepMs(5);
  }
  std::string Site() const { return "https://localhost:" + std::to_string(peer_.Port()); }

  tlstest::ServerProcess peer_;
  std::string anchor_;
  const char* bundle_[1] = {nullptr};
};

TEST_F(UpdateCheckPeerTest, AnswersOfTheSite) {
  struct Case {
    int build;
    const char* checked;
    const char* hasUpdate;
    const char* version;
    std::string latestBuild;
    const char* download;  // "" = the chosen official page
    const char* notes;
  } cases[] = {
      {10000, "true", "true", "\"1.2.0\"", "10200", "https://localhost/dl", R"("say \"hi\"\nnext\u0001")"},
      // A lower build with a version; its http:// download page ignored.
      {20000, "true", "false", "\"1.0.1\"", "10001", "", "\"\""},
      // User information in the download page: ignored.
      {20001, "true", "true", "\"5.0.0\"", "50000", "", "\"c\""},
      // A huge latest_build behind a zero build: the largest value.
      {20002, "true", "true", "\"3.0.0\"", kMax, "https://localhost/x", "\"\""},
      // A BOM, a negative build (the version decides), invalid UTF-8 in the notes.
      {20003, "true", "true", "\"4.0.0\"", "40000", "", "\"bad \\ufffd\\ufffd utf\""},
      {20004, "true", "false", "\"1.0.0\"", "20004", "", "\"\""},  // broken JSON
      {404, "false", "false", "\"1.0.0\"", "404", "", "\"\""},
      {30000, "false", "false", "\"1.0.0\"", "30000", "", "\"\""},  // cut short of its length
      {40000, "false", "false", "\"1.0.0\"", "40000", "", "\"\""},  // over 65536 bytes
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) replies.push_back(Check(Args(c.build).c_str()));
  auto read = ReadReplies(replies);
  for (size_t i = 0; i < read.size(); i++) {
    const Case& c = cases[i];
    auto& r = read[i];
    SCOPED_TRACE(replies[i]);
    ExpectAnswer(r, {c.checked, c.hasUpdate, c.version, c.latestBuild,
                     Q(*c.download ? c.download : Site() + "/myapp"), c.notes});
    EXPECT_EQ(r["currentVersion"], "\"1.0.0\"");
  }
  // The escaper's own bytes for the control character.
  EXPECT_NE(replies[0].find("next\\u0001\""), std::string::npos) << replies[0];
  // The request as the site saw it.
  std::string out = peer_.Output();
  EXPECT_NE(out.find("REQ GET /api/v1/update/check?app=myapp&version=1.0.0&build=10000 | My App/1.0.0 | "
                     "application/json | close | None | None\n"),
            std::string::npos)
      << out;
  // Without a display name the app id names the agent.
  Check(R"({"app":"myapp","build":404})");
  EXPECT_TRUE(peer_.WaitOutput("&build=404 | myapp/1.0.0 |", 5000));
}

TEST_F(UpdateCheckPeerTest, SilentSiteAndUntrustedCertificate) {
  // The peer never answers: the reply still comes (after the time-out).
  auto silent = ReadReplies({Check(Args(50000).c_str())})[0];
  EXPECT_EQ(silent["checkedOk"], "false");
  EXPECT_EQ(silent["hasUpdate"], "false");
  Trust("edroot.pem");
  auto untrusted = ReadReplies({Check(Args(10000).c_str())})[0];
  EXPECT_EQ(untrusted["checkedOk"], "false");
  EXPECT_EQ(peer_.Output().find("build=10000"), std::string::npos);
}

// The page goes away while the check runs: the late reply is dropped, and
// the thread still ends.
TEST_F(UpdateCheckPeerTest, LateReplyAfterThePageWentIsDropped) {
  WaitForChecksToEnd();
  ZWebReply reply = ZWebReply::CreateForRequest(shell_, 99);
  OnAppCheckUpdate(Args(70000).c_str(), &reply, nullptr);
  ASSERT_TRUE(peer_.WaitOutput("build=70000", 20000));
  EXPECT_EQ(UpdateChecksRunning(), 1);
  const size_t before = answers_.size();
  delete shell_;  // closes the shell: outstanding replies are detached
  shell_ = nullptr;
  peer_.SendInput("release\n");
  WaitForChecksToEnd();
  EXPECT_EQ(UpdateChecksRunning(), 0);
  EXPECT_EQ(answers_.size(), before);
}

}  // namespace
