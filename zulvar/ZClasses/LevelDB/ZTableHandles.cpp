#include "ZClasses/LevelDB/ZTableHandles.h"

#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZSSTable.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

namespace {

// Guards every table's handle, pins and place in the use order, and the
// list below: the tables whose handle is open, most recently used first.
ZMutex g_lock;
ZSSTable* g_newest = nullptr;
ZSSTable* g_oldest = nullptr;
uint32_t g_open = 0;
uint32_t g_capacityForTest = 0;

void Unlink(ZSSTable* t) {
  if (t->usePrev != nullptr) t->usePrev->useNext = t->useNext;
  else g_newest = t->useNext;
  if (t->useNext != nullptr) t->useNext->usePrev = t->usePrev;
  else g_oldest = t->usePrev;
  t->usePrev = t->useNext = nullptr;
}

void LinkNewest(ZSSTable* t) {
  t->usePrev = nullptr;
  t->useNext = g_newest;
  if (g_newest != nullptr) g_newest->usePrev = t;
  g_newest = t;
  if (g_oldest == nullptr) g_oldest = t;
}

void CloseHandle(ZSSTable* t) {
  CloseFileHandle(t->handle);
  t->handle = -1;
  Unlink(t);
  g_open--;
}

// Closes the least recently used handle that no pin holds; false when every
// open handle is pinned.
bool CloseOldestUnpinned() {
  for (ZSSTable* t = g_oldest; t != nullptr; t = t->usePrev) {
    if (t->pins == 0) {
      CloseHandle(t);
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t ZTableHandles::Capacity() {
  if (g_capacityForTest != 0) return g_capacityForTest;
  int64_t limit = OpenFileLimit();
  if (limit < 0) return kMaxOpen;
  int64_t half = limit / 2;
  if (half < (int64_t)kMinOpen) return kMinOpen;
  return half > (int64_t)kMaxOpen ? kMaxOpen : (uint32_t)half;
}

int32_t ZTableHandles::Pin(ZSSTable* t, bool* lacked) {
  *lacked = false;
  ZMutexLock guard(g_lock);
  if (t->handle != -1) {
    Unlink(t);
    LinkNewest(t);
    t->pins++;
    return t->handle;
  }
  if (t->path == nullptr) return -1;
  const uint32_t capacity = Capacity();
  while (g_open >= capacity && CloseOldestUnpinned()) {
  }
  int32_t h = OpenFilePath(t->path, kFileRead);
  while (h == -1 && LastOpenLackedHandles()) {
    if (!CloseOldestUnpinned()) {
      *lacked = true;
      return -1;
    }
    h = OpenFilePath(t->path, kFileRead);
  }
  if (h == -1) return -1;
  t->handle = h;
  g_open++;
  LinkNewest(t);
  t->pins++;
  return h;
}

void ZTableHandles::Unpin(ZSSTable* t) {
  ZMutexLock guard(g_lock);
  if (t->pins > 0) t->pins--;
}

void ZTableHandles::Forget(ZSSTable* t) {
  ZMutexLock guard(g_lock);
  if (t->handle != -1) CloseHandle(t);
}

namespace {

// Closes one idle table handle for an open that lacked handles; false when
// the open did not lack them or no idle handle is left.
bool RoomForAnotherOpen() {
  if (!LastOpenLackedHandles()) return false;
  ZMutexLock guard(g_lock);
  return CloseOldestUnpinned();
}

}  // namespace

int32_t ZTableHandles::OpenFile(const char* path, int flags) {
  int32_t h = OpenFilePath(path, flags);
  while (h == -1 && RoomForAnotherOpen()) h = OpenFilePath(path, flags);
  return h;
}

void* ZTableHandles::OpenListing(const char* dir) {
  void* listing = OpenDirListing(dir);
  while (listing == nullptr && RoomForAnotherOpen()) listing = OpenDirListing(dir);
  return listing;
}

uint32_t ZTableHandles::OpenCount() {
  ZMutexLock guard(g_lock);
  return g_open;
}

void ZTableHandles::SetCapacityForTest(uint32_t capacity) {
  ZMutexLock guard(g_lock);
  g_capacityForTest = capacity;
}

ZTablePin::ZTablePin(ZSSTable* t) : table_(t), lacked_(false), handle_(-1) {
  handle_ = ZTableHandles::Pin(t, &lacked_);
}

ZTablePin::~ZTablePin() {
  if (handle_ != -1) ZTableHandles::Unpin(table_);
}

}  // namespace zulvar
