// The SQLite engine on a full disk, end to end through `zdev bridge`: a
// commit refused there is never found after a crash, and one reported is.
#include <gtest/gtest.h>

#include <string>

#include "support/ZTestSupport.h"

namespace {

// A 3 MB tmpfs in a mount namespace of the test's own (so nothing outlives
// it); wal_full_disk.py sweeps the free space across the window where the
// log's frames fit and the index (-shm) does not, kills the bridge at each
// refusal, and has sqlite3 count the rows. Machines that allow no private
// mount skip it: tests/TKDB/engine_SqliteWalCommitTest.cpp fails the index
// write in-process there, for the same three ways of ending a transaction.
TEST(ZDevSqlFullDisk, RefusedWalCommitNeverLandsAfterAKill) {
  ztest::TempDir dir("fulldisk");
  const std::string probe = dir.path() + "/probe";
  const std::string q = ztest::ShellQuote(probe);
  if (ztest::RunCommand("mkdir " + q + " && unshare --mount --propagation private /bin/sh -c 'mount -t tmpfs -o "
                        "size=64k tmpfs " + q + " && umount " + q + "' 2>&1") != 0) {
    GTEST_SKIP() << "this machine allows no private tmpfs mount";
  }
  std::string out;
  int rc = ztest::RunCommand("unshare --mount --propagation private " + ztest::Python() + " " +
                                 ztest::ShellQuote(ztest::TestScript("Tools/wal_full_disk.py")) + " " +
                                 ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " " +
                                 ztest::ShellQuote(dir.path()) + " 2>&1",
                             &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
}

}  // namespace
