// The settings document: loading rules, writing rules, limits and the atomic
// save (including a crash just before the rename).
#include "ZClasses/Json/JsonDoc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// Gives each test a temporary folder of its own and a path inside it, but not the file itself:
// connections.json exists only once LoadText, a save or the test writes it. Tests push text in
// through LoadText or the setters, then compare Serialize, the stored entries or the bytes on
// disk. TearDown removes the whole folder, including temporary files left by an interrupted save.
class JsonDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ztest::MakeTempDir("jsondoc");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/connections.json";
  }
  void TearDown() override { ztest::RemoveTree(dir_); }

  // Loads text through a fresh document bound to the file.
  bool LoadText(JsonDoc& doc, const std::string& text) {
    // A failed write is recorded but does not stop the helper. Load's own result goes back to the
    // caller, so the same helper serves the accepting and the refusing tests.
    EXPECT_TRUE(ztest::WriteFile(path_, text));
    doc.SetPath(ZString(path_.c_str()));
    return doc.Load();
  }
  // Copies the text within the same expression, so the result does not depend on how long the
  // string returned by Serialize lives.
  std::string Ser(const JsonDoc& doc) { return doc.Serialize().Data(); }

  // Names come in readdir order, which is unspecified, so a caller expecting more than one must
  // accept either order.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(JsonDocTest, LoadAppliesMembersInOrder) {
  struct {
    const char* file;
    const char* serialized;
  } cases[] = {
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"a\":1,\"b\":2,\"a\":null}", "{\"b\":2}"},
      {"{\"a\":1,\"b\":2,\"c\":3,\"b\":null,\"d\":4}", "{\"a\":1,\"c\":3,\"d\":4}"},
      {"{\"n\":3,\"f\":0.1,\"g\":1e16,\"h\":-8999999999999999,\"i\":9e15,\"j\":-1.5e-7}",
       "{\"n\":3,\"f\":0.1,\"g\":10000000000000000,\"h\":-8999999999999999,\"i\":9000000000000000,"
       "\"j\":-1.5e-7}"},
      {"{\"t\":true,\"f\":false,\"arr\":[1, \"x\" ,{}],\"obj\":{ \"k\" : [] }}",
       "{\"t\":true,\"f\":false,\"arr\":[1,\"x\",{}],\"obj\":{\"k\":[]}}"},
      {"{\"s\":\"tab\\there \\\"q\\\" \\u0001 \\u00e9\"}", "{\"s\":\"tab\\there \\\"q\\\" \\u0001 \xc3\xa9\"}"},
      {"\xEF\xBB\xBF{\"bom\":\"kept out\"}", "{\"bom\":\"kept out\"}"},
      {"{\"\":1,\"ok\":2,\"k\\u0000x\":3}", "{\"ok\":2}"},
  };
  for (const auto& c : cases) {
    JsonDoc doc;
    ASSERT_TRUE(LoadText(doc, c.file)) << c.file;
    EXPECT_EQ(c.serialized, Ser(doc)) << c.file;
  }
}

// Two kinds of failure are told apart: a missing or empty file returns false with no error text,
// while content that does not parse, or whose top level is not a single object, reports "parse
// failed".
TEST_F(JsonDocTest, LoadFailures) {
  JsonDoc doc;
  doc.SetPath(ZString((dir_ + "/missing.json").c_str()));
  EXPECT_FALSE(doc.Load());
  EXPECT_EQ(0, doc.LastError().Length());
  EXPECT_FALSE(LoadText(doc, ""));
  EXPECT_EQ(0, doc.LastError().Length());
  for (const char* bad : {"[1,2]", "\"text\"", "{\"a\":}", "{} {}"}) {
    // Loads a good member first, so the zero count below shows that a failed load discards earlier
    // content and not merely that nothing was ever there.
    ASSERT_TRUE(LoadText(doc, "{\"x\":\"y\"}"));
    EXPECT_FALSE(LoadText(doc, bad)) << bad;
    EXPECT_STREQ("parse failed", doc.LastError().Data());
    EXPECT_EQ(0, doc.EntryCount());
    EXPECT_STREQ("{}", doc.Serialize().Data());
  }
  // Still usable: a setter and a save write a new file.
  doc.SetString("lang", ZString("en"));
  // The setter made the document dirty, so an unforced save is enough. It replaces the "{} {}"
  // that the last bad case left on disk.
  ASSERT_TRUE(doc.Save(false));
  EXPECT_EQ("{\"lang\":\"en\"}", ztest::ReadFile(path_));
}

