// Small helpers shared by the store tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/ZTestSupport.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"

namespace lsmtest {

inline zulvar::ZByteArray B(const std::string& s) { return zulvar::ZByteArray(s.data(), (int)s.size()); }
inline std::string S(const zulvar::ZByteArray& a) { return std::string((const char*)a.Data(), a.Size()); }

// A small merge table size for one test; the default again after it.
struct MergeTableBytes {
  explicit MergeTableBytes(uint64_t bytes) { zulvar::ZLevelDBTestHooks::SetMergeTableBytes(bytes); }
  ~MergeTableBytes() { zulvar::ZLevelDBTestHooks::SetMergeTableBytes(0); }
};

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

// After a test changed a field of a manifest the store wrote: its checksum
// (the last four bytes) made to match again.
inline void ResealManifest(std::string* m) {
  if (m->size() < 40) return;
  uint32_t crc = zulvar::Crc32c(m->data(), (int)m->size() - 4, 0);
  for (int i = 0; i < 4; i++) (*m)[m->size() - 4 + i] = (char)(crc >> (8 * i));
}

// Every file of dir with its bytes: what "left exactly as it was" compares.
inline std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& n : Files(dir)) out[n] = ztest::ReadFile(dir + "/" + n);
  return out;
}

inline std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Starts this test program in a child that runs only the (disabled) test
// `test` names, with extra environment entries and its standard output on a
// pipe, whose read end goes to *out. The pid, or -1.
inline pid_t StartChildTest(const std::string& test, const std::vector<std::string>& extraEnv, int* out) {
  const std::string exe = SelfExe();
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a1 = "--gtest_also_run_disabled_tests", a2 = "--gtest_filter=" + test;
  char* argv[] = {const_cast<char*>(exe.c_str()), a1.data(), a2.data(), nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *out = fds[0];
  return pid;
}

// Reads the child's output line by line until it is gone, so every line it
// wrote is seen; kills it (SIGKILL) when onLine answers true or once
// limitSeconds have passed. Closes fd, reaps the child and answers its wait
// status.
template <class OnLine>
int ReadChildLines(pid_t pid, int fd, int limitSeconds, OnLine onLine) {
  std::string line;
  bool kill = false;
  bool killed = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  for (;;) {
    if (!killed && (kill || std::chrono::steady_clock::now() > giveUp)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) == 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      if (onLine(line)) kill = true;
      line.clear();
    }
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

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
