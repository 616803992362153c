#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Registry/DbRegistry.h"

TEST(Registry, CountsAndBounds) {
  EXPECT_EQ(DbCategoryCount(), 12);
  EXPECT_EQ(DbTypeCount(), 53);
  EXPECT_EQ(DbTypeAt(53), nullptr);
  EXPECT_EQ(DbTypeAt(-1), nullptr);
  EXPECT_EQ(DbCategoryAt(12), nullptr);
  EXPECT_STREQ(DbCategoryAt(0)->key, "RDBMS");
  EXPECT_STREQ(DbTypeAt(52)->key, "object_storage");
}

TEST(Registry, FindsExactKeysOnly) {
  EXPECT_EQ(FindDbType("mysql"), DbTypeAt(0));
  EXPECT_EQ(FindDbType("MySQL"), nullptr);
  EXPECT_EQ(FindDbType(" mysql"), nullptr);
  EXPECT_EQ(FindDbType(""), nullptr);
  EXPECT_EQ(FindDbType(nullptr), nullptr);
  EXPECT_STREQ(FindDbType("redis_cluster")->defaultAction, "get");
}

TEST(Registry, EveryTypeIsConsistent) {
  std::set<std::string> keys, categories;
  for (int i = 0; i < DbCategoryCount(); i++) categories.insert(DbCategoryAt(i)->key);
  for (int i = 0; i < DbTypeCount(); i++) {
    const DbType* t = DbTypeAt(i);
    EXPECT_TRUE(keys.insert(t->key).second) << t->key;
    EXPECT_TRUE(categories.count(t->categoryKey)) << t->key;
    EXPECT_EQ(std::strchr(t->actionsCsv, ' '), nullptr) << t->key;
    std::set<std::string> actions;
    std::stringstream ss(t->actionsCsv);
    for (std::string a; std::getline(ss, a, ',');) actions.insert(a);
    EXPECT_TRUE(actions.count(t->defaultAction)) << t->key;
    const bool local = std::strcmp(t->key, "sqlite") == 0 || std::strcmp(t->key, "leveldb") == 0;
    EXPECT_EQ(t->defaultPort == 0, local) << t->key;
    EXPECT_STREQ(DbTypeDefaultHost(*t), local ? "local" : "127.0.0.1") << t->key;
  }
}

// A type key resolves in one look-up to its registry row and the branches
// paired with it; an unknown key to neither; a key with bytes after a NUL to
// the row its text names but no branch.
TEST(Registry, TypeKeysResolveToTheirRowAndBranches) {
  for (int i = 0; i < DbTypeCount(); i++) {
    const DbType* t = DbTypeAt(i);
    EngineEntry e = FindEngineEntry(zulvar::ZString(t->key));
    EXPECT_EQ(e.type, t) << t->key;
    EXPECT_EQ(e.branch, FindEngineBranch(zulvar::ZString(t->key))) << t->key;
  }
  EngineEntry unknown = FindEngineEntry(zulvar::ZString("nosuch"));
  EXPECT_EQ(unknown.type, nullptr);
  EXPECT_EQ(unknown.branch, nullptr);
  EngineEntry cut = FindEngineEntry(zulvar::ZString("sqlite\0x", 8));
  EXPECT_EQ(cut.type, FindDbType("sqlite"));
  EXPECT_EQ(cut.branch, nullptr);
}
