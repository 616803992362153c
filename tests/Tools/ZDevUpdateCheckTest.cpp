// "app.checkUpdate" end to end: `zdev update-check` and the bridge session
// driver (`zdev bridge`), in a sandbox home, with the update-site peer's
// root handed to zdev as its CA bundle (ZDEV_CA_BUNDLE) so the real
// verification path runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Tls/TlsPeer.h"
#include "support/ZBridgeSession.h"
#include "support/ZTestSupport.h"

namespace {

// Each test gets a fresh sandbox home and a running update-site peer. A test writes its settings
// and any override first, calls Run to start zdev on them, then hands the one-line reply to Read.
// Nothing is cached between runs, so a file written between two Run calls takes part in the
// second.
class ZDevUpdateCheck : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, though gtest still calls TearDown.
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("openssl");
    ASSERT_FALSE(tlstest::Pki().empty());
    home_ = ztest::MakeTempDir("updcheck");
    // The two halves of the certificate setup meet across methods: the peer presents the leaf
    // chain with its key, while Run gives zdev root.pem to verify that chain against.
    ASSERT_TRUE(peer_.Start({ztest::Python(), ztest::TestScript("Http/update_peer.py"),
                             tlstest::PkiFile("leaf-p256.chain.pem"), tlstest::PkiFile("leaf-p256.key")},
                            "\n"));
  }
  // The peer stops before the sandbox goes.
  void TearDown() override {
    peer_.Stop();
    ztest::RemoveTree(home_);
  }
  // The port is known once Start has succeeded, so call this from a test body. Port 40123 gives
  // "localhost:40123", which Settings stores as the host.
  std::string Site() const { return "localhost:" + std::to_string(peer_.Port()); }
  // The host is pasted into the JSON unescaped, so it must hold no quote or backslash.
  // AppSiteDomain is fixed at apps.example; the English-interface case below builds its expected
  // host from it.
  static void Settings(const std::string& configHome, const std::string& host) {
    ztest::RunCommand("mkdir -p " + ztest::ShellQuote(configHome + "/TKDB"));
    ztest::WriteFile(configHome + "/TKDB/update-site.json",
                     "{\"UpdateSiteHost\":\"" + host + "\",\"AppSiteDomain\":\"apps.example\"}");
  }
  // The folder's last part is the application name the override applies to: data/tarvik serves
  // "tarvik", config/ovr serves "ovr". The text is written as given.
  static void Override(const std::string& folder, const std::string& text) {
    ztest::RunCommand("mkdir -p " + ztest::ShellQuote(folder));
    ztest::WriteFile(folder + "/update_override.json", text);
  }
  // zdev update-check in the sandbox with a Chinese interface unless lang
  // says otherwise; its exit code, the output in *out.
  int Run(const std::string& args, std::string* out, const std::string& lang = "zh_CN.UTF-8") {
    // args reaches the shell unquoted, so callers quote their own JSON: "" passes no argument at
    // all and "'{}' extra" passes two. LC_ALL outranks the other locale variables, which makes
    // lang decisive whatever the machine uses. If zdev hangs, timeout ends it and the exit code is
    // 124, so the tests' exit code checks fail instead of blocking.
    return ztest::RunCommand("timeout 60 env LC_ALL=" + lang + " XDG_CONFIG_HOME=" +
                                 ztest::ShellQuote(home_ + "/config") + " XDG_DATA_HOME=" +
                                 ztest::ShellQuote(home_ + "/data") + " ZDEV_CA_BUNDLE=" +
                                 ztest::ShellQuote(tlstest::PkiFile("root.pem")) + " " +
                                 ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " update-check " + args,
                             out);
  }
  // Python's reading of one reply line: its member names in order, then
  // the values asked for.
  static std::string Read(const std::string& reply, const std::string& keys) {
    // The reply travels through a file, which keeps its quotes and backslashes away from the
    // shell. keys is a Python list literal pasted into the script: the reply {"ok":true,"app":"x"}
    // read with "['app']" gives the line ok,app and then the line "x".
    ztest::TempDir dir("reply");
    ztest::WriteFile(dir.File("r.json"), reply);
    std::string out;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. A reply that isn't JSON, or lacks an asked-for key, makes Python exit
    // non-zero and is reported here.
    EXPECT_EQ(ztest::RunPythonCode("import json\no=json.loads(open('" + dir.File("r.json") +
                                       "').read())\nprint(','.join(o))\nprint(' '.join(json.dumps(o[k]) for k in " +
                                       keys + "))",
                                   &out),
              0)
        << out;
    return out;
  }

  // Root of the sandbox; Run maps its config and data folders to the two XDG variables.
  std::string home_;
  tlstest::ServerProcess peer_;
};

// The first line Read prints for a complete reply, newline included, so expected values can be
// appended directly. Python keeps the members in reply order, hence adding, dropping or reordering
// one fails each test that compares against this.
constexpr char kMembers[] =
    "ok,checkedOk,hasUpdate,app,version,currentVersion,currentVer,latestVersion,latestVer,build,latestBuild,"
    "downloadUrl,url,siteUrl,officialUrl,officialUrlZh,officialUrlEn,checkUrl,notes\n";

