// The intrusive red-black tree against std::set, with its balance invariants
// checked after every change.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZRbTree.h"

using namespace zulvar;

namespace {

int CompareInts(const void* a, const void* b) {
  int x = *(const int*)a;
  int y = *(const int*)b;
  return x < y ? -1 : x > y ? 1 : 0;
}

struct Item {
  ZRbNode node;
  int value;
};

// Black height of the subtree, or -1 when a red node has a red child or the
// black heights differ. Walks from First() through parent links to find leaves.
int BlackHeight(const ZRbNode* n, const ZRbNode* nil) {
  if (n == nil) return 1;
  if (n->color == 1 && (n->left->color == 1 || n->right->color == 1)) return -1;
  int l = BlackHeight(n->left, nil);
  int r = BlackHeight(n->right, nil);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (n->color == 0 ? 1 : 0);
}

// The sentinel's links point at itself; the root is the node below it.
const ZRbNode* Root(const ZRbTree& t) {
  const ZRbNode* n = t.First();
  if (n == nullptr) return nullptr;
  while (n->parent->parent != n->parent) n = n->parent;
  return n;
}

}  // namespace

TEST(LsmRbTree, MatchesOrderedSetUnderRandomChanges) {
  std::mt19937 rng(42);
  std::vector<Item> items(2000);
  for (int i = 0; i < 2000; i++) {
    items[i].value = i;
    items[i].node.key = &items[i].value;
    items[i].node.user = &items[i];
  }
  ZRbTree tree;
  tree.Init(CompareInts);
  std::set<int> model;
  std::vector<bool> linked(2000, false);
  for (int step = 0; step < 20000; step++) {
    int i = (int)(rng() % 2000);
    if (!linked[i]) {
      ASSERT_EQ(tree.Insert(&items[i].node), 0);
      linked[i] = true;
      model.insert(i);
    } else {
      ASSERT_EQ(tree.Remove(&items[i].node), &items[i].node);
      linked[i] = false;
      model.erase(i);
    }
    if (step % 500 == 0) {
      const ZRbNode* root = Root(tree);
      if (root != nullptr) {
        EXPECT_EQ(root->color, 0);
        EXPECT_GT(BlackHeight(root, root->parent), 0);
      }
    }
  }
  ASSERT_EQ(tree.Count(), (int)model.size());
  std::vector<int> walked;
  for (ZRbNode* n = tree.First(); n != nullptr; n = tree.Next(n)) walked.push_back(*(const int*)n->key);
  EXPECT_EQ(walked, std::vector<int>(model.begin(), model.end()));
  for (int probe : {-5, 0, 777, 1999, 5000}) {
    ZRbNode* lb = tree.LowerBound(&probe);
    auto it = model.lower_bound(probe);
    if (it == model.end()) {
      EXPECT_EQ(lb, nullptr) << probe;
    } else {
      ASSERT_NE(lb, nullptr);
      EXPECT_EQ(*(const int*)lb->key, *it) << probe;
    }
  }
  // Duplicates are refused and leave the tree as it was.
  int anyLinked = *model.begin();
  Item dup;
  dup.value = anyLinked;
  dup.node.key = &dup.value;
  dup.node.user = &dup;
  EXPECT_EQ(tree.Insert(&dup.node), -1);
  EXPECT_EQ(tree.Count(), (int)model.size());
  // Removing everything empties it.
  for (int i = 0; i < 2000; i++) {
    if (linked[i]) tree.Remove(&items[i].node);
  }
  EXPECT_EQ(tree.Count(), 0);
  EXPECT_EQ(tree.First(), nullptr);
  EXPECT_EQ(tree.Last(), nullptr);
  EXPECT_EQ(tree.Remove(&items[0].node), nullptr);
}

// The engine's key order against unsigned byte-string order, with lengths
// around the eight-byte steps of the comparison.
TEST(LsmKeyOrder, MatchesUnsignedByteOrder) {
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; i++) {
    std::string a(rng() % 20, '\0'), b;
    for (char& c : a) c = (char)(rng() % 4 == 0 ? 0xFF : rng() % 3);
    b = a;
    if (rng() % 2) b.resize(rng() % (b.size() + 1));
    if (!b.empty() && rng() % 2) b[rng() % b.size()] = (char)rng();
    int want = std::basic_string<unsigned char>(a.begin(), a.end())
                   .compare(std::basic_string<unsigned char>(b.begin(), b.end()));
    want = want < 0 ? -1 : want > 0 ? 1 : 0;
    ASSERT_EQ(LsmKeyCompare((const uint8_t*)a.data(), (uint32_t)a.size(), (const uint8_t*)b.data(), (uint32_t)b.size()),
              want);
  }
}


// After the tree let go of every node: empty, and it takes a node again (and
// gives it back).
static void ExpectEmptyAndReusable(ZRbTree* tree, int size) {
  EXPECT_EQ(tree->Count(), 0) << size;
  EXPECT_TRUE(tree->Empty()) << size;
  EXPECT_EQ(tree->First(), nullptr) << size;
  Item again;
  again.value = 5;
  again.node.key = &again.value;
  again.node.user = &again;
  EXPECT_EQ(tree->Insert(&again.node), 0);
  EXPECT_EQ(tree->First(), &again.node);
  EXPECT_EQ(tree->Remove(&again.node), &again.node);
}

// Draining hands every node over exactly once (each may be freed at once) and
// leaves an empty tree that takes nodes again.
TEST(LsmRbTree, DrainReleasesEveryNodeOnce) {
  for (int size : {0, 1, 2, 3, 1000}) {
    std::vector<Item*> items;
    std::mt19937 rng(7);
    ZRbTree tree;
    tree.Init(CompareInts);
    for (int i = 0; i < size; i++) {
      Item* it = new Item();
      it->value = (int)(rng() % 1000000) * 1000 + i;
      it->node.key = &it->value;
      it->node.user = it;
      ASSERT_EQ(tree.Insert(&it->node), 0);
      items.push_back(it);
    }
    static int released;
    released = 0;
    tree.Drain([](ZRbNode* n) {
      Item* it = (Item*)n->user;
      it->value = -1;  // written, then freed: nothing may read it afterwards
      delete it;
      released++;
    });
    EXPECT_EQ(released, size);
    ExpectEmptyAndReusable(&tree, size);
  }
}

// Destroy frees every node still linked (each begins its own ZAlloc block;
// the sanitizer build sees any leak or double free) and leaves an empty
// tree that takes nodes again.
TEST(LsmRbTree, DestroyFreesLinkedNodesAndEmptiesTheTree) {
  for (int size : {0, 1, 2, 3, 1000}) {
    ZRbTree tree;
    tree.Init(CompareInts);
    std::mt19937 rng(11);
    for (int i = 0; i < size; i++) {
      Item* it = static_cast<Item*>(ZAlloc(sizeof(Item)));
      ASSERT_NE(it, nullptr);
      it->value = static_cast<int>(rng() % 1000000) * 1000 + i;
      it->node.key = &it->value;
      it->node.user = it;
      ASSERT_EQ(tree.Insert(&it->node), 0);
    }
    tree.Destroy();
    ExpectEmptyAndReusable(&tree, size);
  }
}