TEST_F(JsonDocTest, SizeLimitIsOneMebibyte) {
  std::string body = "{\"a\":\"x\"}";
  // The body is 9 bytes and the rest is spaces, which JSON allows after the object. Only the size
  // can therefore decide the result.
  std::string exact = body + std::string(JsonDoc::kSizeLimit - body.size(), ' ');
  JsonDoc doc;
  EXPECT_TRUE(LoadText(doc, exact));
  EXPECT_STREQ("x", doc.GetString("a", nullptr).Data());
  // One byte over the limit is refused without an error text, like an empty file, and the member
  // from the previous load is gone.
  EXPECT_FALSE(LoadText(doc, exact + " "));
  EXPECT_EQ(0, doc.LastError().Length());
  EXPECT_EQ(0, doc.EntryCount());
}

// A name may have up to 127 bytes and a document up to 256 names. Both limits report the same "too
// many keys", and a refused setter leaves the count as it was.
TEST_F(JsonDocTest, NamesAndTheEntryLimit) {
  JsonDoc doc;
  std::string name127(127, 'n');
  doc.SetString(name127.c_str(), ZString("v"));
  EXPECT_EQ(1, doc.EntryCount());
  doc.SetString(std::string(128, 'n').c_str(), ZString("v"));
  EXPECT_STREQ("too many keys", doc.LastError().Data());
  EXPECT_EQ(1, doc.EntryCount());
  // Adds k1 to k255, 255 names, to the 127-byte one already present: exactly 256.
  for (int i = 1; i < 256; i++) doc.SetString(("k" + std::to_string(i)).c_str(), ZString("v"));
  EXPECT_EQ(256, doc.EntryCount());
  doc.SetString("k1", ZString("again"));  // an existing name still works
  EXPECT_STREQ("again", doc.GetString("k1", nullptr).Data());
  doc.SetString("k256", ZString("v"));  // the 257th name
  EXPECT_STREQ("too many keys", doc.LastError().Data());
  EXPECT_EQ(256, doc.EntryCount());

  // A file with more names keeps the first 256; later duplicates still apply.
  std::string file = "{";
  // k0 to k255 fill the 256 places, so k256 is the first name dropped. The load still succeeds.
  // The closing k0 arrives after the limit was reached, yet it replaces the number 0 with "last"
  // because its name already has a place.
  for (int i = 0; i < 300; i++) file += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  file += "\"k0\":\"last\"}";
  JsonDoc big;
  ASSERT_TRUE(LoadText(big, file));
  EXPECT_EQ(256, big.EntryCount());
  EXPECT_STREQ("last", big.GetString("k0", nullptr).Data());
  EXPECT_EQ(nullptr, big.FindEntry("k256"));
}