// The answer comes from the override, so the site.example host needs no server; it appears in
// checkUrl alone. Versions turn into builds as 1.0.0 to 10000 and 1.5 to 10500 (1 * 10000 + 5 *
// 100), and the larger build makes hasUpdate true.
TEST_F(ZDevUpdateCheck, OverrideWithoutArguments) {
  Settings(home_ + "/config", "site.example");
  Override(home_ + "/data/tarvik", "{\"version\":\"v1.5\",\"notes\":\"n\"}");
  std::string out;
  // ASSERT, since reading the output of a failed run would add only a confusing second failure.
  ASSERT_EQ(Run("", &out), 0) << out;
  EXPECT_EQ(Read(out, "['ok','checkedOk','hasUpdate','app','currentVersion','build','latestBuild','checkUrl']"),
            std::string(kMembers) +
                "true true true \"tarvik\" \"1.0.0\" 10000 10500 "
                "\"https://site.example/api/v1/update/check?app=tarvik&version=1.0.0&build=10000\"\n");
  // An English interface sends the check to the application's own site,
  // whatever "lang" says.
  ASSERT_EQ(Run("'{\"lang\":\"zh\"}'", &out, "en_US.UTF-8"), 0) << out;
  // The application name becomes a subdomain of AppSiteDomain: tarvik and apps.example give
  // tarvik.apps.example.
  EXPECT_EQ(Read(out, "['checkUrl','siteUrl']"),
            std::string(kMembers) +
                "\"https://tarvik.apps.example/api/v1/update/check?app=tarvik&version=1.0.0&build=10000\" "
                "\"https://tarvik.apps.example\"\n");
  // A second argument is refused with exit code 2, even though the first is a valid object.
  EXPECT_EQ(Run("'{}' extra", &out), 2);
}

// No override is written, so the reply has to come from the peer over TLS.
TEST_F(ZDevUpdateCheck, RealCheck) {
  Settings(home_ + "/config", Site());
  std::string out;
  // The version is given with a leading "v" but must go out without it, as the request line
  // checked below shows.
  ASSERT_EQ(Run("'{\"app\":\"myapp\",\"version\":\"v1.0.0\"}'", &out), 0) << out;
  // The notes hold a quote, a line break and a control character. Python decodes the reply and
  // json.dumps escapes it again, so the match proves the characters survived and not merely that
  // some escaped text did.
  EXPECT_EQ(Read(out, "['checkedOk','hasUpdate','latestVersion','latestBuild','downloadUrl','notes']"),
            std::string(kMembers) + "true true \"1.2.0\" 10200 \"https://localhost/dl\" \"say \\\"hi\\\"\\nnext\\u0001\"\n");
  // The peer is a separate process whose output may lag behind the reply, so this waits for the
  // request line instead of reading once.
  EXPECT_TRUE(peer_.WaitOutput("REQ GET /api/v1/update/check?app=myapp&version=1.0.0&build=10000 | myapp/1.0.0 |", 5000));
}

// Through the bridge: the answer comes from the check thread (override
// absent), or at once from an override.
TEST_F(ZDevUpdateCheck, BridgeRoad) {
  // The session brings its own home, so settings and overrides go under session.Home() and the
  // fixture's home_ stays out of it. The peer is still the fixture's.
  ztest::BridgeSession session;
  Settings(session.Home() + "/config", Site());
  // This override sits under the config folder, where the test without arguments used the data
  // folder; between them both places are covered.
  Override(session.Home() + "/config/ovr", "{\"version\":\"3.0.0\"}");
  setenv("ZDEV_CA_BUNDLE", tlstest::PkiFile("root.pem").c_str(), 1);
  // setenv may invalidate the pointer getenv returned, so the value is copied first. Afterwards
  // oldLc serves only to tell a variable that was unset from one that was empty.
  const char* oldLc = getenv("LC_ALL");
  const std::string savedLc = oldLc ? oldLc : "";
  setenv("LC_ALL", "zh_CN.UTF-8", 1);
  auto answers = session.Run({R"({"t":"req","id":1,"m":"app.checkUpdate","a":{"app":"myapp"}})",
                              R"({"t":"req","id":2,"m":"app.checkUpdate","a":{"app":"ovr"}})",
                              R"({"t":"req","id":3,"m":"app.checkUpdate"})"});
  // The environment is put back before the first ASSERT, which would otherwise return early and
  // leave the changes to later tests in this process.
  unsetenv("ZDEV_CA_BUNDLE");
  if (oldLc) {
    setenv("LC_ALL", savedLc.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  ASSERT_EQ(answers.size(), 3u);
  // rfind with position 0 can match at the start only, so this is a prefix test: the id and the
  // leading members are pinned, the rest of the reply is left open.
  EXPECT_EQ(answers[0].rfind("{\"t\":\"res\",\"id\":1,\"r\":{\"ok\":true,\"checkedOk\":true,\"hasUpdate\":true,", 0), 0u)
      << answers[0];
  EXPECT_NE(answers[0].find("\"latestVersion\":\"1.2.0\""), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1].rfind("{\"t\":\"res\",\"id\":2,\"r\":{\"ok\":true,\"checkedOk\":true,\"hasUpdate\":true,", 0), 0u)
      << answers[1];
  EXPECT_NE(answers[1].find("\"latestVersion\":\"3.0.0\""), std::string::npos) << answers[1];
  // Without an argument object the defaults go out.
  EXPECT_NE(answers[2].find("\"app\":\"tarvik\""), std::string::npos) << answers[2];
  std::string seen = peer_.Output();
  // Request 1 named no version, yet 1.0.0 and build 10000 went out as defaults. The next check
  // shows the overridden application caused no request to the site.
  EXPECT_NE(seen.find("app=myapp&version=1.0.0&build=10000"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("app=ovr"), std::string::npos) << seen;
}

}  // namespace
