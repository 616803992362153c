#include "TKDB/Engine/LsmExecute.h"

#include <new>

#include "TKDB/Engine/EngineBranches.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZMutex.h"
#include "ZClasses/System/ZPath.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZByteArray;
using zulvar::ZLevelDB;
using zulvar::ZLevelDBIterator;
using zulvar::ZLevelDBOptions;
using zulvar::ZString;

namespace {

constexpr uint32_t kKeyCap = 4096;
constexpr int kSummaryBuffer = 128;

ZByteArray BytesOf(const ZString& s) { return ZByteArray(s.Data(), s.Length()); }

bool StartsWith(const ZByteArray& key, const ZString& prefix) {
  if (key.Size() < prefix.Length()) return false;
  for (int i = 0; i < prefix.Length(); i++) {
    if (key.Data()[i] != static_cast<uint8_t>(prefix.Data()[i])) return false;
  }
  return true;
}

void AppendShownCell(ZString& rows, const uint8_t* bytes, int size, uint32_t cap, bool* truncated) {
  ZString shown;
  bool cut = false;
  SafeDisplayText(&shown, reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(size), cap, &cut);
  if (cut) *truncated = true;
  rows.AppendChar('"');
  rows.Append(zulvar::JsonEscapedCStr(shown.Data()));
  rows.AppendChar('"');
}

// A scan that cannot read part of the store fails as a get of a key there
// does: what it would show next may be an older version than the current.
constexpr char kDamagedScan[] = "LevelDB 扫描失败: 数据文件已损坏";
constexpr char kDamagedGet[] = "LevelDB GET 失败: 数据文件已损坏";
constexpr char kHandlesGet[] = "LevelDB GET 失败: 打开的文件数已达上限";
constexpr char kHandlesScan[] = "LevelDB 扫描失败: 打开的文件数已达上限";
constexpr char kFailedCompact[] = "LevelDB Flush + CompactRange 失败";

// The listing: keys from the prefix on (all keys when it is empty), each
// with its value and size, within the row budget. False with an error result
// when the store could not be read whole.
bool KeyListing(ZLevelDB* store, const ZString& prefix, ExecutionResult* result) {
  result->ok = true;
  result->status = "OK";
  result->columns = "[\"key\",\"value\",\"size_bytes\"]";
  result->rows = "[";
  result->rowCount = 0;
  ZLevelDBIterator* it = store->NewIterator();
  if (it) {
    LsmLimitToPrefix(it, reinterpret_cast<const uint8_t*>(prefix.Data()), static_cast<uint32_t>(prefix.Length()));
    if (prefix.IsEmpty()) {
      it->SeekToFirst();
    } else {
      it->Seek(BytesOf(prefix));
    }
    char size[32];
    for (; it->Valid(); it->Next()) {
      const ZByteArray& key = it->Key();
      const ZByteArray& value = it->Value();
      if (!prefix.IsEmpty() && !StartsWith(key, prefix)) break;
      if (!ResultHasRowRoom(result)) break;
      if (result->rowCount > 0) result->rows.AppendChar(',');
      result->rows.AppendChar('[');
      AppendShownCell(result->rows, key.Data(), key.Size(), kKeyCap, &result->truncated);
      result->rows.AppendChar(',');
      AppendShownCell(result->rows, value.Data(), value.Size(), kCellByteCap, &result->truncated);
      zulvar::snprintf(size, sizeof size, ",\"%lld\"]", static_cast<long long>(value.Size()));
      result->rows.AppendCStr(size);
      result->rowCount++;
    }
    if (it->Failed()) {
      SetErrorResult(result, LsmDamagedScanText(*it));
      delete it;
      return false;
    }
    delete it;
  } else {
    SetErrorResult(result, ZString("LevelDB 扫描失败"));
    return false;
  }
  result->rows.AppendChar(']');
  char line[kSummaryBuffer];
  zulvar::snprintf(line, sizeof line,
                   result->truncated ? "LevelDB 扫描返回前 %d 条记录 (已截断)" : "LevelDB 扫描返回 %d 条记录",
                   result->rowCount);
  result->summary = line;
  result->rawOutput = "";
  return true;
}

// A write counts as done once its flush put it in a table. A refused flush
// (no room on the disk, the table list full) leaves it only in the log, from
// which the next open takes it up again; that is not a success, and the
// answer says why. Closes the store on failure.
bool FlushAcknowledged(ZLevelDB* store, const char* what, ExecutionResult* result) {
  if (store->Flush()) return true;
  ZString message(what);
  message.AppendCStr(" 未完成: 已写入日志, 但写入数据文件失败");
  if (!store->LastError().IsEmpty()) {
    message.AppendCStr(" (");
    message.Append(store->LastError());
    message.AppendCStr(")");
  }
  store->Close();
  SetErrorResult(result, message);
  return false;
}

// The write is done, but a merge found a table it cannot read: the user is
// told which one (the store goes on around it).
ZString MergeNotice(const ZString& mergeProblem) {
  if (mergeProblem.IsEmpty()) return ZString("");
  ZString notice("数据文件已损坏, 合并已跳过该文件 (");
  notice.Append(mergeProblem);
  notice.AppendCStr(")");
  return notice;
}

bool Is(const ZString& action, const char* a, const char* b) {
  return action.Compare(a) == 0 || (b && action.Compare(b) == 0);
}

// The actions that change the store: only these may make a new one.
bool ActionWrites(const ZString& action) {
  return Is(action, "put", "set") || Is(action, "del", "delete") || Is(action, "compact", "compact_range");
}

// Runs the action on the open store; closes it before building the result.
bool RunAction(ZLevelDB* store, const EngineRequest& r, ExecutionResult* result) {
  const ZString& a = r.action;
  if (Is(a, "get", nullptr)) {
    ZByteArray value;
    bool found = store->Get(BytesOf(r.statement), &value, nullptr);
    // A table that cannot be read may hold the key: that is damage, never
    // an answer that the key does not exist.
    const bool damaged = !found && store->LastReadFailed();
    const bool lacked = damaged && store->LastReadLackedHandles();
    ZString why = store->LastError();
    store->Close();
    if (damaged) {
      ZString message(lacked ? kHandlesGet : kDamagedGet);
      message.AppendCStr(" (");
      message.Append(why);
      message.AppendCStr(")");
      SetErrorResult(result, message);
      return false;
    }
    if (!found) {
      ZString message;
      ConcatTextString(&message, "Key 不存在: ", r.statement);
      SetErrorResult(result, message);
      return false;
    }
    ZString shown;
    bool cut = false;
    SafeDisplayText(&shown, reinterpret_cast<const char*>(value.Data()), static_cast<uint32_t>(value.Size()),
                    kRawOutputByteCap, &cut);
    SetTwoColumnRow(result, "key", "value", r.statement, shown);
    result->ok = true;
    result->status = "OK";
    result->truncated = cut;
    result->summary = cut ? "LevelDB GET 成功 (已截断)" : "LevelDB GET 成功";
    result->rawOutput = shown;
    value.Wipe();
    return true;
  }
  if (Is(a, "put", "set")) {
    const ZString& key = r.statement;
    if (key.IsEmpty() || !store->PutString(key, r.payload)) {
      ZString message = LsmErrorText(*store, "PUT 失败 (请填写 Key)");
      store->Close();
      SetErrorResult(result, message);
      return false;
    }
    if (!FlushAcknowledged(store, "LevelDB PUT", result)) return false;
    ZString mergeProblem = store->LastMergeError();
    store->Close();
    ZString shown;
    bool cut = false;
    SafeDisplayText(&shown, r.payload.Data(), static_cast<uint32_t>(r.payload.Length()), kRawOutputByteCap, &cut);
    SetTwoColumnRow(result, "key", "value", key, shown);
    result->ok = true;
    result->status = "OK";
    result->truncated = cut;
    result->affectedRows = 1;
    ZString title;
    ConcatTextString(&title, "LevelDB PUT 成功: ", key);
    StringDisplayText(&result->summary, title, 1024, nullptr);
    result->rawOutput = MergeNotice(mergeProblem);
    return true;
  }
  if (Is(a, "del", "delete")) {
    if (!store->DeleteString(r.statement)) {
      ZString message = store->LastError();
      store->Close();
      SetErrorResult(result, message);
      return false;
    }
    if (!FlushAcknowledged(store, "LevelDB DELETE", result)) return false;
    ZString raw(r.statement);
    ZString notice = MergeNotice(store->LastMergeError());
    store->Close();
    if (!notice.IsEmpty()) {
      raw.AppendChar('\n');
      raw.Append(notice);
    }
    SetRawOutputResult(result, ZString("LevelDB DELETE 成功"), raw);
    return true;
  }
  if (Is(a, "compact", "compact_range")) {
    const ZString& begin = r.rawStatement;
    const ZString& end = r.payload;
    // "Done" only when it was: a flush or merge that failed left the tables
    // as they were, which the stats would not tell.
    if (!store->Flush() ||
        !store->CompactRange(begin.IsEmpty() ? nullptr : begin.Data(), begin.Length(),
                             end.IsEmpty() ? nullptr : end.Data(), end.Length())) {
      ZString message(kFailedCompact);
      if (!store->LastError().IsEmpty()) {
        message.AppendCStr(": ");
        message.Append(store->LastError());
      }
      store->Close();
      SetErrorResult(result, message);
      return false;
    }
    ZString stats = LsmStatsText(store);
    store->Close();
    SetRawOutputResult(result, ZString("LevelDB Flush + CompactRange 完成"), stats);
    return true;
  }
  if (Is(a, "stats", "level_stats")) {
    ZString stats = LsmStatsText(store);
    store->Close();
    SetRawOutputResult(result, ZString("LevelDB 运行时多级 SSTable 统计 (leveldb.stats)"), stats);
    return true;
  }
  // The iterator must be gone before the store closes, so the listing runs
  // first and the store closes right after it.
  bool listed = KeyListing(store, r.rawStatement, result);
  store->Close();
  return listed;
}

}  // namespace

