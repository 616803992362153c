// The reporter's process-wide state, shared by the files of the reporter
// only. All of it is static: the crash path reads it without allocating.
#pragma once

#include <atomic>
#include <cstdint>

#include "TKDB/Crash/TKCrash.h"

struct TKCrashState {
  char appName[64];
  std::atomic<int32_t> installed;
  // 0 until a handler claims the single report of an installation.
  std::atomic<int32_t> reportTaken;
  // Set once the winner finished, so a losing thread knows when to go on.
  std::atomic<int32_t> reportDone;
  std::atomic<int32_t> breadcrumbCounter;
  uint64_t installTime;
  char crashFolder[TKCrash::kPathCapacity];
  char latestReportPath[TKCrash::kPathCapacity];
  char diagnosticReportPath[TKCrash::kPathCapacity];
  bool previousReportPresent;
  char previousReportPath[TKCrash::kPathCapacity];
  char previousReportText[TKCrash::kPreviousReportCapacity];
  bool symbolsReady;
  TKCrashBreadcrumb ring[TKCrash::kBreadcrumbSlots];
};

extern TKCrashState g_tkcrash;

// Copies at most capacity - 1 bytes of text (null counts as ""), carriage
// return and line feed as spaces, and terminates; returns the length.
uint32_t TKCrashCopyField(char* out, uint32_t capacity, const char* text);

// Appends the breadcrumb section's lines (oldest first) to the report.
void AppendBreadcrumbs();
