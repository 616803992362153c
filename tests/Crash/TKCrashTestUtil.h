// Shared by the crash reporter's tests: a fresh data folder per test and the
// report's lines.
#pragma once

#include <string>
#include <vector>

#include "TKDB/Crash/TKCrash.h"
#include "ZClasses/System/ZFolders.h"
#include "support/ZTestSupport.h"

namespace crashtest {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The lines of the breadcrumb section.
inline std::vector<std::string> BreadcrumbLines(const std::string& report) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : Lines(report)) {
    if (l == "Breadcrumbs (recent actions before crash):") {
      in = true;
      continue;
    }
    if (in && l.empty()) break;
    if (in) out.push_back(l);
  }
  return out;
}

// Installs the reporter with a data folder of its own under a temporary
// folder; the override is cleared and the folder removed at the end.
class ReporterFixture {
 public:
  explicit ReporterFixture(const char* app = "CrashTest") {
    root = ztest::MakeTempDir("tkcrash");
    zulvar::SetDataDirOverride(root.c_str());
    TKCrash::Install(app, "TKDB");
  }
  ~ReporterFixture() {
    zulvar::SetDataDirOverride(nullptr);
    ztest::RemoveTree(root);
  }
  std::string DiagnosticReport(const char* reason = nullptr) {
    TKCrash::WriteReport(nullptr, reason, true);
    return ztest::ReadFile(TKCrash::DiagnosticReportPath());
  }
  std::string root;
};

}  // namespace crashtest