ZLevelDBOptions LocalStoreOptions() {
  ZLevelDBOptions o;
  o.writeBufferSize = 0x400000;
  o.level0FileTrigger = 4;
  o.blockCacheSize = 0x800000;
  o.createIfMissing = 1;
  o.errorIfExists = 0;
  o.sync = 0;
  o.compression = 0;
  return o;
}

const char kLsmHandlesLimit[] = "LevelDB 打开的文件数已达上限";

ZString LsmDamagedScanText(const ZLevelDBIterator& it) {
  ZString message(it.LackedHandles() ? kHandlesScan : kDamagedScan);
  if (it.FailedTable() != 0) {
    message.AppendCStr(" (");
    message.Append(it.LackedHandles() ? zulvar::LsmOpenFilesLimitText(it.FailedTable())
                                      : zulvar::LsmUnreadableTableText(it.FailedTable()));
    message.AppendCStr(")");
  }
  return message;
}

void LsmLimitToPrefix(ZLevelDBIterator* it, const uint8_t* prefix, uint32_t len) {
  if (len != 0) it->SetLimit(ZLevelDBIterator::PrefixLimit(prefix, len));
}

ZString LsmOpenFilesLimitMessage() {
  ZString message(kLsmHandlesLimit);
  message.AppendCStr(" (");
  message.AppendCStr(zulvar::kLsmOpenFilesLimit);
  message.AppendCStr(")");
  return message;
}

