// Table files and the manifest as bytes on disk: filters, block sizes, the
// two trailer forms, compression, the block cache, and manifest loading.
#include <random>

#include "LsmTestUtil.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"

using namespace zulvar;
using namespace lsmtest;

using LsmTableFiles = StoreTest;

namespace {

// Checks a store's table files and manifest as raw bytes against what the store does with them.
// ParseTable starts at a table's fixed footer and follows its offsets back to the index and the
// blocks, while Manifest, Checked and Flipped build sound or damaged manifests for the store to
// open. The tests write through ZLevelDB and flush or close, so that the bytes are on disk, then
// inspect or change the files. Damage goes in only while the store is closed, and the next open or
// read has to show the expected outcome.
struct TableInfo {
  uint32_t entries, blocks, bloomOffset, bloomLength, indexOffset;
  std::string magic;
  std::vector<uint32_t> storedLengths;
  std::vector<uint8_t> blockTypes;  // trailer type bytes under TST5
};

// The last 16 bytes hold filter offset, filter length, index offset and magic. One four-byte
// offset per block sits right before them, counted from the index start, and leads to an index
// entry that begins with the block's offset and stored length.
TableInfo ParseTable(const std::string& t) {
  const uint8_t* p = (const uint8_t*)t.data();
  TableInfo info;
  EXPECT_EQ(t.substr(0, 4), "ZSST");
  info.entries = LsmLoad32(p + 4);
  info.blocks = LsmLoad32(p + 8);
  size_t f = t.size() - 16;
  info.bloomOffset = LsmLoad32(p + f);
  info.bloomLength = LsmLoad32(p + f + 4);
  info.indexOffset = LsmLoad32(p + f + 8);
  info.magic = t.substr(f + 12, 4);
  size_t offsets = f - 4 * info.blocks;
  for (uint32_t i = 0; i < info.blocks; i++) {
    const uint8_t* e = p + info.indexOffset + LsmLoad32(p + offsets + 4 * i);
    uint32_t off = LsmLoad32(e);
    uint32_t len = LsmLoad32(e + 4);
    info.storedLengths.push_back(len);
    // Under TST5 a stored block ends in one type byte and four more bytes, so a stored length of
    // 105 puts the type at byte 100 of the block. For TST4 blockTypes stays empty.
    if (info.magic == "TST5") info.blockTypes.push_back(p[off + len - 5]);
  }
  return info;
}

std::string OnlyTable(const std::string& dir) {
  std::vector<std::string> t = FilesWithExt(dir, ".sst");
  EXPECT_EQ(t.size(), 1u);
  return t.empty() ? "" : ztest::ReadFile(dir + "/" + t[0]);
}

std::string RandomText(std::mt19937& rng, size_t n) {
  std::string s(n, ' ');
  for (char& c : s) c = (char)rng();
  return s;
}

// m with its checksum appended, as the store writes version 2.
std::string Checked(std::string m) {
  // The four bytes must exist before sealing, since ResealManifest overwrites the last four.
  // Without tables the result is 36 + 4 = 40 bytes, just enough to pass its size check.
  m.append(4, '\0');
  ResealManifest(&m);
  return m;
}

// Bits count from the lowest bit of byte 0: 36 * 8 is the first checksum bit of a manifest without
// tables, and 16 * 8 + 3 is bit 3 of the log number's low byte.
std::string Flipped(std::string m, size_t bit) {
  m[bit / 8] ^= (char)(1 << (bit % 8));
  return m;
}

void WriteManifest(const std::string& dir, const std::string& bytes) {
  ASSERT_TRUE(ztest::WriteFile(dir + "/MANIFEST", bytes));
}

// 36 fixed bytes, then 12 per table: an eight-byte number and a four-byte level. No value is
// checked, so callers can pass impossible ones, and version 2 still needs Checked on top.
std::string Manifest(uint32_t version, uint64_t next, uint64_t log, uint64_t seq,
                     std::vector<std::pair<uint64_t, uint32_t>> tables) {
  std::string m(36 + 12 * tables.size(), '\0');
  uint8_t* p = (uint8_t*)m.data();
  memcpy(p, "ZMAN", 4);
  LsmStore32(p + 4, version);
  LsmStore64(p + 8, next);
  LsmStore64(p + 16, log);
  LsmStore64(p + 24, seq);
  LsmStore32(p + 32, (uint32_t)tables.size());
  for (size_t i = 0; i < tables.size(); i++) {
    LsmStore64(p + 36 + 12 * i, tables[i].first);
    LsmStore32(p + 36 + 12 * i + 8, tables[i].second);
  }
  return m;
}

}  // namespace

