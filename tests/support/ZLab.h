// Real servers for tests come from the peer lab (tools/peers/lab.sh), which
// exports each server's port in an environment variable. A test that needs
// one takes the port with ZTEST_LAB_PORT: without the variable the test is
// skipped on a developer's machine, but fails when the lab is required
// (ZULVAR_REQUIRE_LAB=1, set by make.sh test, or CI=true), so CI can never
// pass by skipping.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ztest {

// The port in the variable, or 0 with *why saying what is missing.
int LabPort(const char* var, std::string* why);
// Whether a missing lab server is a failure rather than a skip.
bool LabRequired();
// The lab's text for a missing server (tells how to start it by hand).
std::string LabMissingText(const char* var);

}  // namespace ztest

// Sets `port` (an int) to the lab server's port, or skips / fails the test.
#define ZTEST_LAB_PORT(var, port)                              \
  do {                                                         \
    std::string ztest_lab_why_;                                \
    (port) = ::ztest::LabPort((var), &ztest_lab_why_);         \
    if ((port) <= 0) {                                         \
      if (::ztest::LabRequired()) FAIL() << ztest_lab_why_;    \
      GTEST_SKIP() << ztest_lab_why_;                          \
    }                                                          \
  } while (0)