TEST_F(JsonDocTest, StringsAndArrays) {
  JsonDoc doc;
  EXPECT_STREQ("fb", doc.GetString("none", "fb").Data());
  // With no entry and a null fallback the caller still gets a string that is not null.
  EXPECT_FALSE(doc.GetString("none", nullptr).IsNull());
  // Covers a quote, a line break, a default-constructed string and a multi-byte character. The
  // default-constructed one keeps its place, so four values come back.
  ZString values[] = {ZString("a\"b"), ZString("line\nbreak"), ZString(), ZString("中")};
  doc.SetStringArray("names", values, 4);
  ZString back[8];
  ASSERT_EQ(4, doc.GetStringArray("names", back, 8));
  for (int i = 0; i < 4; i++) EXPECT_STREQ(values[i].Data(), back[i].Data());
  // The last argument is the capacity of the output array: extra elements are left out, and a zero
  // capacity or a null array gives 0.
  EXPECT_EQ(2, doc.GetStringArray("names", back, 2));
  EXPECT_EQ(0, doc.GetStringArray("names", back, 0));
  EXPECT_EQ(0, doc.GetStringArray("names", nullptr, 4));
  EXPECT_EQ(0, doc.GetStringArray("missing", back, 4));
  // A null array with a positive count and a negative count are both refused, and no entry is
  // made. Null with count 0 is valid and stores [].
  doc.SetStringArray("bad", nullptr, 1);
  EXPECT_STREQ("invalid string array", doc.LastError().Data());
  doc.SetStringArray("bad", values, -1);
  EXPECT_EQ(nullptr, doc.FindEntry("bad"));
  doc.SetStringArray("empty", nullptr, 0);
  EXPECT_STREQ("[]", doc.FindEntry("empty")->text.Data());

  // Numbers are cut toward zero when stored, so 2.9 becomes 2 and -2.9 becomes -2. The third value
  // is -2^63, the lowest int64, and is still accepted.
  double nums[] = {2.9, -2.9, -9223372036854775808.0, 0};
  doc.SetNumberArray("nums", nums, 4);
  EXPECT_STREQ("[2,-2,-9223372036854775808,0]", doc.FindEntry("nums")->text.Data());
  double got[4];
  ASSERT_EQ(4, doc.GetNumberArray("nums", got, 4));
  EXPECT_EQ(2, got[0]);
  EXPECT_EQ(0, doc.GetNumberArray("names", got, 4));  // strings are skipped
  // 2^63 is one more than the largest int64. The valid 1 in front of each bad value shows that the
  // whole array is checked before the entry changes: the old text stays, with no partial result.
  for (double bad : {9223372036854775808.0, std::nan(""), -1e19}) {
    double one[] = {1, bad};
    doc.SetNumberArray("nums", one, 2);
    EXPECT_STREQ("number outside int64 range", doc.LastError().Data());
    EXPECT_STREQ("[2,-2,-9223372036854775808,0]", doc.FindEntry("nums")->text.Data());
  }
  doc.SetNumberArray("nums", nullptr, 2);
  EXPECT_STREQ("invalid number array", doc.LastError().Data());

  // Mixed arrays from a file: only the requested kind comes back.
  JsonDoc loaded;
  // The null and the nested [3] belong to neither kind, so each getter returns two values packed
  // together without gaps. 2.5 keeps its fraction, since cutting happens in SetNumberArray and not
  // when reading.
  ASSERT_TRUE(LoadText(loaded, "{\"m\":[1,\"a\",null,2.5,\"b\",[3]],\"s\":\"x\"}"));
  ZString s[4];
  ASSERT_EQ(2, loaded.GetStringArray("m", s, 4));
  EXPECT_STREQ("b", s[1].Data());
  double d[4];
  ASSERT_EQ(2, loaded.GetNumberArray("m", d, 4));
  EXPECT_EQ(2.5, d[1]);
  // A plain string is not treated as an array of one.
  EXPECT_EQ(0, loaded.GetStringArray("s", s, 4));
}