TEST_F(LsmTableFiles, FilterFromSixteenEntries) {
  for (int n : {15, 16}) {
    std::string d = dir_ + std::to_string(n);
    ZLevelDB db;
    ASSERT_TRUE(db.Open(d.c_str(), nullptr));
    for (int i = 0; i < n; i++) ASSERT_TRUE(Put(db, "key" + std::to_string(i), "v"));
    ASSERT_TRUE(db.Flush());
    TableInfo t = ParseTable(OnlyTable(d));
    EXPECT_EQ(t.entries, (uint32_t)n);
    EXPECT_EQ(t.blocks, 1u);
    EXPECT_EQ(t.magic, "TST4");
    if (n == 15) {
      EXPECT_EQ(t.bloomOffset, 0u);
      EXPECT_EQ(t.bloomLength, 0u);
    } else {
      // Integer division gives 164 / 8 = 20, so the filter takes 28 bytes in all.
      EXPECT_EQ(t.bloomLength, 8u + (157 + 7) / 8);
    }
    for (int i = 0; i < n; i++) EXPECT_EQ(Get(db, "key" + std::to_string(i)), "v");
    EXPECT_EQ(Get(db, "absent"), "<none>");
  }
}

TEST_F(LsmTableFiles, BlocksTrailersAndCompression) {
  std::mt19937 rng(3);
  struct Case {
    int compression;
    bool compressible;
    const char* magic;
    uint8_t type;  // expected trailer type of full blocks
  } cases[] = {{0, true, "TST4", 0}, {1, false, "TST5", 0}, {1, true, "TST5", 1}, {2, true, "TST5", 2},
               {2, false, "TST5", 0}};
  for (const Case& c : cases) {
    std::string d = dir_ + "c" + std::to_string(c.compression) + (c.compressible ? "y" : "n");
    ZLevelDBOptions o;
    o.compression = c.compression;
    ZLevelDB db;
    ASSERT_TRUE(db.Open(d.c_str(), &o));
    std::map<std::string, std::string> model;
    for (int i = 0; i < 300; i++) {
      // Starting at 1000 keeps four digits, so byte order equals insertion order and key1150x
      // falls between key1150 and key1151.
      std::string k = "key" + std::to_string(1000 + i);
      std::string v = c.compressible ? std::string(60, (char)('a' + i % 7)) + k : RandomText(rng, 400);
      model[k] = v;
      ASSERT_TRUE(Put(db, k, v));
    }
    std::string big(5000, 'B');
    if (!c.compressible) big = RandomText(rng, 5000);
    ASSERT_TRUE(Put(db, "key1150x", big));  // a block of its own
    model["key1150x"] = big;
    ASSERT_TRUE(db.Flush());
    std::string bytes = OnlyTable(d);
    TableInfo t = ParseTable(bytes);
    EXPECT_EQ(t.magic, c.magic);
    EXPECT_EQ(t.entries, 301u);
    EXPECT_EQ(t.blocks, t.storedLengths.size());
    // An ordinary compressible entry takes 17 + 7 + 67 = 91 raw bytes: 45 of them make 4095, and
    // the 46th carries the block past the limit at 4186.
    EXPECT_GE(t.blocks, 7u);
    // Data that does not shrink is stored raw as type 0 even with compression on. For TST4 the
    // list is empty and the loop checks nothing.
    for (uint8_t type : t.blockTypes) {
      if (!c.compressible) {
        EXPECT_EQ(type, 0) << c.compression;
      }
    }
    if (c.compressible && c.compression != 0) {
      EXPECT_EQ(t.blockTypes[0], c.type);
    }
    if (c.compression == 0 && c.compressible) {
      // Raw blocks reach 4096 bytes, exceed it by less than one entry; the big
      // entry stands alone.
      bool sawBig = false;
      // The last block holds whatever entries are left and may be short, so the size rule skips
      // it.
      for (uint32_t i = 0; i + 1 < t.blocks; i++) {
        // Takes off the four-byte TST4 trailer. The block with the big entry has at least 17 + 8 +
        // 5000 = 5025 bytes and the others stay below 4188, so 5000 tells them apart.
        uint32_t raw = t.storedLengths[i] - 4;
        if (raw > 5000) sawBig = true;
        else EXPECT_TRUE(raw >= 4096 && raw < 4096 + 17 + 8 + 67) << raw;
      }
      EXPECT_TRUE(sawBig);
    }
    EXPECT_EQ(Scan(db), model);
    for (const auto& kv : model) ASSERT_EQ(Get(db, kv.first), kv.second);
  }
}

