// A fresh application folder per test: the data-folder override points the
// store, its secrets and the secret key at a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TKDB/Store/ConnectionStore.h"
#include "support/ZTestSupport.h"
#include "ZClasses/System/ZFolders.h"

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ztest::MakeTempDir("store");
    ASSERT_TRUE(zulvar::SetDataDirOverride(dir_.c_str()));
    StoreUnload();
  }
  void TearDown() override {
    StoreUnload();
    zulvar::SetDataDirOverride(nullptr);
    ztest::RemoveTree(dir_);
  }
  std::string AppFolder() const { return dir_ + "/TKDB"; }
  std::string StoreFile() const { return AppFolder() + "/connections.json"; }
  // Forgets what was loaded, as a new process would.
  void Reopen() { StoreUnload(); }

  std::string dir_;
};
