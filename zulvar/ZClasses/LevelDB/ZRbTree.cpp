/*
 * Keeps caller-owned nodes sorted and balanced, so that lookups and changes take a number of steps
 * logarithmic in the node count. Insert and Remove first relink as in a plain binary tree, then a
 * fixup recolours and rotates until the rules hold again: no red node has a red child, and every
 * path down from a node passes equally many black ones. The sentinel's black colour ends the
 * climbing loops, and its parent link is borrowed during a removal.
 */
#include "ZClasses/LevelDB/ZRbTree.h"

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

constexpr int32_t kRed = 1;
constexpr int32_t kBlack = 0;

// Addresses are compared as integers because < on unrelated pointers has no specified result. This
// order applies until Init installs another.
int ComparePointers(const void* a, const void* b) {
  uint64_t x = (uint64_t)(uintptr_t)a;
  uint64_t y = (uint64_t)(uintptr_t)b;
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

ZRbTree::ZRbTree() : root_(&nil_), count_(0), compare_(ComparePointers) { ResetSentinel(); }

void ZRbTree::ResetSentinel() {
  nil_.parent = nil_.left = nil_.right = &nil_;
  nil_.key = nullptr;
  nil_.user = nullptr;
  nil_.color = kBlack;
}

void ZRbTree::Init(ZRbCompare compare) {
  ResetSentinel();
  root_ = &nil_;
  count_ = 0;
  compare_ = compare;
}

void ZRbTree::Drain(void (*release)(ZRbNode* node)) {
  // Each left child is rotated up until the top node has none; the top node
  // then goes, and its right subtree is next. Every node is visited a bounded
  // number of times and read only before it is released.
  ZRbNode* n = root_;
  while (n != &nil_) {
    ZRbNode* l = n->left;
    if (l != &nil_) {
      // Only left and right are kept up here; parent links go stale, which is harmless as the loop
      // never climbs.
      n->left = l->right;
      l->right = n;
      n = l;
    } else {
      ZRbNode* r = n->right;
      release(n);
      n = r;
    }
  }
  root_ = &nil_;
  count_ = 0;
  ResetSentinel();
}

// With near = left, x = 10 whose right child 20 has left child 15 ends as 20 on top, 10 to its
// left and 15 to the right of 10, so the sorted order is kept. The far child must be a real node.
void ZRbTree::Rotate(ZRbNode* x, Side near, Side far) {
  ZRbNode* y = x->*far;
  x->*far = y->*near;
  // The sentinel's parent must stay untouched: RemoveFixup may be standing on the sentinel and
  // climbs through that link.
  if (y->*near != &nil_) (y->*near)->parent = x;
  y->parent = x->parent;
  if (x->parent == &nil_) root_ = y;
  else if (x == x->parent->*near) x->parent->*near = y;
  else x->parent->*far = y;
  y->*near = x;
  x->parent = y;
}

int ZRbTree::Insert(ZRbNode* z) {
  if (z == nullptr || compare_ == nullptr || (uint32_t)count_ == 0xFFFFFFFFu) return -1;
  ZRbNode* parent = &nil_;
  ZRbNode* x = root_;
  int c = 0;
  while (x != &nil_) {
    parent = x;
    c = compare_(z->key, x->key);
    // No link has been written yet, so a duplicate leaves z unchanged too.
    if (c == 0) return -1;
    x = c < 0 ? x->left : x->right;
  }
  z->parent = parent;
  z->left = z->right = &nil_;
  z->color = kRed;
  if (parent == &nil_) root_ = z;
  else if (c < 0) parent->left = z;
  else parent->right = z;
  InsertFixup(z);
  count_++;
  return 0;
}

void ZRbTree::InsertFixup(ZRbNode* z) {
  while (z->parent->color == kRed) {
    ZRbNode* gp = z->parent->parent;
    // near: the side of gp that z's parent hangs on; far: the uncle's side.
    const bool parentLeft = z->parent == gp->left;
    const Side near = parentLeft ? &ZRbNode::left : &ZRbNode::right;
    const Side far = parentLeft ? &ZRbNode::right : &ZRbNode::left;
    ZRbNode* uncle = gp->*far;
    // With a red uncle, gp hands its black down to both children. Now red, it may clash with its
    // own parent, so the check resumes there.
    if (uncle->color == kRed) {
      z->parent->color = kBlack;
      uncle->color = kBlack;
      gp->color = kRed;
      z = gp;
    } else {
      if (z == z->parent->*far) {
        z = z->parent;
        Rotate(z, near, far);
      }
      z->parent->color = kBlack;
      z->parent->parent->color = kRed;
      Rotate(z->parent->parent, far, near);
    }
  }
  root_->color = kBlack;
}

void ZRbTree::Transplant(ZRbNode* u, ZRbNode* v) {
  if (u->parent == &nil_) root_ = v;
  else if (u == u->parent->left) u->parent->left = v;
  else u->parent->right = v;
  v->parent = u->parent;  // may write the sentinel's parent; reset afterwards
}

ZRbNode* ZRbTree::Min(ZRbNode* x) const {
  while (x->left != &nil_) x = x->left;
  return x;
}

ZRbNode* ZRbTree::Remove(ZRbNode* z) {
  if (z == nullptr || z == &nil_ || root_ == &nil_) return nullptr;
  ZRbNode* y = z;
  int32_t yColor = y->color;
  ZRbNode* x;
  if (z->left == &nil_) {
    x = z->right;
    Transplant(z, z->right);
  } else if (z->right == &nil_) {
    x = z->left;
    Transplant(z, z->left);
  } else {
    // The in-order successor takes z's place, links and colour.
    y = Min(z->right);
    // The colour lost is the one at the successor's old place, since z's own colour stays where it
    // was.
    yColor = y->color;
    x = y->right;
    if (y->parent == z) {
      // x may be the sentinel, whose parent must be right before RemoveFixup starts.
      x->parent = y;
    } else {
      Transplant(y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    Transplant(z, y);
    y->left = z->left;
    y->left->parent = y;
    y->color = z->color;
  }
  if (yColor == kBlack) RemoveFixup(x);
  ResetSentinel();
  count_--;
  // Next cannot start from a removed node, so an iterating caller takes Next before Remove.
  z->parent = z->left = z->right = nullptr;
  return z;
}

// Paths through x are one black short; the loop repairs this at the sibling or passes it up to the
// parent.
void ZRbTree::RemoveFixup(ZRbNode* x) {
  while (x != root_ && x->color == kBlack) {
    // near: x's side of its parent; far: the sibling's side.
    const bool xLeft = x == x->parent->left;
    const Side near = xLeft ? &ZRbNode::left : &ZRbNode::right;
    const Side far = xLeft ? &ZRbNode::right : &ZRbNode::left;
    ZRbNode* w = x->parent->*far;
    if (w->color == kRed) {
      w->color = kBlack;
      x->parent->color = kRed;
      Rotate(x->parent, near, far);
      w = x->parent->*far;
    }
    if ((w->*near)->color == kBlack && (w->*far)->color == kBlack) {
      w->color = kRed;
      x = x->parent;
    } else {
      // The rotation about the parent needs a red far child to repaint black, so a red near child
      // is moved there first.
      if ((w->*far)->color == kBlack) {
        (w->*near)->color = kBlack;
        w->color = kRed;
        Rotate(w, far, near);
        w = x->parent->*far;
      }
      w->color = x->parent->color;
      x->parent->color = kBlack;
      (w->*far)->color = kBlack;
      Rotate(x->parent, near, far);
      x = root_;
    }
  }
  x->color = kBlack;
}

ZRbNode* ZRbTree::First() const {
  if (root_ == &nil_) return nullptr;
  return Min(root_);
}

ZRbNode* ZRbTree::Last() const {
  if (root_ == &nil_) return nullptr;
  ZRbNode* x = root_;
  while (x->right != &nil_) x = x->right;
  return x;
}

ZRbNode* ZRbTree::Next(ZRbNode* x) const {
  if (x == nullptr || x == &nil_) return nullptr;
  if (x->right != &nil_) return Min(x->right);
  ZRbNode* p = x->parent;
  while (p != &nil_ && x == p->right) {
    x = p;
    p = p->parent;
  }
  return p == &nil_ ? nullptr : p;
}

ZRbNode* ZRbTree::LowerBound(const void* key) const {
  ZRbNode* best = nullptr;
  ZRbNode* x = root_;
  while (x != &nil_) {
    // The stored key is the first argument here, while Insert passes the new key first; the
    // callback must order both ways consistently.
    if (compare_(x->key, key) >= 0) {
      best = x;
      x = x->left;
    } else {
      x = x->right;
    }
  }
  return best;
}

void ZRbTree::Destroy() {
  // Post-order without recursion: free children before parents.
  ZRbNode* x = root_;
  while (x != &nil_) {
    if (x->left != &nil_) {
      x = x->left;
    } else if (x->right != &nil_) {
      x = x->right;
    } else {
      ZRbNode* p = x->parent;
      if (p != &nil_) {
        // Clearing the parent's link lets the walk see the parent as a leaf once both children are
        // gone.
        if (p->left == x) p->left = &nil_;
        else p->right = &nil_;
      }
      ZFree(x);
      x = p;
    }
  }
  Init(compare_);
}

}  // namespace zulvar