TEST_F(JsonDocTest, SaveWritesOnlyWhenChangedAndPythonReadsIt) {
  JsonDoc doc;
  EXPECT_TRUE(doc.Save(false));  // nothing changed: nothing to do
  doc.SetString("x", ZString("y"));
  // The clean document above saved successfully even without a path. Once something has changed,
  // the missing path is an error.
  EXPECT_FALSE(doc.Save(false));
  EXPECT_STREQ("no path", doc.LastError().Data());
  // Binding a path keeps the entries already set: x is in the file saved below.
  doc.SetPath(ZString(path_.c_str()));
  // The explicit length counts eight single bytes and the three bytes of the last character.
  ZString ctl("\x01\x1f\"\\\t\r\n/\xe4\xb8\xad", 11);
  doc.SetString("ctl\x02", ctl);
  ZString arr[] = {ctl};
  doc.SetStringArray("arr", arr, 1);
  ASSERT_TRUE(doc.Save(false));
  EXPECT_FALSE(doc.IsDirty());
  std::string first = ztest::ReadFile(path_);
  EXPECT_EQ(std::string("{\"x\":\"y\",\"ctl\\u0002\":\"\\u0001\\u001f\\\"\\\\\\t\\r\\n/\xe4\xb8\xad\",") +
                "\"arr\":[\"\\u0001\\u001f\\\"\\\\\\t\\r\\n/\xe4\xb8\xad\"]}",
            first);

  std::string out;
  // Python's parser serves as an independent reader. The script compares the decoded value itself,
  // so its output matters as well as its exit code.
  ASSERT_EQ(0, ztest::RunCommand(ztest::Python() +
                                     " -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                                     "print(d[\"ctl\\x02\"]==\"\\x01\\x1f\\\"\\\\\\t\\r\\n/\\u4e2d\")' " +
                                     ztest::ShellQuote(path_),
                                 &out));
  EXPECT_EQ("True\n", out);

  // With the file gone, an unforced save still reports success and creates nothing, because it
  // looks at the dirty flag and not at the disk. Save(true) writes regardless of the flag.
  unlink(path_.c_str());
  EXPECT_TRUE(doc.Save(false));  // no change since: not written again
  EXPECT_NE(0, access(path_.c_str(), F_OK));
  EXPECT_TRUE(doc.Save(true));
  EXPECT_EQ(first, ztest::ReadFile(path_));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  // Only the owner may read or write the saved file.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(std::vector<std::string>{"connections.json"}, Listing());
}

// _exit ends the process without destructors or exit handlers, so nothing can tidy up the
// temporary file. Code 3 differs from the 0 the block would return if the hook never ran.
void CrashBeforeRename(const char*) { _exit(3); }

TEST_F(JsonDocTest, CrashBeforeRenameLeavesTheOldFile) {
  ASSERT_TRUE(ztest::WriteFile(path_, "{\"lang\":\"zh\"}"));
  // The block runs in a child process, so the hook set there does not affect this process or later
  // tests. Files written by the child remain for the checks below.
  EXPECT_EXIT(
      {
        JsonDoc doc;
        doc.SetPath(ZString(path_.c_str()));
        doc.Load();
        doc.SetString("lang", ZString("en"));
        SetAtomicWriteBeforeRenameHook(CrashBeforeRename);
        doc.Save(false);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ("{\"lang\":\"zh\"}", ztest::ReadFile(path_));
  std::vector<std::string> names = Listing();
  ASSERT_EQ(2u, names.size());
  std::string temp = names[0] == "connections.json" ? names[1] : names[0];
  const std::string prefix = "connections.json.tmp-";
  // The temporary file sits in the same folder as its target, named after it with 32 lower-case
  // hex digits appended.
  ASSERT_EQ(prefix.size() + 32, temp.size()) << temp;
  EXPECT_EQ(prefix, temp.substr(0, prefix.size()));
  EXPECT_EQ(std::string::npos, temp.find_first_not_of("0123456789abcdef", prefix.size()));
  // By the time the hook runs the new text is complete in the temporary file. Only the rename is
  // left, so the real name holds either the old or the new text.
  EXPECT_EQ("{\"lang\":\"en\"}", ztest::ReadFile(dir_ + "/" + temp));
}

TEST_F(JsonDocTest, FailedRenameKeepsTheDocumentDirty) {
  // A folder where the file should be: the rename cannot replace it.
  ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
  ASSERT_TRUE(ztest::WriteFile(path_ + "/inside", "x"));
  JsonDoc doc;
  doc.SetPath(ZString(path_.c_str()));
  doc.SetString("a", ZString("b"));
  EXPECT_FALSE(doc.Save(false));
  EXPECT_STREQ("write failed", doc.LastError().Data());
  // The document stays dirty so that a later Save(false) tries again instead of taking the change
  // as stored.
  EXPECT_TRUE(doc.IsDirty());
  EXPECT_EQ(std::vector<std::string>{"connections.json"}, Listing());  // no temporary file left
  // An empty path fails, and so does a path whose parent folders do not exist: they are not
  // created.
  EXPECT_FALSE(WriteFileAtomic(ZString(), ZByteArray("x", 1)));
  EXPECT_FALSE(WriteFileAtomic(ZString((dir_ + "/no/such/folder/f").c_str()), ZByteArray("x", 1)));
}

TEST_F(JsonDocTest, ReadTextFile) {
  // The file has 5 bytes with a NUL in the middle. A limit of 5 accepts it, and the text ends at
  // the NUL with length 2. A limit of 4 gives an empty string, not a shortened one.
  ASSERT_TRUE(ztest::WriteFile(path_, std::string("ab\0cd", 5)));
  ZString t = ReadTextFile(ZString(path_.c_str()), 5);
  EXPECT_EQ(2, t.Length());
  EXPECT_STREQ("ab", t.Data());
  EXPECT_EQ(0, ReadTextFile(ZString(path_.c_str()), 4).Length());
  EXPECT_EQ(0, ReadTextFile(ZString(dir_.c_str()), 100).Length());
  // Empty text is a valid write: it replaces the five bytes with an empty file.
  ASSERT_TRUE(WriteTextFileAtomic(ZString(path_.c_str()), ZString("")));
  EXPECT_EQ("", ztest::ReadFile(path_));
}

// Fake crash reporter and sandbox for the first-path rule.
int g_installs = 0;
// The hooks are plain functions that carry no state of their own, so their answers and records
// live in these globals. An empty g_sandbox stands for no sandbox.
bool g_installed = false;
std::string g_installedName;
std::string g_sandbox;
bool FakeIsInstalled() { return g_installed; }
void FakeInstall(const char* app, const char* sub) {
  g_installs++;
  // Joins both arguments so that one comparison checks the two of them.
  g_installedName = std::string(app) + "|" + sub;
}
ZString FakeSandbox() { return ZString(g_sandbox.c_str()); }

// SetPath installs the reporter once when the file's folder has one of the application names, with
// either kind of slash and even with a doubled separator. Other folders, a bare file name and an
// empty path install nothing.
TEST(JsonDocCrashReporter, InstalledForOurApplicationFolders) {
  static const JsonDocCrashHooks hooks = {FakeIsInstalled, FakeInstall, FakeSandbox};
  SetJsonDocCrashHooks(&hooks);
  struct {
    const char* path;
    const char* installed;  // null: not installed
  } cases[] = {
      {"/home/u/.config/TKDB/connections.json", "TKDB|TKDB"},
      {"C:\\Users\\u\\TarvikData\\\\connections.json", "TarvikData|TarvikData"},
      {"/home/u/.config/Other/connections.json", nullptr},
      {"connections.json", nullptr},
      {"", nullptr},
      {"/tk/connections.json", nullptr},
  };
  for (const auto& c : cases) {
    g_installs = 0;
    g_installedName.clear();
    JsonDoc doc;
    doc.SetPath(ZString(c.path));
    EXPECT_EQ(c.installed ? 1 : 0, g_installs) << c.path;
    if (c.installed) {
      EXPECT_EQ(c.installed, g_installedName);
    }
  }
  g_installs = 0;
  // The same matching path is now refused for one reason at a time: already installed, then inside
  // a sandbox, then no hooks. Each condition is reset before the next, otherwise a check could
  // pass for the wrong reason.
  g_installed = true;
  JsonDoc().SetPath(ZString("/x/TKDB/c.json"));
  g_installed = false;
  g_sandbox = "/tmp/sandbox";
  JsonDoc().SetPath(ZString("/x/TKDB/c.json"));
  EXPECT_EQ(0, g_installs);
  g_sandbox.clear();
  SetJsonDocCrashHooks(nullptr);
  JsonDoc().SetPath(ZString("/x/TKDB/c.json"));
  EXPECT_EQ(0, g_installs);
}

}  // namespace