ZString LsmErrorText(const ZLevelDB& store, const char* fallback) {
  // An open that found no file handle left names the limit, as a read does.
  if (store.LastReadLackedHandles() && store.LastError().Compare(zulvar::kLsmOpenFilesLimit) == 0) {
    return LsmOpenFilesLimitMessage();
  }
  return store.LastError().IsEmpty() ? ZString(fallback) : store.LastError();
}

ZString LsmStatsText(ZLevelDB* store) {
  ZString text;
  if (store->GetProperty(ZString("leveldb.stats"), &text) && !text.IsEmpty()) {
    if (text.At(text.Length() - 1) != '\n') text.AppendChar('\n');
  } else {
    text = "";
  }
  char line[256];
  zulvar::snprintf(line, sizeof line, "SSTables Total: %d (L0=%d, L1=%d, L2=%d, L3=%d, L4=%d, L5=%d, L6=%d)",
                   static_cast<int>(store->NumTables()), store->NumFilesAtLevel(0), store->NumFilesAtLevel(1),
                   store->NumFilesAtLevel(2), store->NumFilesAtLevel(3), store->NumFilesAtLevel(4),
                   store->NumFilesAtLevel(5), store->NumFilesAtLevel(6));
  text.AppendCStr(line);
  return text;
}

bool ExecuteLsmBranch(const EngineRequest& r, ExecutionResult* result) {
  const ZString& dir = r.connection.target;
  const bool usable = !dir.IsEmpty() && !HoldsNulByte(dir);
  LsmStoreTurn turn(dir);
  // A store is made only where nothing is yet, and only by an action that
  // writes: a folder that exists and holds no store (documents, a home
  // folder) is never written into, and a read never creates anything.
  // Checked with the store's turn held, so no request of this process makes
  // the store between the check and the open.
  const bool creates = !usable || !zulvar::PathExists(dir.Data());
  ZString problem;
  if (usable) problem = creates ? LsmFolderProblem(dir) : LsmExistingStoreProblem(dir);
  if (usable && problem.IsEmpty() && creates && !ActionWrites(r.action)) problem = LsmExistingStoreProblem(dir);
  if (!problem.IsEmpty()) {
    SetErrorResult(result, problem);
    return false;
  }
  ZLevelDB* store = new (std::nothrow) ZLevelDB();
  if (!store) {
    SetErrorResult(result, ZString("LevelDB 打开失败"));
    return false;
  }
  ZLevelDBOptions options = LocalStoreOptions();
  options.createIfMissing = creates ? 1 : 0;
  if (dir.IsEmpty() || HoldsNulByte(dir) || !store->Open(dir.Data(), &options)) {
    SetErrorResult(result, LsmErrorText(*store, "LevelDB 打开失败"));
    delete store;
    return false;
  }
  bool ok = RunAction(store, r, result);
  delete store;
  return ok;
}

