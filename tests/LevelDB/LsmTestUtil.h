// Small helpers shared by the store tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/ZTestSupport.h"
#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"

namespace lsmtest {

inline zulvar::ZByteArray B(const std::string& s) { return zulvar::ZByteArray(s.data(), (int)s.size()); }
inline std::string S(const zulvar::ZByteArray& a) { return std::string((const char*)a.Data(), a.Size()); }

inline bool Put(zulvar::ZLevelDB& db, const std::string& k, const std::string& v) { return db.Put(B(k), B(v)); }
inline bool Del(zulvar::ZLevelDB& db, const std::string& k) { return db.Delete(B(k)); }

// The value, or "<none>" when the key is not found.
inline std::string Get(zulvar::ZLevelDB& db, const std::string& k, const uint64_t* snap = nullptr) {
  zulvar::ZByteArray v;
  if (!db.Get(B(k), &v, snap)) return "<none>";
  return S(v);
}

inline std::string Prop(zulvar::ZLevelDB& db, const std::string& name) {
  zulvar::ZString out;
  if (!db.GetProperty(zulvar::ZString(name.c_str()), &out)) return "<unknown>";
  return out.Data();
}

inline std::map<std::string, std::string> Scan(zulvar::ZLevelDB& db) {
  std::map<std::string, std::string> out;
  zulvar::ZLevelDBIterator* it = db.NewIterator();
  if (it == nullptr) return out;
  for (it->SeekToFirst(); it->Valid(); it->Next()) out[S(it->Key())] = S(it->Value());
  delete it;
  return out;
}

inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> FilesWithExt(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  for (const std::string& n : Files(dir)) {
    if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0) out.push_back(n);
  }
  return out;
}

inline std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ztest::MakeTempDir("lsm") + "/db"; }
  void TearDown() override { ztest::RemoveTree(std::filesystem::path(dir_).parent_path().string()); }
  bool Open(zulvar::ZLevelDB& db, zulvar::ZLevelDBOptions o = zulvar::ZLevelDBOptions()) {
    return db.Open(dir_.c_str(), &o);
  }
  std::string dir_;
};

}  // namespace lsmtest
