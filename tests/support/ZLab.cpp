/*
 * Turns environment variables into a checked port number, or a text saying why there is none, and
 * decides whether that absence fails a test.
 */
#include "support/ZLab.h"

#include <cstdlib>
#include <cstring>

namespace ztest {

std::string LabMissingText(const char* var) {
  return std::string(var) +
         " is not set: start the peer lab (tools/peers/lab.sh start, then source the env file it "
         "prints) to run this test";
}

int LabPort(const char* var, std::string* why) {
  const char* v = std::getenv(var);
  if (!v || !*v) {
    *why = LabMissingText(var);
    return 0;
  }
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  // Trailing characters, as in "80x", leave *end non-zero and are refused.
  if (*end || p <= 0 || p > 65535) {
    *why = std::string(var) + " holds no port: \"" + v + "\"";
    return 0;
  }
  return static_cast<int>(p);
}

bool LabRequired() {
  const char* req = std::getenv("ZULVAR_REQUIRE_LAB");
  // Unset, empty and "0" fall through to the CI check.
  if (req && *req && std::strcmp(req, "0") != 0) return true;
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace ztest
