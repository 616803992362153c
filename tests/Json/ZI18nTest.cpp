// UI language, dictionary lookups, the page's bundle and the escapers.
#include "ZClasses/Text/ZI18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <string>

#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Json/ZJson.h"

using namespace zulvar;

namespace {

// A dictionary of the tests' own (the application's is tested with the
// application, tests/TKDB): the first pair leads the bundle, "关闭" is last.
const I18nPair kPairs[] = {
    {"你好", "Hello"},
    {"保存", "Save"},
    {"关闭", "Close"},
};
constexpr int kPairCount = static_cast<int>(sizeof kPairs / sizeof kPairs[0]);

// Language setting, detected locale and dictionary are shared by the whole process, so each test
// starts from the three-pair dictionary and a Chinese locale. TearDown resets the locale and the
// setting but leaves the dictionary, which the next SetUp replaces.
class I18n : public ::testing::Test {
 protected:
  void SetUp() override {
    I18nSetDictionary(kPairs, kPairCount);
    SetLocale("zh_CN.UTF-8");
  }
  void TearDown() override {
    unsetenv("LC_ALL");
    // Must follow unsetenv, so that the next detection sees the environment without the test's
    // locale.
    I18nForgetDetectedLanguage();
    I18nSetLanguage(kI18nAuto);
  }
  static void SetLocale(const char* name) {
    setenv("LC_ALL", name, 1);
    // The detected language is remembered. Without this call a new LC_ALL would go unnoticed.
    I18nForgetDetectedLanguage();
  }
};

// The match is exact and case-sensitive. Unknown names and null give 0, the same as "auto".
TEST_F(I18n, ParseLanguage) {
  EXPECT_EQ(1, I18nParseLanguage("zh"));
  EXPECT_EQ(2, I18nParseLanguage("en"));
  EXPECT_EQ(0, I18nParseLanguage("ZH"));
  EXPECT_EQ(0, I18nParseLanguage("zh-CN"));
  EXPECT_EQ(0, I18nParseLanguage("auto"));
  EXPECT_EQ(0, I18nParseLanguage(nullptr));
}

TEST_F(I18n, AutoFollowsTheLocale) {
  I18nSetLanguage(kI18nAuto);
  EXPECT_EQ(kI18nZh, I18nEffectiveLanguage());
  // The keys are themselves the Chinese texts, so Chinese output is the key unchanged.
  EXPECT_STREQ("关闭", I18nTranslate("关闭"));
  I18nSetLanguage(kI18nEn);
  EXPECT_STREQ("Close", I18nTranslate("关闭"));

  SetLocale("de_DE.UTF-8");
  I18nSetLanguage(kI18nAuto);
  EXPECT_EQ(kI18nEn, I18nEffectiveLanguage());
  EXPECT_STREQ("Hello", I18nTranslate("你好"));
  SetLocale("C");  // no locale: English
  EXPECT_EQ(kI18nEn, I18nDetectLanguage());
}

TEST_F(I18n, TranslateEveryPairAndMisses) {
  I18nSetLanguage(kI18nEn);
  for (const I18nPair& p : kPairs) EXPECT_STREQ(p.text, I18nTranslate(p.key)) << p.key;
  const char* missing = "不存在";
  // Compares pointers, not text: a miss hands back the caller's own pointer, and so does an empty
  // key.
  EXPECT_EQ(missing, I18nTranslate(missing));
  EXPECT_EQ(nullptr, I18nTranslate(nullptr));
  const char* empty = "";
  EXPECT_EQ(empty, I18nTranslate(empty));

  // An empty text and a null key; duplicates: the first wins.
  static const I18nPair odd[] = {{"a", ""}, {nullptr, "x"}, {"b", "B1"}, {"b", "B2"}};
  I18nSetDictionary(odd, 4);
  // A pair with an empty text counts as untranslated, so the key is shown instead of a blank.
  EXPECT_STREQ("a", I18nTranslate("a"));
  EXPECT_STREQ("B1", I18nTranslate("b"));
  // A null dictionary is treated as empty despite its count of 3.
  I18nSetDictionary(nullptr, 3);
  EXPECT_STREQ("关闭", I18nTranslate("关闭"));
  // Larger than the index allows: lookups still end.
  static I18nPair many[3000];
  // Static because the dictionary is still in place when the test ends. The key strings are not
  // changed after c_str() is taken, so those pointers stay valid.
  static std::string keys[3000];
  for (int i = 0; i < 3000; i++) {
    keys[i] = "k" + std::to_string(i);
    many[i] = {keys[i].c_str(), "v"};
  }
  I18nSetDictionary(many, 3000);
  EXPECT_STREQ("v", I18nTranslate("k0"));
  // A miss is the critical case for an overfull index, since a search with no match must still
  // come to an end.
  EXPECT_STREQ("zz", I18nTranslate("zz"));
}

TEST_F(I18n, BundleJson) {
  I18nSetLanguage(kI18nZh);
  // "lang" is the setting and "eff" the language in effect. For Chinese the dictionary stays
  // empty, as the page already has the key texts.
  EXPECT_STREQ("{\"lang\":\"zh\",\"eff\":\"zh\",\"dict\":{}}", I18nBundleJson().Data());
  I18nSetLanguage(kI18nAuto);
  EXPECT_STREQ("{\"lang\":\"auto\",\"eff\":\"zh\",\"dict\":{}}", I18nBundleJson().Data());
  I18nSetLanguage(kI18nEn);
  ZString bundle = I18nBundleJson();
  std::string s = bundle.Data();
  // Position 0 means the bundle starts with this text, so the first pair is also written first.
  EXPECT_EQ(0u, s.find("{\"lang\":\"en\",\"eff\":\"en\",\"dict\":{\"你好\":\"Hello\","));
  ZJson tree;
  ASSERT_EQ(0, ZJson::Parse(&tree, bundle.Data()));
  const ZJson* dict = ZJson::Find(&tree, "dict");
  ASSERT_EQ(static_cast<size_t>(kPairCount), ZJson::ObjectSize(dict));
  EXPECT_STREQ("关闭", ZJson::KeyAt(dict, kPairCount - 1));
  EXPECT_STREQ("Close", ZJson::String(ZJson::ValueAt(dict, kPairCount - 1)));
  // dict points into the tree, so the tree is freed only after the last lookup.
  ZJson::Free(&tree);
}

// The one escaper and its options: each caller's form.
TEST(Escapers, OneEscaperWithOptions) {
  struct Case {
    const char* name;
    std::string input;
    bool upperHex;
    bool repairUtf8;
    int64_t maxLength;
    std::string expected;
    bool accepted;
  } cases[] = {
      {"plain", "q\"b\\n\nr\rt\tb\bf\f\x01 中", false, false, 0x7FFFFFFE,
       "q\\\"b\\\\n\\nr\\rt\\tb\\u0008f\\u000c\\u0001 中", true},
      {"script form", "a\"b\\c\td\x01\x1f\x7F\xC3\xA9", true, false, 0x7FFFFFFE,
       "a\\\"b\\\\c\\td\\u0001\\u001F\x7F\xC3\xA9", true},
      {"NUL kept over the length", std::string("a\0b", 3), false, false, 0x7FFFFFFE, "a\\u0000b", true},
      {"ill-formed kept", "a\xFF\xC3", false, false, 0x7FFFFFFE, "a\xFF\xC3", true},
      {"ill-formed repaired", "a\xFF\xC3(\xE4\xB8\xAD\xED\xA0\x80", false, true, 0x7FFFFFFE,
       "a\xEF\xBF\xBD\xEF\xBF\xBD(\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"within the cap", "ab\n", false, false, 4, "ab\\n", true},
      {"over the cap", "ab\n", false, false, 3, "", false},
  };
  for (const Case& c : cases) {
    JsonEscapeOptions options;
    options.upperHex = c.upperHex;
    options.repairUtf8 = c.repairUtf8;
    options.maxLength = c.maxLength;
    // The leading "<" shows that text is appended, and that a refused call leaves the output as it
    // was.
    ZString out("<");
    bool ok = AppendJsonEscaped(&out, c.input.data(), static_cast<int>(c.input.size()), options);
    EXPECT_EQ(ok, c.accepted) << c.name;
    EXPECT_EQ(std::string(out.Data(), out.Length()), (c.accepted ? "<" + c.expected : "<")) << c.name;
  }
  // The C string form stops at the first NUL, whereas JsonEscaped below uses the stored length and
  // keeps the z behind it.
  EXPECT_STREQ("a", JsonEscapedCStr("a\0b").Data());
  EXPECT_STREQ("", JsonEscapedCStr(nullptr).Data());

  ZString src("q\"b\\n\nr\rt\tb\bf\f\x1f\0z", 17);
  ZString esc = JsonEscaped(src);
  EXPECT_EQ(std::string("q\\\"b\\\\n\\nr\\rt\\tb\\u0008f\\u000c\\u001f\\u0000z"), std::string(esc.Data(), esc.Length()));
  EXPECT_EQ(0, JsonEscaped(ZString()).Length());
  EXPECT_STREQ("中文/", JsonEscaped(ZString("中文/")).Data());
}

}  // namespace

namespace {

// Translations, language switches and dictionary swaps from several threads:
// every answer is either the key or its English text, never a torn result.
TEST(I18nConcurrency, ThreadsTranslateWhileTheSettingChanges) {
  // Both dictionaries give "关闭" the same English text, so just two answers are valid whichever one
  // a reader meets. Both are static, so a text pointer obtained before a swap stays valid after
  // it.
  static const I18nPair other[] = {{"关闭", "Close"}, {"最小化", "Minimize"}};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const char* r = I18nTranslate("关闭");
        if (std::strcmp(r, "关闭") != 0 && std::strcmp(r, "Close") != 0) bad++;
        ZString b = I18nBundleJson();
        // The shortest valid bundle, with an empty dictionary, has 34 bytes, so anything below 30
        // is incomplete.
        if (b.Length() < 30) bad++;
      }
    });
  }
  for (int i = 0; i < 2000; i++) {
    I18nSetLanguage(i % 3);
    // Swaps on every hundredth pass, alternating: kPairs at 0, other at 100, kPairs again at 200.
    if (i % 100 == 0) I18nSetDictionary(i % 200 == 0 ? kPairs : other, i % 200 == 0 ? kPairCount : 2);
  }
  stop = true;
  // Joins before the count is read and the shared state is restored, so no reader is still
  // running. This test has no fixture and must restore that state itself.
  for (auto& th : readers) th.join();
  EXPECT_EQ(0, bad.load());
  I18nSetDictionary(kPairs, kPairCount);
  I18nSetLanguage(kI18nAuto);
}

}  // namespace
