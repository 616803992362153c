// Store properties and the statistics report. Names and texts are read by the
// application and by scripts, so they never change.
#include <cstring>

#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"

namespace zulvar {

namespace {

// Answers property queries by exact name with a text value. GetProperty holds the store lock for
// the whole call, copies the block cache's counters once, then tries the fixed names, the
// per-level form, the table size total and the full report, in that order. AppendStats and the
// memtable sums take no lock themselves and rely on the one GetProperty holds. The report and the
// single properties read the same members but spell their names differently.
constexpr char kLevelPrefix[] = "leveldb.level-";
constexpr char kLevelSuffix[] = "-files";
// Stops the parsed number from growing, so a long digit run cannot overflow. With 12345678, v
// reaches 1234567, which is over the limit, and the 8 is dropped.
constexpr uint32_t kLevelValueLimit = 1000000;
constexpr uint32_t kStatsLevels = 8;

ZString Decimal(uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes also leave room for the terminator.
  char buf[24];
  int n = LsmFormatDecimal(buf, v, 1);
  return ZString(buf, n);
}

void AppendLine(ZString* out, const char* name, uint64_t v) {
  char buf[24];
  LsmFormatDecimal(buf, v, 1);
  out->AppendCStr(name);
  out->AppendChar('=');
  out->AppendCStr(buf);
  out->AppendChar('\n');
}

// "leveldb.level-" digits "-files": the level, or -1 when the name is not of
// that form. Digits beyond the limit are consumed and ignored.
int64_t ParseLevelName(const char* name, int len) {
  // sizeof counts the literal's terminator, hence the minus one: p starts at 14, the first
  // character after the prefix.
  int p = (int)sizeof(kLevelPrefix) - 1;
  if (len <= p || std::memcmp(name, kLevelPrefix, (size_t)p) != 0) return -1;
  // At least one digit is required; without this "leveldb.level--files" would pass as level 0.
  if (name[p] < '0' || name[p] > '9') return -1;
  uint64_t v = 0;
  while (p < len && name[p] >= '0' && name[p] <= '9') {
    if (v <= kLevelValueLimit) v = v * 10 + (uint64_t)(name[p] - '0');
    p++;
  }
  // The rest must be the suffix and nothing more, so "leveldb.level-0-files2" is refused.
  if (len - p != (int)sizeof(kLevelSuffix) - 1 || std::memcmp(name + p, kLevelSuffix, sizeof(kLevelSuffix) - 1) != 0) {
    return -1;
  }
  return (int64_t)v;
}

}  // namespace

// Both memtables count: what is in no table yet.
uint64_t ZLevelDB::MemtableEntries() const { return mem_->count + (imm_ != nullptr ? imm_->count : 0); }
uint64_t ZLevelDB::MemtableBytes() const { return mem_->bytes + (imm_ != nullptr ? imm_->bytes : 0); }

void ZLevelDB::AppendStats(ZString* out, const ZBlockCache::Stats& cs) {
  uint32_t tableCount = tables_ ? tables_->count : 0;
  AppendLine(out, "memtable.entries", MemtableEntries());
  AppendLine(out, "memtable.bytes", MemtableBytes());
  AppendLine(out, "sstable.count", tableCount);
  // Tables at level 8 or above get no line here but are still part of sstable.count.
  for (uint32_t level = 0; level < kStatsLevels; level++) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < tableCount; i++) {
      if (tables_->items[i]->level == level) n++;
    }
    if (n == 0) continue;
    char name[32] = "sstable.L";
    // Writes over the terminator at index 9, just behind "sstable.L"; level 3 ends as
    // "sstable.L3_files".
    LsmFormatDecimal(name + 9, level, 1);
    std::strcat(name, "_files");
    AppendLine(out, name, n);
  }
  AppendLine(out, "last_seq", lastSequence_);
  AppendLine(out, "flushes", flushes_);
  AppendLine(out, "compactions", compactions_);
  AppendLine(out, "bytes_flushed", bytesFlushed_);
  AppendLine(out, "bytes_compacted", bytesCompacted_);
  AppendLine(out, "snapshots_held", snapshotCount_);
  AppendLine(out, "gets", gets_);
  AppendLine(out, "puts", puts_);
  AppendLine(out, "deletes", deletes_);
  AppendLine(out, "write_batches", writeBatches_);
  AppendLine(out, "iterators_created", iteratorsCreated_);
  if (cache_ != nullptr) {
    AppendLine(out, "blockcache.hits", cs.hits);
    AppendLine(out, "blockcache.misses", cs.misses);
    AppendLine(out, "blockcache.evictions", cs.evictions);
    AppendLine(out, "blockcache.bytes", cs.bytes);
    AppendLine(out, "blockcache.capacity", cs.capacity);
  } else {
    // One line replaces the five counters, while the single blockcache properties answer 0 without
    // a cache.
    out->AppendCStr("blockcache=disabled\n");
  }
}

bool ZLevelDB::GetProperty(ZString name, ZString* out) {
  if (out == nullptr) return false;
  ZMutexLock guard(lock_);
  ZBlockCache::Stats cs{0, 0, 0, 0, 0};
  if (cache_ != nullptr) cs = cache_->ReadStats();
  uint32_t tableCount = tables_ ? tables_->count : 0;
  struct Named {
    const char* name;
    uint64_t value;
  };
  const Named simple[] = {
      {"leveldb.num-memtable-entries", MemtableEntries()},
      {"leveldb.num-sstables", tableCount},
      {"leveldb.memtable-bytes", MemtableBytes()},
      {"leveldb.last-seq", lastSequence_},
      {"leveldb.blockcache.hits", cs.hits},
      {"leveldb.blockcache.misses", cs.misses},
      {"leveldb.blockcache.evictions", cs.evictions},
      {"leveldb.blockcache.bytes", cs.bytes},
      {"leveldb.blockcache.capacity", cs.capacity},
      {"leveldb.flushes", flushes_},
      {"leveldb.compactions", compactions_},
      {"leveldb.bytes-flushed", bytesFlushed_},
      {"leveldb.bytes-compacted", bytesCompacted_},
      {"leveldb.snapshots-held", snapshotCount_},
      {"leveldb.gets", gets_},
      {"leveldb.puts", puts_},
      {"leveldb.deletes", deletes_},
      {"leveldb.write-batches", writeBatches_},
      {"leveldb.iterators-created", iteratorsCreated_},
  };
  for (const Named& n : simple) {
    if (name.Compare(n.name) == 0) {
      *out = Decimal(n.value);
      return true;
    }
  }
  int64_t level = ParseLevelName(name.Data(), name.Length());
  // A level without tables is still a known property and answers "0".
  if (level >= 0) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < tableCount; i++) {
      if ((int64_t)tables_->items[i]->level == level) n++;
    }
    *out = Decimal(n);
    return true;
  }
  if (name.Compare("leveldb.sstable-bytes") == 0) {
    uint64_t total = 0;
    // Sizes come from the file system, one stat per table with the lock held; a file whose stat
    // fails adds nothing.
    for (uint32_t i = 0; i < tableCount; i++) {
      ZString path = LsmNumberedPath(dir_, tables_->items[i]->number, "sst");
      ZFileStat st;
      if (StatPath(path.Data(), &st)) total += (uint64_t)st.size;
    }
    *out = Decimal(total);
    return true;
  }
  if (name.Compare("leveldb.stats") == 0) {
    // AppendStats only appends, so the report is built apart and then replaces whatever out held.
    ZString report;
    AppendStats(&report, cs);
    *out = report;
    return true;
  }
  // An unknown name leaves out untouched.
  return false;
}

}  // namespace zulvar
