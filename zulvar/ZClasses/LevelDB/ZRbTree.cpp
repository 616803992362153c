#include "ZClasses/LevelDB/ZRbTree.h"

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

constexpr int32_t kRed = 1;
constexpr int32_t kBlack = 0;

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

void ZRbTree::RotateLeft(ZRbNode* x) {
  ZRbNode* y = x->right;
  x->right = y->left;
  if (y->left != &nil_) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == &nil_) root_ = y;
  else if (x == x->parent->left) x->parent->left = y;
  else x->parent->right = y;
  y->left = x;
  x->parent = y;
}

void ZRbTree::RotateRight(ZRbNode* x) {
  ZRbNode* y = x->left;
  x->left = y->right;
  if (y->right != &nil_) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == &nil_) root_ = y;
  else if (x == x->parent->right) x->parent->right = y;
  else x->parent->left = y;
  y->right = x;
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
    if (z->parent == gp->left) {
      ZRbNode* uncle = gp->right;
      if (uncle->color == kRed) {
        z->parent->color = kBlack;
        uncle->color = kBlack;
        gp->color = kRed;
        z = gp;
      } else {
        if (z == z->parent->right) {
          z = z->parent;
          RotateLeft(z);
        }
        z->parent->color = kBlack;
        z->parent->parent->color = kRed;
        RotateRight(z->parent->parent);
      }
    } else {
      ZRbNode* uncle = gp->left;
      if (uncle->color == kRed) {
        z->parent->color = kBlack;
        uncle->color = kBlack;
        gp->color = kRed;
        z = gp;
      } else {
        if (z == z->parent->left) {
          z = z->parent;
          RotateRight(z);
        }
        z->parent->color = kBlack;
        z->parent->parent->color = kRed;
        RotateLeft(z->parent->parent);
      }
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
    yColor = y->color;
    x = y->right;
    if (y->parent == z) {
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
  z->parent = z->left = z->right = nullptr;
  return z;
}

void ZRbTree::RemoveFixup(ZRbNode* x) {
  while (x != root_ && x->color == kBlack) {
    if (x == x->parent->left) {
      ZRbNode* w = x->parent->right;
      if (w->color == kRed) {
        w->color = kBlack;
        x->parent->color = kRed;
        RotateLeft(x->parent);
        w = x->parent->right;
      }
      if (w->left->color == kBlack && w->right->color == kBlack) {
        w->color = kRed;
        x = x->parent;
      } else {
        if (w->right->color == kBlack) {
          w->left->color = kBlack;
          w->color = kRed;
          RotateRight(w);
          w = x->parent->right;
        }
        w->color = x->parent->color;
        x->parent->color = kBlack;
        w->right->color = kBlack;
        RotateLeft(x->parent);
        x = root_;
      }
    } else {
      ZRbNode* w = x->parent->left;
      if (w->color == kRed) {
        w->color = kBlack;
        x->parent->color = kRed;
        RotateRight(x->parent);
        w = x->parent->left;
      }
      if (w->right->color == kBlack && w->left->color == kBlack) {
        w->color = kRed;
        x = x->parent;
      } else {
        if (w->left->color == kBlack) {
          w->right->color = kBlack;
          w->color = kRed;
          RotateLeft(w);
          w = x->parent->left;
        }
        w->color = x->parent->color;
        x->parent->color = kBlack;
        w->left->color = kBlack;
        RotateRight(x->parent);
        x = root_;
      }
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
