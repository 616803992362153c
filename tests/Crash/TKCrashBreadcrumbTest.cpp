/*
 * Checks what the crash reporter records and what it writes to disk. The redaction tests call
 * RedactBreadcrumbText directly on a local buffer. The breadcrumb tests go the whole way:
 * zulvar::Breadcrumb passes an entry through the installed hook into a ring, and the entries are
 * read back from a diagnostic report. The install test prepares a data folder first, because
 * Install picks up the previous report and the crash folder from there. The hook and the data
 * folder override are global, so a test that changes them puts them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "TKCrashTestUtil.h"
#include "ZulvarUI/UIWeb/ZBreadcrumb.h"

using crashtest::BreadcrumbLines;
using crashtest::ReporterFixture;

namespace {

// The buffer starts full of 'X', so the closing zero has to come from RedactBreadcrumbText itself.
// The capacity must not exceed the 512 bytes of the buffer.
std::string Redact(const char* text, uint32_t capacity = 160) {
  char out[512];
  std::memset(out, 'X', sizeof out);
  RedactBreadcrumbText(out, capacity, text);
  return std::string(out);
}

// Raises letters at even positions, so "password" becomes "PaSsWoRd". Other characters, such as
// underscores and quotes, stay.
std::string MixedCase(const std::string& s) {
  std::string out = s;
  for (size_t i = 0; i < out.size(); i += 2)
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
  return out;
}

std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace

TEST(TKCrashRedaction, EverySensitiveWordInEveryLetterCase) {
  const char* words[] = {"mnemonic", "privatekey", "private_key", "passphrase", "password", "secret",
                         "keyhex",   "seed",       "apikey",      "api_key",    "\"key\"",  "token",
                         "pin_code", "pin",        "bearer",      "authorization", "cookie", "accesskey",
                         "access_key", "xprv",     "wif",         "keystore"};
  for (const char* w : words) {
    for (const std::string& form : {std::string(w), Upper(w), MixedCase(w)}) {
      std::string text = "host=db1 " + form + "=hunter2 port=5432";
      // One sensitive word replaces the whole text with the marker; the harmless host and port go
      // with it.
      EXPECT_EQ(kBreadcrumbRedactionMarker, Redact(text.c_str())) << text;
    }
  }
}

TEST(TKCrashRedaction, SubstringsCutsAndPlainText) {
  // Matching is by substring over the whole text, not only what fits.
  EXPECT_EQ(kBreadcrumbRedactionMarker, Redact("mapping"));     // pin
  EXPECT_EQ(kBreadcrumbRedactionMarker, Redact("Tokenizer"));   // token
  EXPECT_EQ(kBreadcrumbRedactionMarker, Redact("seedling"));    // seed
  EXPECT_EQ(kBreadcrumbRedactionMarker, Redact("{\"KEY\":1}"));  // quoted key
  std::string late = std::string(300, 'a') + "Password";
  // The word starts at index 300, well past the 160 bytes that fit, and must still be found.
  EXPECT_EQ(kBreadcrumbRedactionMarker, Redact(late.c_str()));
  // The marker is cut like any text.
  EXPECT_EQ(std::string(kBreadcrumbRedactionMarker).substr(0, 9), Redact("secret", 10));

  EXPECT_EQ("monkey business", Redact("monkey business"));  // key without quotes
  // Line breaks become spaces, which keeps an entry on one line of the report.
  EXPECT_EQ("a b c", Redact("a\rb\nc"));
  EXPECT_EQ("", Redact(nullptr));
  EXPECT_EQ("", Redact(""));
  std::string long_text(300, 'q');
  EXPECT_EQ(std::string(159, 'q'), Redact(long_text.c_str(), 160));
  char untouched[4] = {'Z', 'Z', 'Z', 0};
  // With capacity 0 there is no room even for the closing zero, so nothing may be written.
  RedactBreadcrumbText(untouched, 0, "abc");
  EXPECT_STREQ("ZZZ", untouched);
}

TEST(TKCrashBreadcrumbs, RingKeepsTheLast32InOrderAfterWrapping) {
  ReporterFixture fx;
  // Install recorded #1; 39 more make 40.
  for (int i = 2; i <= 40; i++) {
    std::string name = "step" + std::to_string(i);
    zulvar::Breadcrumb("test", name.c_str(), nullptr);
  }
  std::vector<std::string> lines = BreadcrumbLines(fx.DiagnosticReport());
  ASSERT_EQ(32u, lines.size());
  for (int k = 0; k < 32; k++) {
    // Of 40 entries the ring keeps the last 32, so the oldest left is 40 - 32 + 1 = 9. Numbering
    // goes on across the wrap.
    int number = 9 + k;
    std::string prefix = "  [#" + std::to_string(number) + " +";
    // The text after the plus sign varies between runs, so only the start and the end of each line
    // are compared.
    EXPECT_EQ(0u, lines[k].rfind(prefix, 0)) << lines[k];
    std::string tail = "] [test] step" + std::to_string(number);
    EXPECT_EQ(tail, lines[k].substr(lines[k].size() - tail.size())) << lines[k];
  }
}

TEST(TKCrashBreadcrumbs, FieldsDefaultsAndRedaction) {
  ReporterFixture fx("Demo\nApp");
  // An empty category falls back to "app", while an empty or null name drops the entry. Install
  // plus three kept entries makes the 4 lines expected below.
  zulvar::Breadcrumb("", "no.category", nullptr);
  zulvar::Breadcrumb("bridge", "", "ignored");
  zulvar::Breadcrumb("bridge", nullptr, "ignored");
  zulvar::Breadcrumb("bridge", "db.connSave", "{\"host\":\"h\",\"PASSWORD\":\"p\"}");
  zulvar::Breadcrumb("bridge", "token.refresh", "plain");
  std::string report = fx.DiagnosticReport("checking");
  std::vector<std::string> lines = BreadcrumbLines(report);
  ASSERT_EQ(4u, lines.size()) << report;
  EXPECT_NE(std::string::npos, lines[0].find("] [init] TKCrash::Install: Demo App"));
  EXPECT_NE(std::string::npos, lines[1].find("] [app] no.category"));
  EXPECT_NE(std::string::npos, lines[2].find("] [bridge] db.connSave: {...<sensitive-fields-redacted>...}"));
  // Names are kept as given; only details are screened.
  EXPECT_NE(std::string::npos, lines[3].find("] [bridge] token.refresh: plain"));
  EXPECT_NE(std::string::npos, report.find("App        : Demo App\n"));
  EXPECT_NE(std::string::npos, report.find("Reason     : checking\n"));

  // With the hook removed nothing is recorded.
  zulvar::SetBreadcrumbHook(nullptr);
  zulvar::Breadcrumb("bridge", "after.off", nullptr);
  EXPECT_EQ(std::string::npos, fx.DiagnosticReport().find("after.off"));
  // Puts the hook back, since it outlives this test.
  zulvar::SetBreadcrumbHook(AddBreadcrumb);
}

TEST(TKCrashInstall, NamesPathsAndThePreviousReport) {
  std::string root = ztest::MakeTempDir("tkcrash_install");
  zulvar::SetDataDirOverride(root.c_str());
  std::string data = root + "/TKDB";
  ASSERT_EQ(0, mkdir(data.c_str(), 0700));
  // Created with wider access than wanted and before Install, so the check below shows that
  // Install tightens a folder it did not create.
  ASSERT_EQ(0, mkdir((data + "/crashes").c_str(), 0755));
  ASSERT_TRUE(ztest::WriteFile(data + "/crash_latest.log", "old report\n"));

  TKCrash::Install(std::string(70, 'n').c_str(), "TKDB");
  EXPECT_TRUE(TKCrash::IsInstalled());
  // A name of 70 characters is cut to 63.
  EXPECT_EQ(std::string(63, 'n'), TKCrash::AppName());
  EXPECT_EQ(data + "/crashes", TKCrash::CrashFolder());
  EXPECT_EQ(data + "/crash_latest.log", TKCrash::LatestReportPath());
  EXPECT_EQ(data + "/diagnostic_latest.log", TKCrash::DiagnosticReportPath());
  EXPECT_TRUE(TKCrash::HasPreviousReport());
  EXPECT_STREQ("old report\n", TKCrash::PreviousReportText());
  EXPECT_EQ(data + "/crash_latest.log", TKCrash::PreviousReportPath());
  // An existing crash folder is closed to everyone but its owner.
  struct stat st;
  ASSERT_EQ(0, stat((data + "/crashes").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A previous report past 16383 bytes is not kept; a null name keeps the
  // current one.
  ASSERT_TRUE(ztest::WriteFile(data + "/crash_latest.log", std::string(16384, 'x')));
  // The file is 16384 bytes, one past what is kept. The second Install must also drop the report
  // text loaded by the first.
  TKCrash::Install(nullptr, "TKDB");
  EXPECT_FALSE(TKCrash::HasPreviousReport());
  EXPECT_STREQ("", TKCrash::PreviousReportText());
  EXPECT_EQ(std::string(63, 'n'), TKCrash::AppName());

  // The diagnostic report writes its own file only.
  TKCrash::WriteReport(nullptr, nullptr, true);
  std::string diag = ztest::ReadFile(data + "/diagnostic_latest.log");
  EXPECT_EQ(0u, diag.rfind(std::string(80, '=') + "\nTarvik Crash Diagnostic Report (TKCrash)\n", 0));
  EXPECT_EQ(std::string::npos, diag.find("Reason"));
  EXPECT_EQ(std::string::npos, diag.find("Exception  :"));
  EXPECT_NE(std::string::npos, diag.find("\nStack Trace (Module + RVA):\n  #00 0x"));
  // The closing rule is 80 signs and a line break, 81 characters in all.
  EXPECT_EQ(std::string(80, '=') + "\n", diag.substr(diag.size() - 81));
  ASSERT_EQ(0, stat((data + "/diagnostic_latest.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Neither the latest crash report nor the crash folder may change when a diagnostic report is
  // written.
  EXPECT_EQ(std::string(16384, 'x'), ztest::ReadFile(data + "/crash_latest.log"));
  std::string listing;
  ztest::RunCommand("ls -A " + ztest::ShellQuote(data + "/crashes"), &listing);
  EXPECT_EQ("", listing);

  // The override is cleared before the folder goes, so later code is not pointed at a deleted
  // path.
  zulvar::SetDataDirOverride(nullptr);
  ztest::RemoveTree(root);
}