TEST_F(LsmTableFiles, UnknownFooterMagicIsNeverRead) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "k", "v"));
  db.Close();
  std::string path = dir_ + "/" + FilesWithExt(dir_, ".sst")[0];
  std::string t = ztest::ReadFile(path);
  t[t.size() - 1] = '9';
  ASSERT_TRUE(ztest::WriteFile(path, t));
  ASSERT_TRUE(Open(db));
  // Open has succeeded, so the refusal shows only on reading. Get alone cannot tell an unreadable
  // table from an absent key; LastReadFailed does.
  EXPECT_EQ(Get(db, "k"), "<none>");
  EXPECT_TRUE(db.LastReadFailed());
  EXPECT_TRUE(Scan(db).empty());
}

TEST_F(LsmTableFiles, TinyCacheNeverCachesAndNeverEvicts) {
  ZLevelDBOptions o;
  o.blockCacheSize = 64;
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(Put(db, "k" + std::to_string(i), std::string(20, 'x')));
  ASSERT_TRUE(db.Flush());
  EXPECT_EQ(Get(db, "k3"), std::string(20, 'x'));
  // The twenty entries make one block of 10 * 39 + 10 * 40 = 790 raw bytes, far above the capacity
  // of 64. It is not kept after the first read, so the same key misses again.
  EXPECT_EQ(Get(db, "k3"), std::string(20, 'x'));
  EXPECT_EQ(Prop(db, "leveldb.blockcache.misses"), "2");
  EXPECT_EQ(Prop(db, "leveldb.blockcache.hits"), "0");
  EXPECT_EQ(Prop(db, "leveldb.blockcache.evictions"), "0");
  EXPECT_EQ(Prop(db, "leveldb.blockcache.bytes"), "0");
}