namespace {

constexpr int kHeldStoreLimit = 32;
constexpr int kStoreWaitSliceMs = 5000;

struct StoreTurns {
  zulvar::ZMutex lock;
  zulvar::ZCondVar changed;
  ZString held[kHeldStoreLimit];  // empty entries are free
};

StoreTurns& TheTurns() {
  static StoreTurns turns;
  static bool bound = [] {
    turns.changed.Init(&turns.lock);
    return true;
  }();
  (void)bound;
  return turns;
}

}  // namespace

LsmStoreTurn::LsmStoreTurn(const ZString& dir) : entry_(-1) {
  StoreTurns& t = TheTurns();
  zulvar::ZMutexLock guard(t.lock);
  for (;;) {
    bool taken = false;
    int free = -1;
    for (int i = 0; i < kHeldStoreLimit; i++) {
      if (t.held[i].IsEmpty()) {
        if (free < 0) free = i;
      } else if (StringEquals(t.held[i], dir)) {
        taken = true;
      }
    }
    if (!taken && free >= 0) {
      t.held[free] = dir;
      entry_ = free;
      return;
    }
    t.changed.Wait(kStoreWaitSliceMs);
  }
}

LsmStoreTurn::~LsmStoreTurn() {
  StoreTurns& t = TheTurns();
  zulvar::ZMutexLock guard(t.lock);
  t.held[entry_] = ZString();
  t.changed.WakeAll();
}

ZString LsmFolderProblem(const ZString& dir) {
  if (!zulvar::PathExists(dir.Data()) || zulvar::IsDirectoryPath(dir.Data())) return ZString("");
  ZString message;
  ConcatTextString(&message, "LevelDB 路径不是目录: ", dir);
  return message;
}

ZString LsmExistingStoreProblem(const ZString& dir) {
  ZString message;
  if (!zulvar::PathExists(dir.Data())) {
    ConcatTextString(&message, "LevelDB 目录不存在: ", dir);
    return message;
  }
  message = LsmFolderProblem(dir);
  if (!message.IsEmpty()) return message;
  // A store has its MANIFEST; one a crash left before it (a log and LOCK,
  // a MANIFEST.tmp, or the empty folder of a kill right after its creation)
  // holds nothing but what a young store holds, and opening recovers it.
  // Any other file means the folder is not a store's.
  bool lacked = false;
  if (!ZLevelDB::IsStoreFolder(dir.Data(), &lacked)) {
    // A folder that could not be listed for lack of file handles may well
    // hold a store: never tell the user it holds none.
    if (lacked) return LsmOpenFilesLimitMessage();
    ConcatTextString(&message, "目录中没有 LevelDB 数据库: ", dir);
    return message;
  }
  return ZString("");
}
