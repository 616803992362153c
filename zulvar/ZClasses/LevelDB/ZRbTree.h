// Intrusive red-black tree with a compare callback. Nodes live inside the
// caller's records (the memtable's MemEntry); the tree never allocates.
// A sentinel node stands for every missing child and for the root's parent.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZRbNode {
  ZRbNode* parent;
  ZRbNode* left;
  ZRbNode* right;
  const void* key;  // handed to the compare callback
  void* user;       // the record that owns the node
  int32_t color;    // 1 red, 0 black
};

// Negative when a sorts before b, 0 when equal, positive after.
typedef int (*ZRbCompare)(const void* a, const void* b);

class ZRbTree {
 public:
  ZRbTree();
  ~ZRbTree() = default;
  ZRbTree(const ZRbTree&) = delete;
  ZRbTree& operator=(const ZRbTree&) = delete;

  // Empties the tree (nodes are not touched) and installs the callback.
  void Init(ZRbCompare compare);
  // 0 on success; -1 for a null node, no callback, a full count, or a node
  // that compares equal to one already in the tree (the tree is unchanged).
  int Insert(ZRbNode* node);
  // Unlinks the node; null for a null node, the sentinel or an empty tree.
  ZRbNode* Remove(ZRbNode* node);
  ZRbNode* First() const;
  ZRbNode* Last() const;
  ZRbNode* Next(ZRbNode* node) const;
  // The leftmost node whose key does not sort before key, or null.
  ZRbNode* LowerBound(const void* key) const;
  // Empties the tree in one pass without rebalancing, handing every node to
  // release (which may free the record that holds it).
  void Drain(void (*release)(ZRbNode* node));
  // Frees nodes still linked with ZFree (valid only for nodes that begin
  // their own allocation) and empties the tree. The engine unlinks and frees
  // its entries first, so for it this only empties the tree.
  void Destroy();

  int32_t Count() const { return count_; }
  bool Empty() const { return root_ == &nil_; }

 private:
  // One of a node's child links, &ZRbNode::left or &ZRbNode::right: each
  // balancing case and its mirror image are one code with the sides swapped.
  using Side = ZRbNode* ZRbNode::*;
  // x's child on side far takes x's place and x becomes that child's child on
  // side near (near = left: a left rotation).
  void Rotate(ZRbNode* x, Side near, Side far);
  void InsertFixup(ZRbNode* z);
  void RemoveFixup(ZRbNode* x);
  void Transplant(ZRbNode* u, ZRbNode* v);
  ZRbNode* Min(ZRbNode* x) const;
  void ResetSentinel();

  ZRbNode nil_;
  ZRbNode* root_;
  int32_t count_;
  ZRbCompare compare_;
};

}  // namespace zulvar