TEST_F(LsmTableFiles, ManifestLoading) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  db.Close();
  std::vector<std::pair<uint64_t, uint32_t>> many;
  for (uint64_t i = 0; i < 1025; i++) many.push_back({100 + i, 0});
  std::vector<std::pair<uint64_t, uint32_t>> limit(many.begin(), many.begin() + 1024);
  std::vector<std::pair<uint64_t, uint32_t>> twelve;
  for (uint64_t i = 0; i < 12; i++) twelve.push_back({100 + i, 1});
  std::string countLostABit = Manifest(1, 200, 1, 0, twelve);
  // Byte 32 is the low byte of the table count. The manifest stays 36 + 12 * 12 = 180 bytes long
  // while 11 tables would need 168, and that difference gives the change away.
  countLostABit[32] = 11;  // 12 -> 11: the last table would silently go
  const char* refused = "manifest load failed";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: it opens
  } cases[] = {
      // Loaded, then found to name tables the folder does not hold.
      {"1024 tables", Manifest(1, 5000, 1, 0, limit),
       "manifest names missing tables, nothing was changed (000100.sst, 000101.sst, 000102.sst, ...)"},
      {"1025 tables", Manifest(1, 5000, 1, 0, many), refused},
      {"35 bytes", Manifest(1, 1, 0, 0, {}).substr(0, 35), refused},
      {"36 bytes, no tables", Manifest(1, 1, 0, 0, {}), ""},
      {"version 3", Manifest(3, 1, 0, 0, {}), refused},
      {"version 2 without its checksum", Manifest(2, 1, 0, 0, {}), refused},
      {"version 2", Checked(Manifest(2, 1, 0, 0, {})), ""},
      {"version 2, checksum off by a bit", Flipped(Checked(Manifest(2, 1, 0, 0, {})), 36 * 8),
       "manifest load failed: MANIFEST damaged (checksum mismatch)"},
      {"version 2, a field off by a bit", Flipped(Checked(Manifest(2, 1, 0, 0, {})), 16 * 8 + 3),
       "manifest load failed: MANIFEST damaged (checksum mismatch)"},
      {"table listed twice", Manifest(1, 10, 1, 0, {{5, 0}, {5, 1}}), refused},
      {"log number as a table", Manifest(1, 10, 7, 0, {{7, 0}}), refused},
      {"table number 0", Manifest(1, 10, 1, 0, {{0, 0}}), refused},
      {"next file number 0", Manifest(1, 0, 1, 0, {}), refused},
      // The length tells the true count: any other length is damage.
      {"short of its tables", Manifest(1, 10, 1, 0, {{5, 0}}).substr(0, 40),
       "manifest load failed: MANIFEST damaged (size 40, table count 1)"},
      {"a byte past its tables", Manifest(1, 10, 1, 0, {{5, 0}}) + std::string(1, '\0'),
       "manifest load failed: MANIFEST damaged (size 49, table count 1)"},
      {"table count lost a bit", countLostABit, "manifest load failed: MANIFEST damaged (size 180, table count 11)"},
  };
  for (const Case& c : cases) {
    WriteManifest(dir_, c.bytes);
    EXPECT_EQ(Open(db), c.error.empty()) << c.what;
    EXPECT_EQ(db.LastError().Data(), c.error) << c.what;
    db.Close();
  }
}

TEST_F(LsmTableFiles, LegacyManifestAndNumberCorrection) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "k", "v"));
  db.Close();  // 000002.sst, log 000003
  // The legacy form has no magic, version or levels: three 64-bit numbers, a 32-bit count at byte
  // 24, then eight bytes per table.
  std::string legacy(28 + 8, '\0');
  uint8_t* p = (uint8_t*)legacy.data();
  LsmStore64(p, 2);  // next file number smaller than the table's: corrected
  LsmStore64(p + 8, 3);
  LsmStore64(p + 16, 1);
  LsmStore32(p + 24, 1);
  LsmStore64(p + 28, 2);
  WriteManifest(dir_, legacy);
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(db.NumFilesAtLevel(0), 1);
  EXPECT_EQ(Get(db, "k"), "v");
  ASSERT_TRUE(Put(db, "k2", "v2"));
  ASSERT_TRUE(db.Flush());
  // New files never reuse a live number.
  EXPECT_EQ(FilesWithExt(dir_, ".sst"), (std::vector<std::string>{"000002.sst", "000004.sst"}));
  db.Close();
  std::string m = ztest::ReadFile(dir_ + "/MANIFEST");
  EXPECT_EQ(m.substr(0, 4), "ZMAN");  // rewritten in the current form
  // 36 fixed bytes, 4 of checksum and 24 for two tables make 64. Close adds no third table,
  // because the flush left nothing in memory.
  EXPECT_EQ(m.size(), 40u + 2 * 12);
}

// Damaged table files (bytes changed, cut short, lengths rewritten) never
// crash a lookup, a scan or a compaction; a damaged table is refused or ends
// early, and the other tables stay readable.
TEST_F(LsmTableFiles, DamagedTablesAreRefusedSafely) {
  std::mt19937 rng(11);
  ZLevelDBOptions o;
  o.compression = 1;
  o.blockCacheSize = 16 * 1024;
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db, o));
    for (int i = 0; i < 400; i++) ASSERT_TRUE(Put(db, "key" + std::to_string(i), std::string(40, (char)('a' + i % 5))));
    ASSERT_TRUE(db.Flush());  // 000002.sst: the table to damage
    ASSERT_TRUE(Put(db, "zz-safe", "kept"));
    ASSERT_TRUE(db.Flush());
  }
  std::string path = dir_ + "/000002.sst";
  std::string pristine = ztest::ReadFile(path);
  std::string manifest = ztest::ReadFile(dir_ + "/MANIFEST");
  for (int round = 0; round < 60; round++) {
    std::string t = pristine;
    switch (round % 3) {
      case 0:
        // The xor value runs from 1 to 255, so each step changes the byte it hits.
        for (int i = 0; i < 4; i++) t[rng() % t.size()] ^= (char)(1 + rng() % 255);
        break;
      case 1:
        t.resize(rng() % t.size());
        break;
      default: {
        // A length or offset field of the footer or the index set wild.
        size_t at = t.size() - 16 - (rng() % 64);
        // About one draw in three is close to the 32-bit limit, where a 32-bit sum can wrap; the
        // others fall below twice the file size, inside the file or past its end.
        uint32_t v = rng() % 3 == 0 ? 0xFFFFFFF0u : (uint32_t)rng() % (uint32_t)(t.size() * 2);
        memcpy(&t[at], &v, 4);
      }
    }
    ASSERT_TRUE(ztest::WriteFile(path, t));
    // The store rebuilt at the end of the previous round wrote its own manifest, so the saved one
    // goes back in.
    ASSERT_TRUE(ztest::WriteFile(dir_ + "/MANIFEST", manifest));
    ZLevelDB db;
    ASSERT_TRUE(Open(db, o));
    for (int i = 0; i < 400; i += 37) {
      std::string v = Get(db, "key" + std::to_string(i));
      EXPECT_TRUE(v == "<none>" || v == std::string(40, (char)('a' + i % 5)));
    }
    EXPECT_EQ(Get(db, "zz-safe"), "kept");
    Scan(db);
    // The answer is ignored, since the compaction may refuse the damaged table; either way the key
    // in the intact table must survive.
    db.CompactRange(nullptr, 0, nullptr, 0);
    EXPECT_EQ(Get(db, "zz-safe"), "kept");
    db.Close();
    // A compaction that succeeded replaced the damaged table; start again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ZLevelDB fresh;
    ASSERT_TRUE(Open(fresh, o));
    for (int i = 0; i < 400; i++) Put(fresh, "key" + std::to_string(i), std::string(40, (char)('a' + i % 5)));
    fresh.Flush();
    Put(fresh, "zz-safe", "kept");
    fresh.Flush();
    fresh.Close();
  }
}

// A flush whose index would pass the reader's 64 MiB limit fails instead of
// writing a table the store could never read back; nothing is lost.
TEST_F(LsmTableFiles, FlushRefusesAnIndexReadersWouldRefuse) {
  ZLevelDBOptions o;
  o.writeBufferSize = int64_t(1) << 40;  // only explicit flushes
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o));
  const size_t kKey = 14 << 20;  // five first keys of 14 MiB: a 70 MiB index
  // Each entry is far past 4096 bytes, so each key starts a block and goes whole into the index.
  // Four keys would give 56 MiB and stay under the limit.
  for (char c = 'a'; c < 'f'; c++) ASSERT_TRUE(db.Put(B(std::string(kKey, c)), B("v")));
  EXPECT_FALSE(db.Flush());
  EXPECT_STREQ(db.LastError().Data(), "sst index too large");
  EXPECT_TRUE(FilesWithExt(dir_, ".sst").empty());
  EXPECT_EQ(Get(db, std::string(kKey, 'c')), "v");
  EXPECT_EQ(db.NumTables(), 0u);
}
